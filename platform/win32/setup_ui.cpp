/*
 * Runs the setup window on the calling thread and lets other threads drive it. run_setup_window
 * registers the class and builds the window through Window::create. It then hands the window to
 * the started callback as a SetupWindowPort and pumps messages until the window is destroyed.
 * Other threads change what it shows through show, post, set_folder and close; these store their
 * data under the mutex and post a private message, which the window procedure picks up on its own
 * thread. User actions reach SetupEvents from handle, each inside guarded, and controls are placed
 * from kPlaces scaled by the window's DPI.
 */
#include "platform/setup_ui.h"

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/ui.h"
#include "platform/win32/win_error.h"

#include <commctrl.h>
#include <shobjidl.h>

namespace kivo::platform {

namespace {

// Private messages that other threads post to the window; values from WM_APP upward are free for
// an application's own use.
constexpr UINT kShowView = WM_APP + 1;
constexpr UINT kRunTasks = WM_APP + 2;
constexpr UINT kCloseNow = WM_APP + 3;
// Id of the timer that is restarted at each change of the folder text.
constexpr UINT_PTR kTypingTimer = 1;
// Typing is judged once it pauses, not at every key.
constexpr UINT kTypingPauseMs = 300;

// The client area and each control's place in units of 1/96 inch; every figure is scaled by the
// window's own DPI, and again whenever the window moves to a monitor with another scaling.
constexpr int kClientWidth = 560, kClientHeight = 500;
// One control: its dialog id, window class, style added to WS_CHILD | WS_VISIBLE, and its
// rectangle in 96-DPI units.
struct Place {
  int id;
  const wchar_t* kind;
  DWORD style;
  int x, y, w, h;
};
// Static lines of text; kLine also cuts text that is too long with an ellipsis instead of wrapping
// it.
constexpr DWORD kText = SS_LEFT | SS_NOPREFIX;
constexpr DWORD kLine = SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS;
// In creation order, which is the Tab order of the controls that take the focus.
const Place kPlaces[] = {
    {kSetupHeading, L"STATIC", kLine, 20, 16, 520, 26},
    {kSetupChoiceLabel, L"STATIC", kLine, 20, 50, 520, 20},
    {kSetupChoice, L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 20, 72, 520, 220},
    {kSetupFolderLabel, L"STATIC", kLine, 20, 108, 520, 20},
    {kSetupFolder, L"EDIT", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 20, 130, 420, 26},
    {kSetupBrowse, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 450, 129, 90, 28},
    {kSetupStatus, L"STATIC", kText, 20, 166, 520, 58},
    {kSetupSlotsLabel, L"STATIC", kLine, 20, 230, 520, 20},
    {kSetupDesktopText, L"STATIC", kLine, 36, 252, 504, 20},
    {kSetupDesktopBox, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 52, 274, 488, 22},
    {kSetupProgramsText, L"STATIC", kLine, 36, 300, 504, 20},
    {kSetupProgramsBox, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 52, 322, 488, 22},
    {kSetupRecoverNotice, L"STATIC", kText, 20, 354, 370, 48},
    {kSetupRecover, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 400, 358, 140, 30},
    {kSetupProgressText, L"STATIC", kLine, 20, 408, 520, 20},
    {kSetupProgress, PROGRESS_CLASSW, 0, 20, 430, 520, 14},
    {kSetupInstall, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 300, 456, 140, 30},
    {kSetupCancel, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 450, 456, 90, 30},
};

// The setup window itself. It implements the port other threads use and remembers the state of the
// controls it has shown.
class Window final : public SetupWindowPort {
 public:
  Window(const SetupTexts& texts, const SetupEvents& events) : texts_(texts), events_(events) {}

