// The bounded record read shared by both backends (see fs.h).
#include <optional>
#include <string>

#include "platform/fs.h"

namespace kivo::platform {

std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  File file = File::open_regular_nofollow(path);
  return read_bounded(file, limit);
}

std::optional<std::string> read_bounded(File& file, std::uint64_t limit) {
  const std::uint64_t size = file.size();
  if (size > limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 15];
  for (;;) {
    // Never more than one byte past the limit, however much the file grew meanwhile.
    const std::uint64_t wanted = limit + 1 - bytes.size();
    std::size_t n = file.read(buffer, wanted < sizeof buffer ? static_cast<std::size_t>(wanted) : sizeof buffer);
    if (n == 0) return bytes;
    bytes.append(buffer, n);
    if (bytes.size() > limit) return std::nullopt;
  }
}

}  // namespace kivo::platform
