#include "platform/process.h"

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>
#include <sstream>
#include <string>

namespace kivo::platform {
namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint64_t> detail::linux_stamp(std::string_view stat_line, std::string_view boot_id) {
  auto close_paren = stat_line.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 > stat_line.size()) return std::nullopt;
  std::istringstream rest{std::string(stat_line.substr(close_paren + 2))};
  std::string state;
  rest >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // Fields after the state: ppid(4) ... starttime is field 22, i.e. the 19th after state.
  for (int i = 0; i < 18; ++i) rest >> field;
  std::uint64_t ticks = 0;
  if (!(rest >> ticks) || ticks >= kStampTickSpan) return std::nullopt;
  // FNV-1a of the boot id: which boot the ticks count from.
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : boot_id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  const std::uint64_t boot = (hash ^ (hash >> 32)) & ((1ULL << kStampBootBits) - 1);
  return kStampMark | (boot << kStampTickBits) | ticks;
}

// The start time in clock ticks since boot, exactly as the kernel gives it, together with the
// boot id. A wall-clock reading of the boot time would move whenever the clock is stepped, so two
// processes could stamp one process differently. A zombie has exited: no stamp.
std::optional<std::uint64_t> process_stamp(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string line = read_first_line("/proc/" + std::to_string(pid) + "/stat");
  if (line.empty()) return std::nullopt;
  static const std::string boot_id = read_first_line("/proc/sys/kernel/random/boot_id");
  return detail::linux_stamp(line, boot_id);
}

}  // namespace kivo::platform