  void show(const SetupView& view) override {
    // On the window's own thread at once, so that what a button started shows before it returns.
    if (::GetWindowThreadProcessId(hwnd_, nullptr) == ::GetCurrentThreadId()) {
      apply(view);
      return;
    }
    {
      // Only the newest view is kept, so several shows made before the window gets to them are
      // applied once, with the last view.
      std::lock_guard lock(mutex_);
      pending_ = view;
    }
    ::PostMessageW(hwnd_, kShowView, 0, 0);
  }
  void set_folder(const std::string& folder) override {
    // The folder string is copied into the task, because the caller's string may be gone by the
    // time the window runs it.
    post([this, folder] { set_folder_now(folder); });
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      // Tasks run in the order posted. One kRunTasks message may run several of them, and a later
      // message then finds the queue empty.
      tasks_.push_back(std::move(task));
    }
    ::PostMessageW(hwnd_, kRunTasks, 0, 0);
  }
  // Destroys the window without asking SetupEvents::close, unlike the Cancel button or the close
  // box.
  void close() override { ::PostMessageW(hwnd_, kCloseNow, 0, 0); }
  void message(const std::string& title, const std::string& text, bool warning) override {
    show_message(title, text, warning ? DialogIcon::kWarning : DialogIcon::kInformation);
  }

  HWND create(const SetupView& view, const std::string& folder);
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  HWND item(int id) const { return ::GetDlgItem(hwnd_, id); }
  // MulDiv rounds the result: at 144 DPI, 520 becomes 780 and 26 becomes 39.
  int scale(int value) const { return ::MulDiv(value, static_cast<int>(dpi_), 96); }
  void make_fonts();
  void layout();
  void apply(const SetupView& view);
  // Text is set only when it differs, so applying the same view again leaves the control
  // untouched.
  void set_text(int id, const std::string& text) {
    const std::wstring wanted = win32::wide(text);
    wchar_t now[1024] = {};
    ::GetWindowTextW(item(id), now, 1024);
    if (wanted != now) ::SetWindowTextW(item(id), wanted.c_str());
  }
  void set_folder_now(const std::string& folder) {
    ::SetWindowTextW(item(kSetupFolder), win32::wide(folder).c_str());
    folder_now();
  }
  // Reports the folder text as it stands now, and stops the pending typing timer so the same text
  // is not reported a second time.
  void folder_now() {
    ::KillTimer(hwnd_, kTypingTimer);
    wchar_t text[1024] = {};
    ::GetWindowTextW(item(kSetupFolder), text, 1024);
    guarded([&] { events_.folder_changed(win32::narrow(text)); });
    // Cleared once the text has been judged, which anyone who typed it can wait for.
    ::SendMessageW(item(kSetupFolder), EM_SETMODIFY, FALSE, 0);
  }
  void pick_folder();
  bool checked(int id) const { return ::SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  // A disabled Cancel means the running work cannot be stopped, so the close box is ignored too.
  // Otherwise SetupEvents::close decides, and an exception there still lets the window close,
  // because close stays true.
  void request_close() {
    if (!::IsWindowEnabled(item(kSetupCancel))) return;
    bool close = true;
    guarded([&] { close = events_.close(); });
    if (close) ::DestroyWindow(hwnd_);
  }
  // An event handler's failure is shown, never carried through the system's frames.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& error) {
      message(texts_.title, error.what(), true);
    }
  }
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  SetupTexts texts_;
  SetupEvents events_;
  // Set in procedure on WM_NCCREATE, before CreateWindowExW returns, so messages sent during
  // creation can already use it.
  HWND hwnd_ = nullptr;
  // 96 is 100 % scaling, and it is also the fallback when the window reports no DPI.
  UINT dpi_ = 96;
  HFONT font_ = nullptr, heading_font_ = nullptr;
  std::vector<std::string> choices_;
  // The busy flag of the last view applied; it is used to notice the moment work has just ended.
  bool busy_ = false;
  std::mutex mutex_;
  // The latest view posted from another thread, emptied once it is applied.
  std::optional<SetupView> pending_;
  std::deque<std::function<void()>> tasks_;
};

