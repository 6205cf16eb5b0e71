/*
 * Builds a self-contained setup program and reads it back. The build appends a release archive,
 * its descriptor, zero padding and a fixed-size trailer to a stub executable; the trailer holds
 * sizes and a SHA-256 over everything but the stub and the padding. Reading first finds where a
 * signature would begin through the PE security directory, searches just below it for the trailer,
 * then checks every size and the digest before handing out offsets. copy_setup_archive() relies on
 * a SetupPayload that read_setup_payload() has already verified.
 */
#include "core/setup_install/setup_payload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::setup_install {

namespace pf = kivo::platform;

namespace {

// One mebibyte per read, so large archives stream through a buffer of fixed size instead of being
// loaded whole.
constexpr std::size_t kChunk = 1 << 20;
// The trailer: magic, format, reserved, the stub's, the archive's and the descriptor's sizes
// (little-endian), then the SHA-256 over the archive, the descriptor and these first 48 bytes.
constexpr std::size_t kHeaderBytes = 48;

// Little-endian: put_u32(at, 0x01020304) writes 04 03 02 01.
void put_u32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put_u64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
// Rebuilds the value from the highest byte down, the inverse of put_u32.
std::uint32_t get_u32(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get_u64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Loops because read_at may return fewer bytes than asked; a read of zero means the file ended
// early, which is reported as a damaged setup rather than as a short buffer.
void read_exact(pf::File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    std::size_t n = file.read_at(offset + done, bytes + done, size - done);
    if (n == 0) throw ValidationError(std::string(kSetupDamaged));
    done += n;
  }
}

// Feeds `size` bytes of `file` from `offset` to `sink` in chunks.
template <class Sink>
void stream(pf::File& file, std::uint64_t offset, std::uint64_t size, Sink&& sink) {
  // The buffer is allocated once per call; 2.5 MiB streams as reads of 1, 1 and 0.5 MiB, each
  // passed to `sink` before the next.
  std::vector<unsigned char> buffer(kChunk);
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    read_exact(file, offset, buffer.data(), want);
    sink(buffer.data(), want);
    offset += want;
    size -= want;
  }
}

