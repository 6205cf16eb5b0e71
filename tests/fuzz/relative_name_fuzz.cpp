// Feeds arbitrary text to the safe-name check: a name it accepts must never climb out of its
// root, name a device or a stream, or carry a component the file system would alter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "core/foundation/paths.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  try {
    parts = kivo::update_install::relative_name(name);
  } catch (const kivo::ValidationError&) {
    return 0;
  }
  check(!parts.empty());
  check(name.front() != '/' && name.find('\\') == std::string_view::npos);
  std::string joined;
  for (const auto& part : parts) {
    check(!part.empty() && part != "." && part != "..");
    check(part.back() != '.' && part.back() != ' ');
    for (unsigned char c : part) check(c >= 0x20 && std::string_view(":<>\"|?*/\\").find(static_cast<char>(c)) == std::string_view::npos);
    joined += (joined.empty() ? "" : "/") + part;
  }
  // The components are the name itself, less trailing slashes.
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  check(joined == trimmed);
  return 0;
}
