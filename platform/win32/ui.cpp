#include "platform/ui.h"

#include "platform/win32/win_error.h"

namespace kivo::platform {

namespace {

#ifndef KIVO_NO_TEST_HOOKS
std::wstring variable(const char* utf8_name) {
  const std::wstring name = win32::wide(utf8_name);
  DWORD needed = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name.c_str(), value.data(), needed);
  value.resize(n < needed ? n : 0);
  return value;
}

std::wstring dialog_log() { return variable(DIALOG_LOG_VARIABLE); }

void append_to(const std::wstring& log, const std::string& bytes) {
  win32::Handle file(::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) win32::throw_last("CreateFileW", std::filesystem::path(log));
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    win32::throw_last("WriteFile", std::filesystem::path(log));
}
#endif

}  // namespace

void show_message(const std::string& title, const std::string& text, DialogIcon icon) {
#ifndef KIVO_NO_TEST_HOOKS
  std::wstring log = dialog_log();
  if (!log.empty()) return append_to(log, dialog_text(title, text, icon));
#endif
  std::wstring wide_text = win32::wide(text), wide_title = win32::wide(title);
  // The answer is not used, and a dialog that cannot be shown (no interactive desktop) must not
  // change the outcome that the exit code reports.
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | static_cast<UINT>(icon));
}

Answer ask_question(const std::string& title, const std::string& text) {
#ifndef KIVO_NO_TEST_HOOKS
  std::wstring log = dialog_log();
  if (!log.empty()) {
    append_to(log, question_text(title, text));
    return test_answer(win32::narrow(variable(DIALOG_ANSWER_VARIABLE)));
  }
#endif
  std::wstring wide_text = win32::wide(text), wide_title = win32::wide(title);
  // MB_YESNOCANCEL | MB_ICONQUESTION. A box that cannot be shown answers 0, which, like closing
  // the box, is Cancel: nothing is changed.
  int answer = ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer == IDYES) return Answer::kYes;
  if (answer == IDNO) return Answer::kNo;
  return Answer::kCancel;
}

}  // namespace kivo::platform
