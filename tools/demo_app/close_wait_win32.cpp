// The demo application's hidden top-level window. It stands for the real application's main
// window, which is what a polite shutdown addresses with WM_CLOSE.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "tools/demo_app/close_wait.h"

namespace demo_app {

namespace {

constexpr wchar_t kClassName[] = L"KivoDemoAppWindow";
// Globals rather than members, because window_proc is a plain callback that receives no Window
// pointer; this ties the code to a single Window at a time.
bool g_ignore_close = false;
bool g_closed = false;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // Returning 0 without DefWindowProcW swallows the close request, because the default
      // handling would destroy the window.
      if (!g_ignore_close) {
        g_closed = true;
        ::DestroyWindow(window);
      }
      return 0;
    // Posting WM_QUIT on destruction is what lets wait() return true from its message loop.
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

Window::Window(bool ignore_close) : ignore_close_(ignore_close) {
  g_ignore_close = ignore_close_;
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  ::RegisterClassW(&wc);
  handle_ = ::CreateWindowExW(0, kClassName, L"栗栗助手", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                              nullptr, nullptr, wc.hInstance, nullptr);
}

Window::~Window() {
  // Skips windows already destroyed by WM_CLOSE (g_closed), so the same handle is not destroyed
  // twice.
  if (handle_ && !g_closed) ::DestroyWindow(static_cast<HWND>(handle_));
}

bool Window::is_open() const { return handle_ != nullptr; }

bool Window::wait(std::optional<double> seconds) {
  // Zero is never compared when there is no limit; for example 1.5 seconds gives a deadline 1500
  // ms after now.
  const ULONGLONG deadline = seconds ? ::GetTickCount64() + static_cast<ULONGLONG>(*seconds * 1000) : 0;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return true;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Also covers a close that destroyed the window before its WM_QUIT was pulled from the queue.
    if (g_closed) return true;
    DWORD wait = INFINITE;
    if (seconds) {
      ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return false;
      // Sleeps only until the deadline or the next queued input, so the loop neither spins nor
      // oversleeps.
      wait = static_cast<DWORD>(deadline - now);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
}

}  // namespace demo_app
