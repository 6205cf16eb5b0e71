#include "platform/process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kivo::platform {
namespace {

constexpr std::uint64_t kUnixEpochAs1601 = 116444736000000000ULL;  // 100-ns units

std::uint64_t boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The start time in clock ticks after boot, turned into the Windows FILETIME scale so that
// stamps look alike (and exceed 2^53) on both targets. A zombie has exited: no stamp.
std::optional<std::uint64_t> process_stamp(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close_paren + 2));
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // Fields after the state: ppid(4) ... starttime is field 22, i.e. the 19th after state.
  for (int i = 0; i < 18; ++i) rest >> field;
  std::uint64_t ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  static const std::uint64_t boot = boot_time_seconds();
  static const long hz = ::sysconf(_SC_CLK_TCK);
  std::uint64_t units_since_boot = ticks * (10000000ULL / static_cast<std::uint64_t>(hz));
  return kUnixEpochAs1601 + boot * 10000000ULL + units_since_boot;
}

}  // namespace kivo::platform
