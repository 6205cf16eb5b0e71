// How the demo application stays open until it is asked to close.
#pragma once

#include <optional>

namespace demo_app {

// The application's "interface": on Windows a hidden top-level window whose WM_CLOSE ends the
// wait; elsewhere a SIGTERM handler. With `ignore_close` close requests are swallowed, so only
// termination ends the process.
class Window {
 public:
  explicit Window(bool ignore_close);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Waits until a close request arrives (returns true) or `seconds` pass (returns false);
  // without a limit it waits for the close request only.
  bool wait(std::optional<double> seconds);

  // False when the window could not be created (Wine without a display driver): the process then
  // runs on, but only termination or `exit_after` can end it.
  bool is_open() const;

 private:
  bool ignore_close_;
  void* handle_ = nullptr;
};

}  // namespace demo_app