void Window::make_fonts() {
  // The old fonts are freed first, because this runs again on every DPI change.
  if (font_) ::DeleteObject(font_);
  if (heading_font_) ::DeleteObject(heading_font_);
  // The system's message font at this window's scaling: the face the user's other dialogs use,
  // with the Chinese glyphs the system links to it.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  // The ForDpi call gives the font already at this window's DPI; when it fails, the plain call's
  // height is scaled by dpi_/96 instead.
  if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_)) {
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi_), 96);
  }
  // Chinese glyphs need at least 12 pixels at 100 % to stay legible (the size of the Chinese
  // system's own UI font); a smaller message font, as a Western system has, is raised to that.
  LOGFONTW& face = metrics.lfMessageFont;
  const int minimum = ::MulDiv(12, static_cast<int>(dpi_), 96);
  // A negative lfHeight is a character height. At 144 DPI the minimum is 18, so a height of -15
  // becomes -18.
  if (std::abs(face.lfHeight) < minimum) face.lfHeight = -minimum;
  font_ = ::CreateFontIndirectW(&face);
  LOGFONTW heading = metrics.lfMessageFont;
  heading.lfWeight = FW_BOLD;
  // The heading starts from the raised height and is a quarter larger: -18 becomes -22 after
  // integer division.
  heading.lfHeight = heading.lfHeight * 5 / 4;
  heading_font_ = ::CreateFontIndirectW(&heading);
}

void Window::layout() {
  // Runs after creation and after each DPI change, setting both the place and the font of every
  // control.
  for (const Place& place : kPlaces) {
    HWND control = item(place.id);
    ::SetWindowPos(control, nullptr, scale(place.x), scale(place.y), scale(place.w), scale(place.h),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(place.id == kSetupHeading ? heading_font_ : font_),
                   TRUE);
  }
}

void Window::apply(const SetupView& view) {
  // SW_SHOWNA shows a control without activating it.
  auto visible = [&](int id, bool shown) { ::ShowWindow(item(id), shown ? SW_SHOWNA : SW_HIDE); };
  auto enabled = [&](int id, bool on) { ::EnableWindow(item(id), on ? TRUE : FALSE); };
  set_text(kSetupHeading, view.heading);
  set_text(kSetupChoiceLabel, view.choice_label);
  // The list is rebuilt only when the choices change, so the current selection survives other
  // updates.
  if (view.choices != choices_) {
    choices_ = view.choices;
    ::SendMessageW(item(kSetupChoice), CB_RESETCONTENT, 0, 0);
    for (const auto& choice : choices_)
      ::SendMessageW(item(kSetupChoice), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::wide(choice).c_str()));
  }
  visible(kSetupChoiceLabel, !choices_.empty());
  visible(kSetupChoice, !choices_.empty());
  set_text(kSetupStatus, view.status);
  set_text(kSetupDesktopText, view.desktop.text);
  set_text(kSetupProgramsText, view.programs.text);
  for (auto [id, slot] : {std::pair{kSetupDesktopBox, &view.desktop}, std::pair{kSetupProgramsBox, &view.programs}}) {
    // A box that no longer applies forgets its tick: nothing is taken over unasked.
    if (!slot->offer) ::SendMessageW(item(id), BM_SETCHECK, BST_UNCHECKED, 0);
    visible(id, slot->offer);
  }
  set_text(kSetupRecoverNotice, view.recover_notice);
  visible(kSetupRecoverNotice, !view.recover_notice.empty());
  visible(kSetupRecover, !view.recover_notice.empty());
  set_text(kSetupProgressText, view.busy ? view.progress_text : "");
  HWND bar = item(kSetupProgress);
  // Busy with no known fraction runs the marquee; a known fraction fills the bar instead.
  const bool marquee = view.busy && !view.progress;
  const LONG_PTR style = ::GetWindowLongPtrW(bar, GWL_STYLE);
  // PBS_MARQUEE is a window style, so it is switched on the bar itself before the marquee is
  // started or stopped; 30 is the animation step in milliseconds.
  if (marquee != ((style & PBS_MARQUEE) != 0)) ::SetWindowLongPtrW(bar, GWL_STYLE, marquee ? style | PBS_MARQUEE : style & ~PBS_MARQUEE);
  ::SendMessageW(bar, PBM_SETMARQUEE, marquee ? TRUE : FALSE, 30);
  // Progress is a fraction scaled to the bar's 0 to 1000 range set in create: 0.25 sets 250.
  if (view.progress) ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(*view.progress * 1000), 0);
  visible(kSetupProgress, view.busy);
  for (int id : {kSetupChoice, kSetupFolder, kSetupBrowse, kSetupDesktopBox, kSetupProgramsBox, kSetupRecover})
    enabled(id, !view.busy);
  enabled(kSetupInstall, view.can_install && !view.busy);
  // Cancel is usable whenever the window is idle, and while busy only when the work allows
  // cancelling.
  enabled(kSetupCancel, !view.busy || view.can_cancel);
  // Once work ends the folder has the focus, where typing or Enter go on; and the focus never
  // stays on a control that just went away, so the keyboard keeps working.
  const bool settled = busy_ && !view.busy;
  busy_ = view.busy;
  HWND focus = ::GetFocus();
  if (settled) {
    ::SetFocus(item(kSetupFolder));
  } else if (!focus || !::IsWindowEnabled(focus) || !::IsWindowVisible(focus)) {
    // The first enabled control among Install, folder and Cancel, in that order, takes the focus.
    for (int id : {kSetupInstall, kSetupFolder, kSetupCancel})
      if (::IsWindowEnabled(item(id))) {
        ::SetFocus(item(id));
        break;
      }
  }
}

