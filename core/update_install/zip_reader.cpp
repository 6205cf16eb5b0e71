/*
 * Parses a ZIP archive's end records and central directory into ZipEntry values, then streams a
 * chosen entry's bytes out through zlib while checking its size and CRC-32. A ZipSource, either a
 * file or memory, serves bounds-checked random reads. The ZipReader constructor finds the end
 * record in the archive's tail and switches to the ZIP64 values when a locator sits right before
 * it. It then walks the directory through a Cursor that cannot read past the directory's declared
 * end. read() checks the local header against the central entry and hands off to the stored or
 * deflate path, and every read shares the reader's two chunk buffers.
 */
#include "core/update_install/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace {

// Record signatures and the sizes of each record's fixed part only; the variable name, extra and
// comment bytes that follow are counted separately.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// Encryption bits are checked in the central entry and again in the local header.
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Little-endian decoders with no bounds check of their own; each caller reads a fixed-size record
// or checks its position first. For example, the bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Low half first, then the high half shifted by 32.
std::uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// File-backed source whose size is taken once at construction, so later growth of the file is
// never seen.
class FileSource : public ZipSource {
 public:
  explicit FileSource(platform::File file) : file_(std::move(file)), size_(file_.size()) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    // Checked as a remainder rather than offset + length, which could wrap; with size 100, offset
    // 90 and length 20, 20 > 10 reports truncation.
    if (offset > size_ || length > size_ - offset) throw ZipError("the archive is truncated");
    auto* out = static_cast<char*>(buffer);
    // The platform read may return fewer bytes than asked, so it loops; a zero return means the
    // file ended early.
    while (length > 0) {
      std::size_t n = file_.read_at(offset, out, length);
      if (n == 0) throw ZipError("the archive is truncated");
      out += n;
      offset += n;
      length -= n;
    }
  }

 private:
  platform::File file_;
  std::uint64_t size_;
};

class MemorySource : public ZipSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    // The same wrap-free check as the file source; a zero-length read at offset == size passes.
    if (offset > bytes_.size() || length > bytes_.size() - offset) throw ZipError("the archive is truncated");
    std::memcpy(buffer, bytes_.data() + offset, length);
  }

 private:
  std::string_view bytes_;
};

// Makes no source call at all for an empty name, extra or comment.
std::string read_string(ZipSource& source, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  if (length) source.read_at(offset, bytes.data(), length);
  return bytes;
}

// The central directory read sequentially through a small window, so that its size never
// decides how much memory the reader takes at once.
class Cursor {
 public:
  // The range [begin, end) is the directory, which the constructor has already proved lies inside
  // the archive.
  Cursor(ZipSource& source, std::uint64_t begin, std::uint64_t end) : source_(source), position_(begin), end_(end) {}
  std::string take(std::size_t length) {
    // end_ - position_ cannot underflow, because position_ only advances by lengths that passed
    // this check; asking for a 46-byte header with 10 bytes left fails here.
    if (length > end_ - position_) throw ZipError("the central directory is damaged");
    std::string bytes = read_string(source_, position_, length);
    position_ += length;
    return bytes;
  }

 private:
  ZipSource& source_;
  std::uint64_t position_;
  std::uint64_t end_;
};