// Finishes `hash`, so it cannot be updated afterwards.
std::string digest_hex(pf::Sha256& hash) {
  auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

// The offset of the trailer below `end`: at `end` itself, or below the zero bytes that a signing
// tool may add to align its signature.
std::optional<std::uint64_t> find_trailer(pf::File& file, std::uint64_t end) {
  // Tries offsets 0 to 7 below `end`; the `end >= …` bound keeps `at` from wrapping below zero.
  // When the magic is absent, the byte just under the current offset must be zero to go on, so any
  // nonzero byte ends the search.
  for (std::uint64_t pad = 0; pad < 8 && end >= SETUP_TRAILER_BYTES + pad; ++pad) {
    std::array<char, 16> magic{};
    const std::uint64_t at = end - pad - SETUP_TRAILER_BYTES;
    read_exact(file, at, magic.data(), magic.size());
    if (std::string_view(magic.data(), magic.size()) == SETUP_PAYLOAD_MAGIC) return at;
    char byte = 0;
    read_exact(file, end - pad - 1, &byte, 1);
    if (byte != 0) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Returns the whole file size when the file is not a PE image or carries no usable signature;
// otherwise the signature's file offset, below which the trailer must lie.
std::uint64_t payload_end(const fs::path& program) {
  pf::File file = pf::File::open_shared_read(program);
  const std::uint64_t size = file.size();
  unsigned char dos[64];
  // The offset of the PE header is the 32-bit value at 0x3c of the DOS header.
  if (size < sizeof dos || file.read_at(0, dos, sizeof dos) != sizeof dos || dos[0] != 'M' || dos[1] != 'Z') return size;
  const std::uint64_t pe = get_u32(dos + 0x3c);
  unsigned char head[24 + 240];
  // The 24 bytes cover the PE signature and the file header; the 240 that follow reach past the
  // fifth data directory in both optional-header formats.
  if (pe + sizeof head > size || file.read_at(pe, head, sizeof head) != sizeof head) return size;
  if (std::memcmp(head, "PE\0\0", 4) != 0) return size;
  // 0x20b is PE32+ and 0x10b is PE32; their fixed optional-header parts are 112 and 96 bytes long.
  const std::uint32_t optional_magic = head[24] | (head[25] << 8);
  // The data directories follow the optional header's fixed part; the security directory is the
  // fifth, and its address is a file offset.
  const std::size_t directories = optional_magic == 0x20b ? 112 : optional_magic == 0x10b ? 96 : 0;
  if (directories == 0) return size;
  // Each directory entry is 8 bytes, so the fifth starts 32 bytes in; for PE32+ that is byte 168
  // of `head`.
  const unsigned char* security = head + 24 + directories + 4 * 8;
  const std::uint64_t offset = get_u32(security), length = get_u32(security + 4);
  // An empty entry or one that runs past the file is ignored and the whole file counts.
  if (offset == 0 || length == 0 || offset + length > size) return size;
  return offset;
}

}  // namespace detail

// Checks the descriptor, the stub and the archive size before creating anything, and writes into a
// ".partial" file that replaces `out` only once it is complete and synced.
void write_setup_program(const fs::path& stub, const fs::path& archive, const fs::path& descriptor, const fs::path& out) {
  const std::string descriptor_bytes = update_install::read_bytes(descriptor, MAX_SETUP_DESCRIPTOR_BYTES);
  Json release;
  try {
    release = parse_json(descriptor_bytes);
  } catch (const std::exception&) {
    throw ValidationError("the descriptor is not JSON");
  }
  if (!release.is_object() || !release.contains("version") || !release["version"].is_string() ||
      !installation_store::is_version(release["version"].get<std::string>()))
    throw ValidationError("the descriptor names no version");
  {
    pf::File probe = pf::File::open_shared_read(stub);
    // A stub that already carries a trailer is refused, so a payload is never stacked on top of
    // another.
    if (find_trailer(probe, detail::payload_end(stub)))
      throw ValidationError("the setup executable already carries a release: use the one the build made");
  }

  pf::File stub_file = pf::File::open_shared_read(stub);
  pf::File archive_file = pf::File::open_shared_read(archive);
  const std::uint64_t stub_size = stub_file.size(), archive_size = archive_file.size();
  // The size is compared only when the descriptor gives an unsigned number; without one the check
  // is skipped.
  if (release.contains("size") && release["size"].is_number_unsigned() && release["size"].get<std::uint64_t>() != archive_size)
    throw ValidationError("the archive's size differs from the descriptor's");

  // "setup.exe" is built as "setup.exe.partial"; a stale one is removed first so that the
  // exclusive create succeeds.
  const fs::path partial = out.parent_path() / (pf::path_text(out.filename()) + ".partial");
  std::error_code ignored;
  fs::remove(partial, ignored);
  pf::File target = pf::File::open(partial, pf::File::Mode::kCreateExclusive);
  try {
    pf::Sha256 payload_hash, archive_hash;
    // The stub is copied but not hashed, so the payload digest covers only the archive, the
    // descriptor and the trailer header.
    stream(stub_file, 0, stub_size, [&](const unsigned char* data, std::size_t n) { target.write_all(data, n); });
    stream(archive_file, 0, archive_size, [&](const unsigned char* data, std::size_t n) {
      target.write_all(data, n);
      payload_hash.update(data, n);
      archive_hash.update(data, n);
    });
    // The archive is already written when this comparison runs; a mismatch throws into the handler
    // below, which deletes the partial file.
    if (release.contains("sha256") && release["sha256"].is_string() &&
        release["sha256"].get<std::string>() != digest_hex(archive_hash))
      throw ValidationError("the archive's SHA-256 differs from the descriptor's");
    target.write_all(descriptor_bytes.data(), descriptor_bytes.size());
    payload_hash.update(descriptor_bytes.data(), descriptor_bytes.size());
    // Zeros up to a length of the whole file that is a multiple of 8, so that a signing tool
    // need not pad before its signature.
    const std::uint64_t before_trailer = stub_size + archive_size + descriptor_bytes.size();
    // The outer % 8 yields 0 rather than 8 for an aligned length: a length of 1003 with the
    // trailer gives (8 − 3) % 8 = 5 zeros, a length of 1008 gives none.
    const std::size_t pad = static_cast<std::size_t>((8 - (before_trailer + SETUP_TRAILER_BYTES) % 8) % 8);
    const unsigned char zeros[8] = {};
    target.write_all(zeros, pad);

    // Zero-initialised, so bytes 20 to 23 stay reserved as zeros.
    unsigned char trailer[SETUP_TRAILER_BYTES] = {};
    std::memcpy(trailer, SETUP_PAYLOAD_MAGIC.data(), 16);
    put_u32(trailer + 16, SETUP_PAYLOAD_FORMAT);
    put_u64(trailer + 24, stub_size);
    put_u64(trailer + 32, archive_size);
    put_u64(trailer + 40, descriptor_bytes.size());
    // Only the first 48 bytes are hashed; the digest itself is stored right after them.
    payload_hash.update(trailer, kHeaderBytes);
    const auto digest = payload_hash.finish();
    std::memcpy(trailer + kHeaderBytes, digest.data(), digest.size());
    target.write_all(trailer, sizeof trailer);
    target.sync();
    target.close();
  } catch (...) {
    // On any failure the partial file is closed and removed, and `out` is left as it was.
    target.close();
    fs::remove(partial, ignored);
    throw;
  }
  // The setup program is as runnable as the stub it was made from.
  fs::permissions(partial, fs::status(stub).permissions(), ignored);
  pf::replace_file(partial, out, true);
}

SetupPayload read_setup_payload(const fs::path& program, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const std::uint64_t end = detail::payload_end(program);
  pf::File file = pf::File::open_shared_read(program);
  const auto at = find_trailer(file, end);
  if (!at) throw ValidationError(std::string(kSetupIncomplete));
  unsigned char trailer[SETUP_TRAILER_BYTES];
  read_exact(file, *at, trailer, sizeof trailer);
  // Each bound subtracts only what an earlier bound has already shown to fit, so no subtraction
  // wraps; a gap of 8 or more below the trailer exceeds what the writer's padding can produce.
  const std::uint64_t stub_size = get_u64(trailer + 24), archive_size = get_u64(trailer + 32),
                      descriptor_size = get_u64(trailer + 40);
  // Every size is checked against the file before any is used: a damaged trailer names no range.
  if (get_u32(trailer + 16) != SETUP_PAYLOAD_FORMAT || descriptor_size > MAX_SETUP_DESCRIPTOR_BYTES ||
      stub_size > *at || archive_size > *at - stub_size || descriptor_size > *at - stub_size - archive_size ||
      *at - stub_size - archive_size - descriptor_size >= 8)
    throw ValidationError(std::string(kSetupDamaged));

  // The archive begins where the stub ends, so its offset equals `stub_size`.
  SetupPayload payload{stub_size, archive_size, std::string(static_cast<std::size_t>(descriptor_size), '\0')};
  const std::uint64_t total = archive_size + descriptor_size;
  std::uint64_t done = 0;
  pf::Sha256 hash;
  // Progress counts the archive as it is read; the descriptor's bytes appear only in the final
  // call.
  stream(file, stub_size, archive_size, [&](const unsigned char* data, std::size_t n) {
    hash.update(data, n);
    done += n;
    if (progress) progress(done, total);
  });
  read_exact(file, stub_size + archive_size, payload.descriptor.data(), payload.descriptor.size());
  hash.update(payload.descriptor.data(), payload.descriptor.size());
  // The padding must be zeros and is not hashed, as in the writer.
  for (std::uint64_t pad = stub_size + archive_size + descriptor_size; pad < *at; ++pad) {
    char byte = 0;
    read_exact(file, pad, &byte, 1);
    if (byte != 0) throw ValidationError(std::string(kSetupDamaged));
  }
  // The hash is fed the archive, the descriptor and then the trailer header, in the same order as
  // write_setup_program().
  hash.update(trailer, kHeaderBytes);
  const auto digest = hash.finish();
  if (std::memcmp(digest.data(), trailer + kHeaderBytes, digest.size()) != 0)
    throw ValidationError(std::string(kSetupDamaged));
  if (progress) progress(total, total);
  return payload;
}

// Copies without hashing again and fails if `to` already exists, because of the exclusive create.
void copy_setup_archive(const fs::path& program, const SetupPayload& payload, const fs::path& to) {
  pf::File file = pf::File::open_shared_read(program);
  pf::File target = pf::File::open(to, pf::File::Mode::kCreateExclusive);
  stream(file, payload.archive_offset, payload.archive_size,
         [&](const unsigned char* data, std::size_t n) { target.write_all(data, n); });
  target.close();
}

}  // namespace kivo::setup_install
