// The native progress window of the updater. Windows only; elsewhere there is no window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// True iff this system shows a progress window.
bool progress_window_supported();

struct ProgressWindowLayout {
  std::string title;
  std::string initial_text;  // shown until the first poll
  std::string notice;        // second, fixed text
  double poll_seconds = 0.15;
};

// Runs the window on the calling thread: registers a class named after the thread, creates the
// visible main window and its two text controls, then until `wait_stop(poll_seconds)` returns
// true pumps the thread's messages and sets the status text to `next_text()` when that gives one. WM_CLOSE only
// hides the window. The window is destroyed and the class unregistered on every exit path.
// After each `next_text()`, `session_block()` (when given) tells whether logging off or shutting
// down must wait, and the reason shown to the user meanwhile: while it gives one, the window has
// that reason registered with the system (ShutdownBlockReasonCreate) and answers the end-session
// query with no.
// Raises OsError when the class cannot be registered or the window cannot be created.
void run_progress_window(const ProgressWindowLayout& layout, const std::function<bool(double)>& wait_stop,
                         const std::function<std::optional<std::string>()>& next_text,
                         const std::function<std::optional<std::string>()>& session_block = nullptr);

// The calling thread's system identifier.
unsigned long current_thread_id();

// The window handle of the window run_progress_window shows on `thread_id`, for tests and
// screenshots; 0 when there is none. Windows only.
std::uintptr_t progress_window_handle(unsigned long thread_id);

// Test support: the progress windows of every process on this desktop.
std::vector<std::uintptr_t> find_progress_windows();

// Test support: asks the window to close as its close button does, and tells whether it shows.
void post_window_close(std::uintptr_t window);
bool window_visible(std::uintptr_t window);
// Test support: asks the window whether the session may end (WM_QUERYENDSESSION, as logging off
// does) and returns its answer; nullopt when it gave none within 5 seconds.
std::optional<bool> ask_end_session(std::uintptr_t window);

}  // namespace kivo::platform