// Values that do not fit the classic fields live in the ZIP64 extra field, in this order and
// only for the fields that hold their all-ones marker.
void apply_zip64_extra(ZipEntry& entry, const std::string& extra, bool need_size, bool need_compressed,
                       bool need_offset) {
  // Walks the extra field as blocks of id, length and data, and uses the first block with id
  // 0x0001. Only the requested fields are read, in the fixed order size, compressed size, offset.
  // So when only the offset holds the marker, the block's first 8 bytes are the offset.
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    std::uint16_t id = u16(p + pos), length = u16(p + pos + 2);
    // The length is at most 65535, so this sum cannot overflow size_t.
    if (pos + 4 + length > extra.size()) throw ZipError("corrupt extra field in " + entry.name);
    if (id == 0x0001) {
      std::size_t field = pos + 4, field_end = field + length;
      auto next = [&](std::uint64_t& target) {
        if (field + 8 > field_end) throw ZipError("corrupt ZIP64 extra field in " + entry.name);
        target = u64(p + field);
        field += 8;
      };
      if (need_size) next(entry.uncompressed_size);
      if (need_compressed) next(entry.compressed_size);
      if (need_offset) next(entry.local_header_offset);
      // Blocks after the first ZIP64 block are never examined.
      return;
    }
    pos += 4 + length;
  }
  // A marker with no ZIP64 block is an error, while an extra field without that block is fine when
  // no marker was set.
  if (need_size || need_compressed || need_offset) throw ZipError("missing ZIP64 extra field in " + entry.name);
}

}  // namespace

std::unique_ptr<ZipSource> file_source(const std::filesystem::path& path) {
  // Opened so that no writer can change the archive while it is read.
  return std::make_unique<FileSource>(platform::File::open_read_deny_writers(path));
}
std::unique_ptr<ZipSource> file_source(platform::File file) { return std::make_unique<FileSource>(std::move(file)); }
std::unique_ptr<ZipSource> memory_source(std::string_view bytes) { return std::make_unique<MemorySource>(bytes); }

