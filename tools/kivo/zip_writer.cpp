/*
 * Writes ZIP archives to a file or appends them to a caller's string. Each add() writes a local
 * header with zero CRC and sizes, streams the data stored or as raw deflate while computing CRC-32
 * and sizes, then seeks back to fill in those three fields. The header values are kept in a
 * Central record. finish() later turns those records into the central directory and end records,
 * switching to ZIP64 forms when forced or when a value does not fit. position_ tracks the logical
 * end of the archive across write() and patch(), and all offsets are absolute.
 */
#include "tools/kivo/zip_writer.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace kivo::tools {

namespace {

// Size of each of the two I/O buffers, 256 KiB, allocated once per writer.
constexpr std::size_t kChunk = 262144;

// ZIP fields are little-endian; put32 and put64 build on put16 low half first.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// 0xffffffff in a 32-bit field tells readers to take the value from the ZIP64 extra field. It is
// used when ZIP64 is in effect or the value does not fit.
std::uint32_t clamp32(std::uint64_t v, bool zip64) {
  return zip64 || v >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

}  // namespace

// Puts the regular-file type bits and the permissions into the upper 16 bits. Example: 0644
// becomes (0100644) << 16.
std::uint32_t unix_file_attributes(std::uint32_t permissions) { return (0100000u | (permissions & 07777)) << 16; }
// Adds the MS-DOS directory bit 0x10 in the low byte alongside the Unix directory type and
// permissions.
std::uint32_t unix_directory_attributes(std::uint32_t permissions) {
  return ((0040000u | (permissions & 07777)) << 16) | 0x10;
}

ZipWriter::ZipWriter(const std::filesystem::path& path, int level) : level_(level) {
  file_.open(path, std::ios::binary | std::ios::trunc);
  if (!file_) throw std::runtime_error("cannot create " + path.string());
}

// position_ starts at the string's current size, so every recorded offset is absolute within the
// string and patch() can index it directly.
ZipWriter::ZipWriter(std::string& memory, int level) : memory_(&memory), level_(level) { position_ = memory.size(); }

ZipWriter::~ZipWriter() = default;

void ZipWriter::write(const void* data, std::size_t size) {
  if (memory_) {
    memory_->append(static_cast<const char*>(data), size);
  } else {
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file_) throw std::runtime_error("cannot write the archive");
  }
  // Advanced on both targets; patch() relies on it to return the file to the end.
  position_ += size;
}

// Overwrites bytes already written without changing position_; the file version seeks back to
// position_ afterwards so the next write() appends.
void ZipWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
  if (memory_) {
    std::memcpy(memory_->data() + offset, data, size);
    return;
  }
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  file_.seekp(static_cast<std::streamoff>(position_));
  if (!file_) throw std::runtime_error("cannot write the archive");
}

// Feeds the view in chunks to the streaming add(); the reader returns 0 once pos reaches the end,
// which ends the entry.
void ZipWriter::add(const ZipWriteEntry& entry, std::string_view data) {
  std::size_t pos = 0;
  add(entry, [&](char* buffer, std::size_t size) {
    std::size_t n = std::min(size, data.size() - pos);
    if (n > 0) std::memcpy(buffer, data.data() + pos, n);  // an empty entry has no data pointer
    pos += n;
    return n;
  });
}

