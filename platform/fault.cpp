// Fault injection shared by both backends (see fs.h).
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::platform {
namespace {

std::mutex g_mutex;
std::vector<InjectedFault> g_armed;
// Calls of each operation since the faults were last cleared.
int g_calls[static_cast<int>(FsOp::kCount)] = {};

}  // namespace

void arm_fault(const InjectedFault& fault) {
  std::lock_guard lock(g_mutex);
  g_armed.push_back(fault);
}

void disarm_faults() {
  std::lock_guard lock(g_mutex);
  g_armed.clear();
  for (int& calls : g_calls) calls = 0;
}

namespace detail {

void check_fault(FsOp op, const fs::path& path) {
  std::lock_guard lock(g_mutex);
  if (g_armed.empty()) return;
  int call = ++g_calls[static_cast<int>(op)];
  for (const auto& fault : g_armed)
    if (fault.op == op && fault.nth == call)
      throw OsError("injected fault: " + path_text(path), fault.winerror, fault.errnum, "injected fault", path);
}

}  // namespace detail
}  // namespace kivo::platform