std::string detail::decode_entry_name(std::string_view raw, bool utf8) {
  // find returns npos when there is no zero byte, and substr then keeps the whole name.
  raw = raw.substr(0, raw.find('\0'));
  std::string name;
  if (utf8) {
    if (!valid_utf8(raw)) throw ZipError("an entry name is not valid UTF-8");
    name.assign(raw);
  } else {
    std::u16string wide;
    // Bytes below 0x80 pass through unchanged, and higher bytes go through the table before the
    // UTF-16 text is encoded as UTF-8.
    for (unsigned char c : raw) wide.push_back(c < 0x80 ? static_cast<char16_t>(c) : kCp437High[c - 0x80]);
    name = utf16_to_utf8(wide);
  }
  // A raw name "a\b" becomes "a/b".
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

ZipReader::ZipReader(std::unique_ptr<ZipSource> source, std::uint64_t max_entries) : source_(std::move(source)) {
  const std::uint64_t size = source_->size();
  if (size < kEndSize) throw ZipError("not a ZIP file");

  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 65535));
  // tail_size never exceeds size, so the start offset cannot underflow.
  std::string tail = read_string(*source_, size - tail_size, tail_size);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t found = std::string::npos;
  // Scans backwards from tail_size - 22, the last place a full end record fits, down to 0. The
  // last matching record is taken, and a 22-byte tail checks position 0 only.
  for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    // A candidate whose declared comment would run past the end of the archive is skipped.
    if (u32(t + pos) == kEndSignature && pos + kEndSize + u16(t + pos + 20) <= tail_size) {
      found = pos;
      break;
    }
  }
  if (found == std::string::npos) throw ZipError("not a ZIP file");
  const unsigned char* end = t + found;
  const std::uint64_t end_offset = size - tail_size + found;
  // Bytes 10, 12 and 16 hold the total entry count, the directory size and the directory offset;
  // bytes 4, 6 and 8 hold the disk numbers and this disk's count.
  std::uint64_t count = u16(end + 10);
  std::uint64_t directory_size = u32(end + 12);
  std::uint64_t directory_offset = u32(end + 16);
  // The directory must end before the end record, or before the ZIP64 record once one is found.
  std::uint64_t directory_limit = end_offset;
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10))
    throw ZipError("archives spanning several volumes are not supported");

  // A ZIP64 locator, when present, ends exactly where the end record begins.
  if (end_offset >= kZip64LocatorSize) {
    unsigned char locator[kZip64LocatorSize];
    source_->read_at(end_offset - kZip64LocatorSize, locator, sizeof locator);
    if (u32(locator) == kZip64LocatorSignature) {
      // The record's disk number must be 0 and the total disk count at most 1.
      if (u32(locator + 4) != 0 || u32(locator + 16) > 1)
        throw ZipError("archives spanning several volumes are not supported");
      std::uint64_t record_offset = u64(locator + 8);
      // The whole 56-byte ZIP64 record must lie before the locator; the test is written with
      // subtractions so it cannot wrap.
      if (record_offset > end_offset - kZip64LocatorSize || end_offset - kZip64LocatorSize - record_offset < kZip64EndSize)
        throw ZipError("the ZIP64 end record is damaged");
      unsigned char record[kZip64EndSize];
      source_->read_at(record_offset, record, sizeof record);
      if (u32(record) != kZip64EndSignature) throw ZipError("the ZIP64 end record is damaged");
      if (u32(record + 16) != 0 || u32(record + 20) != 0 || u64(record + 24) != u64(record + 32))
        throw ZipError("archives spanning several volumes are not supported");
      // The ZIP64 values replace the classic ones whole, even when the classic fields hold no
      // markers.
      count = u64(record + 32);
      directory_size = u64(record + 40);
      directory_offset = u64(record + 48);
      directory_limit = record_offset;
    }
  }
  // Refused before any allocation or directory read.
  if (count > max_entries) throw ZipEntryLimit("the archive declares " + std::to_string(count) + " entries");
  if (directory_offset > directory_limit || directory_size > directory_limit - directory_offset)
    throw ZipError("the central directory lies outside the archive");
  // Each entry needs at least 46 bytes, which bounds the reserve below; a 92-byte directory allows
  // at most 2 entries.
  if (count > directory_size / kCentralSize) throw ZipError("the central directory is damaged");

  entries_.reserve(static_cast<std::size_t>(count));
  Cursor cursor(*source_, directory_offset, directory_offset + directory_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string header = cursor.take(kCentralSize);
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (u32(h) != kCentralSignature) throw ZipError("the central directory is damaged");
    ZipEntry entry;
    entry.creator = u16(h + 4);
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.uncompressed_size = u32(h + 24);
    // The name, extra and comment follow the fixed header in that order, and all three are
    // consumed to keep the cursor aligned.
    std::size_t name_length = u16(h + 28), extra_length = u16(h + 30), comment_length = u16(h + 32);
    entry.external_attributes = u32(h + 38);
    entry.local_header_offset = u32(h + 42);
    entry.raw_name = cursor.take(name_length);
    std::string extra = cursor.take(extra_length);
    cursor.take(comment_length);
    entry.name = detail::decode_entry_name(entry.raw_name, (entry.flags & kFlagUtf8) != 0);
    // 0xFFFFFFFF in a classic 32-bit field means the real value sits in the ZIP64 extra field.
    apply_zip64_extra(entry, extra, entry.uncompressed_size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                      entry.local_header_offset == 0xFFFFFFFF);
    entries_.push_back(std::move(entry));
  }
}

// The data starts after the local header's own name and extra lengths, which can differ from the
// central directory's.
std::uint64_t ZipReader::data_offset(const ZipEntry& entry) {
  unsigned char header[kLocalSize];
  source_->read_at(entry.local_header_offset, header, sizeof header);
  if (u32(header) != kLocalSignature) throw ZipError("bad local header for " + entry.name);
  // read() checked only the central flags, so the local flags are checked here too.
  if (u16(header + 6) & (kFlagEncrypted | kFlagStrongEncryption)) throw ZipError(entry.name + " is encrypted");
  std::size_t name_length = u16(header + 26), extra_length = u16(header + 28);
  // Raw bytes are compared, not decoded names.
  if (read_string(*source_, entry.local_header_offset + kLocalSize, name_length) != entry.raw_name)
    throw ZipError("the local header of " + entry.name + " names another file");
  return entry.local_header_offset + kLocalSize + name_length + extra_length;
}