void Window::pick_folder() {
  IFileOpenDialog* dialog = nullptr;
  // If the dialog cannot be created, the Browse button does nothing.
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) return;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(win32::wide(texts_.picker_title).c_str());
  // Start where the typed folder, or the nearest folder above it that exists, is.
  wchar_t text[1024] = {};
  ::GetWindowTextW(item(kSetupFolder), text, 1024);
  std::wstring start = text;
  // Drops one path part at a time: for C:\a\b where only C:\a exists, the picker starts in C:\a.
  while (!start.empty()) {
    const DWORD attributes = ::GetFileAttributesW(start.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      IShellItem* folder = nullptr;
      if (SUCCEEDED(::SHCreateItemFromParsingName(start.c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
        dialog->SetFolder(folder);
        folder->Release();
      }
      break;
    }
    const auto cut = start.find_last_of(L"\\/");
    // With no separator left, no existing folder was found, and the dialog opens wherever it
    // chooses.
    start = cut == std::wstring::npos ? std::wstring() : start.substr(0, cut);
  }
  // Show also fails when the user cancels, which leaves the folder text unchanged.
  if (SUCCEEDED(dialog->Show(hwnd_))) {
    IShellItem* result = nullptr;
    if (SUCCEEDED(dialog->GetResult(&result))) {
      wchar_t* path = nullptr;
      if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        ::SetWindowTextW(item(kSetupFolder), path);
        ::CoTaskMemFree(path);
        // A picked folder is judged at once, without waiting for the typing pause.
        folder_now();
      }
      result->Release();
    }
  }
  dialog->Release();
}

HWND Window::create(const SetupView& view, const std::string& folder) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // this is passed as the creation parameter, which procedure stores in the window's user data.
  // The size given here is replaced below once the DPI is known.
  hwnd_ = ::CreateWindowExW(WS_EX_CONTROLPARENT, SETUP_WINDOW_CLASS, win32::wide(texts_.title).c_str(),
                            WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                            kClientWidth, kClientHeight, nullptr, nullptr, instance, this);
  if (!hwnd_) win32::throw_last("CreateWindowExW", {});
  dpi_ = ::GetDpiForWindow(hwnd_);
  if (dpi_ == 0) dpi_ = 96;
  // Controls are made at zero size and placed by layout. Labels whose text comes with the view
  // start empty.
  for (const Place& place : kPlaces) {
    std::string text;
    switch (place.id) {
      case kSetupFolderLabel: text = texts_.folder_label; break;
      case kSetupBrowse: text = texts_.browse; break;
      case kSetupSlotsLabel: text = texts_.slots_label; break;
      case kSetupDesktopBox:
      case kSetupProgramsBox: text = texts_.take_over; break;
      case kSetupRecover: text = texts_.recover; break;
      case kSetupInstall: text = texts_.install; break;
      case kSetupCancel: text = texts_.cancel; break;
      default: break;
    }
    ::CreateWindowExW(0, place.kind, win32::wide(text).c_str(), WS_CHILD | WS_VISIBLE | place.style, 0, 0, 0, 0, hwnd_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(place.id)), instance, nullptr);
  }
  ::SendMessageW(item(kSetupProgress), PBM_SETRANGE32, 0, 1000);
  // The fonts must exist before layout hands them to the controls.
  make_fonts();
  layout();
  // The outer size for this client area at this scaling, centred on the window's monitor.
  RECT frame{0, 0, scale(kClientWidth), scale(kClientHeight)};
  ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE,
                             WS_EX_CONTROLPARENT, dpi_);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const RECT& work = monitor.rcWork;
  ::SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  ::SetWindowTextW(item(kSetupFolder), win32::wide(folder).c_str());
  ::KillTimer(hwnd_, kTypingTimer);
  apply(view);
  return hwnd_;
}

