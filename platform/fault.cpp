// Fault injection shared by both backends (see fs.h).
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::platform {
namespace {

std::mutex g_fault_mutex;
std::vector<InjectedFault> g_armed;
std::vector<int> g_matching;  // calls counted by each armed fault with a name prefix
// Calls of each operation since the faults were last cleared.
int g_calls[static_cast<int>(FsOp::kCount)] = {};

std::atomic<bool> g_recording{false};
FsRecorder g_recorder;  // guarded by g_fault_mutex

}  // namespace

void arm_fault(const InjectedFault& fault) {
  std::lock_guard lock(g_fault_mutex);
  g_armed.push_back(fault);
  g_matching.push_back(0);
}

void disarm_faults() {
  std::lock_guard lock(g_fault_mutex);
  g_armed.clear();
  g_matching.clear();
  for (int& calls : g_calls) calls = 0;
}

void set_fs_recorder(FsRecorder recorder) {
  std::lock_guard lock(g_fault_mutex);
  g_recorder = std::move(recorder);
  g_recording = static_cast<bool>(g_recorder);
}

namespace detail {

bool recording() { return g_recording.load(std::memory_order_relaxed); }

void record_change(FsChange change) {
  std::lock_guard lock(g_fault_mutex);
  if (g_recorder) g_recorder(change);
}

void check_fault(FsOp op, const fs::path& path) {
  std::lock_guard lock(g_fault_mutex);
  if (g_armed.empty()) return;
  int call = ++g_calls[static_cast<int>(op)];
  const std::string name = path_text(path.filename());
  for (std::size_t i = 0; i < g_armed.size(); ++i) {
    const InjectedFault& fault = g_armed[i];
    if (fault.op != op) continue;
    int counted = call;
    if (!fault.name_prefix.empty()) {
      if (name.rfind(fault.name_prefix, 0) != 0) continue;
      counted = ++g_matching[i];
    }
    if (fault.nth == counted) throw OsError("injected fault: " + path_text(path), fault.winerror, fault.errnum, "injected fault", path);
  }
}

}  // namespace detail
}  // namespace kivo::platform