void ZipReader::read(const ZipEntry& entry, const std::function<void(const char*, std::size_t)>& sink) {
  if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) throw ZipError(entry.name + " is encrypted");
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    throw ZipError("compression method " + std::to_string(entry.method) + " of " + entry.name + " is not supported");
  std::uint64_t offset = data_offset(entry);
  // A wrap-free check that the whole compressed range lies inside the archive.
  if (offset > source_->size() || entry.compressed_size > source_->size() - offset)
    throw ZipError("the data of " + entry.name + " lies outside the archive");
  // Both buffers, kChunk (262144) bytes each, are allocated on the first read and reused
  // afterwards.
  if (in_.empty()) {
    in_.resize(kChunk);
    out_.resize(kChunk);
  }
  if (entry.method == kMethodStored)
    read_stored(entry, offset, sink);
  else
    read_deflated(entry, offset, sink);
}

void ZipReader::read_stored(const ZipEntry& entry, std::uint64_t offset,
                            const std::function<void(const char*, std::size_t)>& sink) {
  // A stored entry is copied verbatim, so its two sizes must be equal.
  if (entry.compressed_size != entry.uncompressed_size)
    throw ZipError("the sizes of stored entry " + entry.name + " differ");
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = entry.compressed_size; left > 0;) {
    // A 600000-byte entry is read as 262144, 262144 and 75712 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    source_->read_at(offset, in_.data(), n);
    crc = crc32(crc, in_.data(), static_cast<uInt>(n));
    sink(reinterpret_cast<const char*>(in_.data()), n);
    offset += n;
    left -= n;
  }
  // The CRC can only be judged after every byte has reached the sink.
  if (crc != entry.crc32) throw ZipError("bad CRC-32 for " + entry.name);
}

void ZipReader::read_deflated(const ZipEntry& entry, std::uint64_t offset,
                              const std::function<void(const char*, std::size_t)>& sink) {
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header or trailer.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ZipError("cannot start inflating " + entry.name);
  // Frees zlib's state on every exit from this function, throws included.
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t input_left = entry.compressed_size, produced = 0;
  for (;;) {
    // New input is read only once zlib has consumed the last chunk.
    if (stream.avail_in == 0 && input_left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_left, kChunk));
      source_->read_at(offset, in_.data(), n);
      offset += n;
      input_left -= n;
      stream.next_in = in_.data();
      stream.avail_in = static_cast<uInt>(n);
    }
    stream.next_out = out_.data();
    stream.avail_out = static_cast<uInt>(kChunk);
    int status = inflate(&stream, Z_NO_FLUSH);
    std::size_t have = kChunk - stream.avail_out;
    // Z_BUF_ERROR only means no progress was possible on this call; the next pass then refills the
    // input or reports truncation below.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw ZipError("damaged data in " + entry.name + (stream.msg ? std::string(": ") + stream.msg : std::string()));
    if (have > 0) {
      // A stream that inflates past its declared size is refused at once, whatever it claims.
      if (have > entry.uncompressed_size - produced) throw ZipError(entry.name + " is larger than declared");
      produced += have;
      crc = crc32(crc, out_.data(), static_cast<uInt>(have));
      sink(reinterpret_cast<const char*>(out_.data()), have);
    }
    if (status == Z_STREAM_END) break;
    // No output, no buffered input and nothing left to read, yet no stream end: without this check
    // the loop would never finish.
    if (have == 0 && stream.avail_in == 0 && input_left == 0) throw ZipError("the data of " + entry.name + " is truncated");
  }
  // Covers a stream that ends before delivering its declared size.
  if (produced != entry.uncompressed_size) throw ZipError(entry.name + " is smaller than declared");
  if (crc != entry.crc32) throw ZipError("bad CRC-32 for " + entry.name);
}

}  // namespace kivo::update_install
