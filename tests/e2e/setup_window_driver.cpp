// Drives the setup program's window as a person would, by its controls, from outside its process:
//   setup_window_driver PID COMMAND...   runs the commands in order on the window of process PID
//                                        (0: the setup window of any process)
//     ready SECONDS   wait until the window is shown and not working (its progress hidden)
//     folder TEXT     type TEXT as the folder and wait until the window has judged it
//     state           print what the window shows, as one JSON line
//     click ID        press the control ID (a button or a box) and wait until it has acted
//     key return|escape|tab   press the key in the focused control
// Exits 0 when every command succeeded, 1 with a message otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/env.h"
#include "platform/setup_ui.h"

namespace {

namespace pf = kivo::platform;

std::wstring wide(const std::string& utf8) {
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), static_cast<int>(out.size()));
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

HWND find_window(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        wchar_t name[64] = {};
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if ((s->pid == 0 || owner == s->pid) && ::GetClassNameW(window, name, 64) > 0 && std::wstring(name) == pf::SETUP_WINDOW_CLASS) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Polls `ready` every 20 ms for at most `seconds`.
template <class F>
bool within(double seconds, F&& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string text_of(HWND control) {
  wchar_t text[2048] = {};
  ::SendMessageW(control, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text));
  return narrow(text);
}

bool usable(HWND control) { return ::IsWindowVisible(control) && ::IsWindowEnabled(control); }

int fail(const std::string& message) {
  std::fprintf(stderr, "setup_window_driver: %s\n", message.c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = pf::utf8_arguments(argc, argv);
  if (args.size() < 2) return fail("usage: setup_window_driver PID COMMAND...");
  const DWORD pid = static_cast<DWORD>(std::stoul(args[0]));
  HWND window = nullptr;
  auto item = [&](int id) { return ::GetDlgItem(window, id); };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& command = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (command == "ready") {
      const double seconds = std::stod(next());
      if (!within(seconds, [&] {
            window = find_window(pid);
            return window && ::IsWindowVisible(window) && !::IsWindowVisible(item(pf::kSetupProgress));
          }))
        return fail("the window did not become ready");
      continue;
    }
    if (!window) window = find_window(pid);
    if (!window) return fail("no setup window of process " + args[0]);
    if (command == "folder") {
      HWND folder = item(pf::kSetupFolder);
      ::SendMessageW(folder, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide(next()).c_str()));
      ::SendMessageW(folder, EM_SETMODIFY, TRUE, 0);
      if (!within(30, [&] { return ::SendMessageW(folder, EM_GETMODIFY, 0, 0) == FALSE; }))
        return fail("the folder was not judged");
    } else if (command == "state") {
      auto box = [&](int id) {
        return kivo::Json{{"offered", usable(item(id))},
                          {"checked", ::SendMessageW(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED}};
      };
      const kivo::Json state{
          {"heading", text_of(item(pf::kSetupHeading))},
          {"folder", text_of(item(pf::kSetupFolder))},
          {"status", text_of(item(pf::kSetupStatus))},
          {"choices", ::IsWindowVisible(item(pf::kSetupChoice)) ? ::SendMessageW(item(pf::kSetupChoice), CB_GETCOUNT, 0, 0) : 0},
          {"desktop", text_of(item(pf::kSetupDesktopText))},
          {"programs", text_of(item(pf::kSetupProgramsText))},
          {"desktop_box", box(pf::kSetupDesktopBox)},
          {"programs_box", box(pf::kSetupProgramsBox)},
          {"recover_notice", ::IsWindowVisible(item(pf::kSetupRecoverNotice)) ? text_of(item(pf::kSetupRecoverNotice)) : ""},
          {"recover", usable(item(pf::kSetupRecover))},
          {"install", usable(item(pf::kSetupInstall))},
          {"busy", ::IsWindowVisible(item(pf::kSetupProgress)) != FALSE},
      };
      const std::string line = kivo::dump_line(state) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (command == "click") {
      HWND control = item(std::stoi(next()));
      if (!usable(control)) return fail("control " + args[i] + " cannot be pressed");
      ::SendMessageW(control, BM_CLICK, 0, 0);
    } else if (command == "key") {
      const std::string key = next();
      const WPARAM code = key == "return" ? VK_RETURN : key == "escape" ? VK_ESCAPE : VK_TAB;
      // To the control that has the focus, through the window's own message loop.
      GUITHREADINFO gui{};
      gui.cbSize = sizeof gui;
      ::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui);
      HWND target = gui.hwndFocus ? gui.hwndFocus : window;
      ::PostMessageW(target, WM_KEYDOWN, code, 1);
      ::PostMessageW(target, WM_KEYUP, code, 0xC0000001);
    } else {
      return fail("unknown command " + command);
    }
  }
  return 0;
}
