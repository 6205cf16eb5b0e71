/*
 * Gives POSIX a progress window that never appears: support is reported absent, running one
 * returns at once, and every lookup gives zero, empty or false.
 */
#include "platform/progress_ui.h"

#include <unistd.h>

namespace kivo::platform {

bool progress_window_supported() { return false; }

void run_progress_window(const ProgressWindowLayout&, const std::function<bool(double)>&,
                         const std::function<std::optional<std::string>()>&,
                         const std::function<std::optional<std::string>()>&) {}

std::uintptr_t progress_window_handle(unsigned long) { return 0; }

unsigned long current_thread_id() { return static_cast<unsigned long>(::gettid()); }

std::vector<std::uintptr_t> find_progress_windows() { return {}; }

void post_window_close(std::uintptr_t) {}

bool window_visible(std::uintptr_t) { return false; }

// Empty rather than a yes or no, since nothing is ever shown to answer.
std::optional<bool> ask_end_session(std::uintptr_t) { return std::nullopt; }

}  // namespace kivo::platform
