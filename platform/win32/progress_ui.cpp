#include "platform/progress_ui.h"

#include <map>
#include <mutex>

#include "platform/win32/win_error.h"

namespace kivo::platform {

namespace {

constexpr DWORD kMainStyle = 0x10CA0000;   // WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX
constexpr DWORD kChildStyle = 0x50000000;  // WS_CHILD | WS_VISIBLE

std::mutex g_handles_mutex;
std::map<DWORD, HWND> g_handles;

// Whether this thread's window holds the session (the window procedure runs on that thread).
thread_local bool t_holding_session = false;

LRESULT CALLBACK progress_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Logging off or shutting down while program files are out of place would leave the user
  // without a program until the next recovery: the answer is no for as long as that lasts.
  if (message == WM_QUERYENDSESSION) return t_holding_session ? FALSE : TRUE;
  if (message == WM_CLOSE) {
    // Closing only hides the window: the installation must never be interrupted from here.
    ::ShowWindow(window, SW_HIDE);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool progress_window_supported() { return true; }

unsigned long current_thread_id() { return ::GetCurrentThreadId(); }

std::uintptr_t progress_window_handle(unsigned long thread_id) {
  std::lock_guard lock(g_handles_mutex);
  auto it = g_handles.find(thread_id);
  return it == g_handles.end() ? 0 : reinterpret_cast<std::uintptr_t>(it->second);
}

std::vector<std::uintptr_t> find_progress_windows() {
  std::vector<std::uintptr_t> found;
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        wchar_t name[128] = {};
        if (::GetClassNameW(window, name, 128) > 0 && std::wstring(name).rfind(L"KivoUpdateProgress", 0) == 0)
          reinterpret_cast<std::vector<std::uintptr_t>*>(context)->push_back(reinterpret_cast<std::uintptr_t>(window));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

void post_window_close(std::uintptr_t window) {
  ::PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
}

bool window_visible(std::uintptr_t window) { return ::IsWindowVisible(reinterpret_cast<HWND>(window)) != FALSE; }

std::optional<bool> ask_end_session(std::uintptr_t window) {
  DWORD_PTR answer = 0;
  if (!::SendMessageTimeoutW(reinterpret_cast<HWND>(window), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                             SMTO_ABORTIFHUNG, 5000, &answer))
    return std::nullopt;
  return answer != FALSE;
}

void run_progress_window(const ProgressWindowLayout& layout, const std::function<bool(double)>& wait_stop,
                         const std::function<std::optional<std::string>()>& next_text,
                         const std::function<std::optional<std::string>()>& session_block) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  std::wstring class_name = L"KivoUpdateProgress" + std::to_wstring(::GetCurrentThreadId());
  WNDCLASSW wc{};
  wc.style = 0;
  wc.lpfnWndProc = progress_proc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = class_name.c_str();
  if (!::RegisterClassW(&wc)) win32::throw_last("RegisterClassW", {});

  HWND window = nullptr;
  auto cleanup = [&] {
    {
      std::lock_guard lock(g_handles_mutex);
      g_handles.erase(::GetCurrentThreadId());
    }
    if (window && t_holding_session) ::ShutdownBlockReasonDestroy(window);
    t_holding_session = false;
    if (window) ::DestroyWindow(window);
    ::UnregisterClassW(class_name.c_str(), instance);
  };
  try {
    std::wstring title = win32::wide(layout.title);
    window = ::CreateWindowExW(0, class_name.c_str(), title.c_str(), kMainStyle, 160, 160, 560, 240, nullptr, nullptr,
                               instance, nullptr);
    if (!window) win32::throw_last("CreateWindowExW", {});
    {
      std::lock_guard lock(g_handles_mutex);
      g_handles[::GetCurrentThreadId()] = window;
    }
    std::wstring initial = win32::wide(layout.initial_text);
    std::wstring notice = win32::wide(layout.notice);
    // A missing control makes the window less useful, never stops it.
    HWND status = ::CreateWindowExW(0, L"STATIC", initial.c_str(), kChildStyle, 22, 25, 510, 100, window, nullptr,
                                    instance, nullptr);
    ::CreateWindowExW(0, L"STATIC", notice.c_str(), kChildStyle, 22, 135, 510, 60, window, nullptr, instance, nullptr);

    while (!wait_stop(layout.poll_seconds)) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      if (auto text = next_text(); text && status) ::SetWindowTextW(status, win32::wide(*text).c_str());
      const std::optional<std::string> reason = session_block ? session_block() : std::nullopt;
      if (reason && !t_holding_session) {
        // The answer to the query holds the session even where no reason can be registered.
        ::ShutdownBlockReasonCreate(window, win32::wide(*reason).c_str());
        t_holding_session = true;
      } else if (!reason && t_holding_session) {
        ::ShutdownBlockReasonDestroy(window);
        t_holding_session = false;
      }
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

}  // namespace kivo::platform
