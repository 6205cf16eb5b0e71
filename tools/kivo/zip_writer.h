// A small ZIP writer for the release packer, the tests and the benchmarks.
//
// It writes what the release builder needs (stored or deflated entries, UTF-8 names with the
// language-encoding flag, Unix attributes, ZIP64 records on request) and, for tests, can record
// deliberately wrong values: another name in the local header, a wrong CRC-32 or size, extra flag
// bits, so that hostile archives are made by the same code as good ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tools {

struct ZipWriteEntry {
  std::string name;  // stored bytes
  bool utf8 = true;  // general-purpose bit 11
  std::uint16_t method = 8;  // 0 stored, 8 deflate; any other value stores the data as given
  std::uint32_t external_attributes = 0;
  std::uint16_t creator = (3 << 8) | 20;  // Unix, version 2.0
  // Deliberate faults, for tests.
  std::optional<std::string> local_name;
  std::optional<std::uint32_t> crc32;
  std::optional<std::uint64_t> declared_size;
  std::uint16_t extra_flags = 0;
};

// Unix attributes of a regular file or a directory with the given permission bits.
std::uint32_t unix_file_attributes(std::uint32_t permissions = 0644);
std::uint32_t unix_directory_attributes(std::uint32_t permissions = 0755);

class ZipWriter {
 public:
  // Writes to a file (created or truncated) ...
  explicit ZipWriter(const std::filesystem::path& path, int level = 6);
  // ... or appends to a string that the caller keeps alive.
  explicit ZipWriter(std::string& memory, int level = 6);
  ~ZipWriter();

  void add(const ZipWriteEntry& entry, std::string_view data);
  // Streams the data: `read` fills a buffer and returns the number of bytes, 0 at the end.
  void add(const ZipWriteEntry& entry, const std::function<std::size_t(char*, std::size_t)>& read);
  // Writes the central directory and the end records; `zip64` forces the ZIP64 forms.
  void finish(bool zip64 = false);

 private:
  struct Central {
    ZipWriteEntry entry;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t size;
    std::uint64_t offset;
  };
  void write(const void* data, std::size_t size);
  void patch(std::uint64_t offset, const void* data, std::size_t size);

  std::ofstream file_;
  std::string* memory_ = nullptr;
  std::uint64_t position_ = 0;
  int level_;
  std::vector<Central> central_;
  std::vector<char> in_, out_;
  bool finished_ = false;
};

}  // namespace kivo::tools