LRESULT CALLBACK Window::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE is the first message that carries the creation parameter. Any earlier message
  // finds no user data and goes to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<Window*>(create->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* window = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!window) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return window->handle(message, wparam, lparam);
}

LRESULT Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam), code = HIWORD(wparam);
      // Each change restarts the same timer, so the folder is judged 300 ms after the last key.
      if (id == kSetupFolder && code == EN_CHANGE) {
        ::SetTimer(hwnd_, kTypingTimer, kTypingPauseMs, nullptr);
      } else if (id == kSetupBrowse && code == BN_CLICKED) {
        pick_folder();
      } else if (id == kSetupChoice && code == CBN_SELCHANGE) {
        const LRESULT index = ::SendMessageW(item(kSetupChoice), CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL gives -1 when nothing is selected, which this check skips.
        if (index >= 0 && static_cast<std::size_t>(index) < choices_.size()) set_folder_now(choices_[index]);
      } else if (id == kSetupInstall) {
        // Enter reaches here too; it installs only what the enabled button would.
        if (::IsWindowEnabled(item(kSetupInstall)))
          guarded([&] { events_.install(checked(kSetupDesktopBox), checked(kSetupProgramsBox)); });
      } else if (id == kSetupRecover && code == BN_CLICKED) {
        guarded([&] { events_.recover(); });
      } else if (id == kSetupCancel) {
        request_close();
      }
      return 0;
    }
    case WM_TIMER:
      if (wparam == kTypingTimer) folder_now();
      return 0;
    // Applies the newest pending view; a second message for a view already applied finds nothing
    // to do.
    case kShowView: {
      std::optional<SetupView> view;
      {
        std::lock_guard lock(mutex_);
        view.swap(pending_);
      }
      if (view) apply(*view);
      return 0;
    }
    case kRunTasks: {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        // Tasks are swapped out so they run without the lock held, which lets a task post further
        // tasks.
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) guarded(task);
      return 0;
    }
    case kCloseNow:
      ::DestroyWindow(hwnd_);
      return 0;
    case WM_CLOSE:
      request_close();
      return 0;
    case WM_DPICHANGED: {
      // The new DPI is in the high word of wparam, and the system's suggested rectangle is used as
      // given before the controls are laid out again.
      dpi_ = HIWORD(wparam);
      make_fonts();
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd_, message, wparam, lparam);
  }
}

}  // namespace

void run_setup_window(const SetupTexts& texts, const SetupView& view, const std::string& folder,
                      const SetupEvents& events, const std::function<void(SetupWindowPort&)>& started) {
  // The folder picker and the shell's link objects want a single-threaded apartment here.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The progress bar class must be registered before create makes the controls.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Window::procedure;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = SETUP_WINDOW_CLASS;
  // Registration fails while a class of this name is still registered in this process.
  if (!::RegisterClassExW(&wc)) win32::throw_last("RegisterClassExW", {});
  Window window(texts, events);
  try {
    HWND hwnd = window.create(view, folder);
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(hwnd);
    // started receives the port only once the window exists, so anything it starts can already
    // post to the window.
    started(window);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // IsDialogMessageW gives the window dialog keyboard handling, such as Tab between the
      // WS_TABSTOP controls in kPlaces order.
      if (::IsDialogMessageW(hwnd, &msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  } catch (...) {
    ::UnregisterClassW(SETUP_WINDOW_CLASS, instance);
    // COM is released only when this call initialised it; an apartment already set up another way
    // returns a failure code and is left alone.
    if (SUCCEEDED(com)) ::CoUninitialize();
    throw;
  }
  ::UnregisterClassW(SETUP_WINDOW_CLASS, instance);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

bool raise_setup_window() {
  // Finds a setup window by its class, in this process or any other, and brings it forward.
  HWND window = ::FindWindowW(SETUP_WINDOW_CLASS, nullptr);
  if (!window) return false;
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

}  // namespace kivo::platform