void ZipWriter::add(const ZipWriteEntry& entry, const std::function<std::size_t(char*, std::size_t)>& read) {
  // Bit 11 marks a UTF-8 name; extra_flags are ORed in unchecked. CRC and sizes start at 0, and
  // the offset is the local header's position.
  Central c{entry, static_cast<std::uint16_t>((entry.utf8 ? 0x0800 : 0) | entry.extra_flags), 0, 0, 0, position_};
  const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 20);
  put16(header, c.flags);
  put16(header, entry.method);
  put16(header, 0);       // time
  // The date field packs month 1 as 1 << 5 = 0x20 plus day 1, with the year offset 0.
  put16(header, 0x21);    // date: 1980-01-01
  put32(header, 0);       // crc, patched
  put32(header, 0);       // compressed size, patched
  put32(header, 0);       // size, patched
  put16(header, static_cast<std::uint16_t>(local_name.size()));
  put16(header, 0);
  header += local_name;
  write(header.data(), header.size());

  // One pair of buffers serves every entry: an archive of many small files would otherwise clear
  // half a megabyte for each of them.
  if (in_.empty()) {
    in_.resize(kChunk);
    out_.resize(kChunk);
  }
  std::vector<char>& in = in_;
  std::vector<char>& out = out_;
  uLong crc = crc32(0, nullptr, 0);
  // Method 8 uses raw deflate (negative window bits, no zlib header), as ZIP requires. Every other
  // method value writes the bytes unchanged.
  if (entry.method == 8) {
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
    int flush = Z_NO_FLUSH;
    // A read of 0 switches to Z_FINISH. The inner loop drains output while deflate fills the whole
    // buffer, so the final flush completes before the outer loop ends.
    do {
      std::size_t n = read(in.data(), in.size());
      c.size += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        std::size_t have = out.size() - z.avail_out;
        write(out.data(), have);
        c.compressed += have;
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
  } else {
    for (std::size_t n; (n = read(in.data(), in.size())) > 0;) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      write(in.data(), n);
      c.size += n;
      c.compressed += n;
    }
  }
  // A given CRC or declared size replaces the computed one in both headers; the compressed size
  // always stays the one actually written.
  c.crc = entry.crc32 ? *entry.crc32 : static_cast<std::uint32_t>(crc);
  if (entry.declared_size) c.size = *entry.declared_size;
  std::string sizes;
  put32(sizes, c.crc);
  put32(sizes, clamp32(c.compressed, false));
  put32(sizes, clamp32(c.size, false));
  // Offset 14 skips signature 4, version 2, flags 2, method 2, time 2 and date 2, landing on the
  // CRC that is followed by both sizes.
  patch(c.offset + 14, sizes.data(), sizes.size());
  central_.push_back(std::move(c));
}

void ZipWriter::finish(bool zip64) {
  // Calling finish twice writes nothing more.
  if (finished_) return;
  finished_ = true;
  const std::uint64_t directory_offset = position_;
  for (const auto& c : central_) {
    // Each entry gets ZIP64 on its own when any of its sizes or its offset reaches 0xffffffff.
    bool wide = zip64 || c.size >= 0xffffffffu || c.compressed >= 0xffffffffu || c.offset >= 0xffffffffu;
    std::string extra;
    if (wide) {
      // Extra field 0x0001 with 24 bytes: size, compressed size and offset, 8 bytes each.
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, c.size);
      put64(extra, c.compressed);
      put64(extra, c.offset);
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, c.entry.creator);
    // Version needed 45 marks ZIP64 entries; plain ones need 20.
    put16(h, wide ? 45 : 20);
    put16(h, c.flags);
    put16(h, c.entry.method);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, c.crc);
    put32(h, clamp32(c.compressed, wide));
    put32(h, clamp32(c.size, wide));
    put16(h, static_cast<std::uint16_t>(c.entry.name.size()));
    put16(h, static_cast<std::uint16_t>(extra.size()));
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, c.entry.external_attributes);
    put32(h, clamp32(c.offset, wide));
    h += c.entry.name;
    h += extra;
    write(h.data(), h.size());
  }
  const std::uint64_t directory_size = position_ - directory_offset;
  const std::uint64_t count = central_.size();
  // The end record needs ZIP64 at 0xffff entries or more, or when the directory starts beyond 32
  // bits.
  bool wide = zip64 || count >= 0xffff || directory_offset >= 0xffffffffu;
  std::string end;
  if (wide) {
    const std::uint64_t record = position_;
    put32(end, 0x06064b50);
    // 44 is the record's length after its first 12 bytes: 2+2+4+4+8+8+8+8.
    put64(end, 44);
    put16(end, 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);
    // The locator points to the ZIP64 end record at `record` and counts one disk.
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, record);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, wide ? 0xffff : static_cast<std::uint16_t>(count));
  put16(end, wide ? 0xffff : static_cast<std::uint16_t>(count));
  put32(end, clamp32(directory_size, wide));
  put32(end, clamp32(directory_offset, wide));
  put16(end, 0);
  write(end.data(), end.size());
  if (!memory_) {
    // Closed here so a failed final flush is reported as an exception, not lost in the destructor.
    file_.close();
    if (!file_) throw std::runtime_error("cannot write the archive");
  }
}

}  // namespace kivo::tools
