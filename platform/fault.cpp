// Fault injection shared by both backends (see fs.h).
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::platform {
namespace {

std::mutex g_mutex;
std::vector<InjectedFault> g_armed;
// Calls of each operation since the faults were last cleared.
int g_calls[static_cast<int>(FsOp::kCount)] = {};

std::atomic<bool> g_recording{false};
FsRecorder g_recorder;  // guarded by g_mutex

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

void set_fs_recorder(FsRecorder recorder) {
  std::lock_guard lock(g_mutex);
  g_recorder = std::move(recorder);
  g_recording = static_cast<bool>(g_recorder);
}

namespace detail {

bool recording() { return g_recording.load(std::memory_order_relaxed); }

void record_change(FsChange change) {
  std::lock_guard lock(g_mutex);
  if (g_recorder) g_recorder(change);
}

void check_fault(FsOp op, const fs::path& path) {
  std::lock_guard lock(g_mutex);
  if (g_armed.empty()) return;
  int call = ++g_calls[static_cast<int>(op)];
  for (const auto& fault : g_armed)
    if (fault.op == op && fault.nth == call)
      throw OsError("injected fault: " + path_text(path), fault.winerror, fault.errnum);
}

}  // namespace detail
}  // namespace kivo::platform
