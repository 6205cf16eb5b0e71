/*
 * Keeps the process waiting until SIGTERM arrives or a time limit passes: the constructor installs
 * the signal handler and wait() polls the flag that the handler sets.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "tools/demo_app/close_wait.h"

namespace demo_app {

namespace {
std::atomic<bool> g_close_requested{false};
// Only stores to a lock-free atomic, which is all a signal handler may do here; wait() reads the
// same flag.
extern "C" void on_terminate(int) { g_close_requested = true; }
}  // namespace

Window::Window(bool ignore_close) : ignore_close_(ignore_close) {
  // With ignore_close, SIGTERM is ignored outright, so the flag never becomes true and only the
  // deadline or another signal ends the wait.
  std::signal(SIGTERM, ignore_close_ ? SIG_IGN : on_terminate);
}

Window::~Window() = default;

bool Window::is_open() const { return true; }

bool Window::wait(std::optional<double> seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = seconds ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                               std::chrono::duration<double>(*seconds))
                          : clock::time_point::max();
  while (!g_close_requested) {
    if (clock::now() >= deadline) return false;
    // Polling every 20 ms means a close request is noticed at most about 20 ms late, and the
    // deadline overshoots by no more than one sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace demo_app
