/*
 * Shows the platform's dialogs on a POSIX terminal. show_message writes the dialog text to
 * standard error. ask_question first tries the test hook: it appends the question to the log file
 * named in the environment and takes its answer from another variable. Without the hook it answers
 * Cancel when standard input is not a terminal; otherwise it prompts on standard error and maps
 * one trimmed input line to Yes, No or Cancel.
 */
#include "platform/ui.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo::platform {

namespace {

#ifndef KIVO_NO_TEST_HOOKS
// Appends to the test hook's log; false when no log is named or it cannot be written.
bool append_to_log(const std::string& bytes) {
  // An unset or empty variable turns the hook off, and ask_question then falls through to the
  // terminal.
  const char* log = std::getenv(DIALOG_LOG_VARIABLE);
  if (log == nullptr || *log == '\0') return false;
  std::FILE* file = std::fopen(log, "ab");
  if (file == nullptr) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return true;
}
#endif

std::string trimmed(const std::string& text) {
  // Strips spaces, tabs, CR and LF from both ends, so " y\r" becomes "y"; text made only of these
  // gives "".
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

void show_message(const std::string& title, const std::string& text, DialogIcon icon) {
  std::string shown = dialog_text(title, text, icon);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

Answer ask_question(const std::string& title, const std::string& text) {
#ifndef KIVO_NO_TEST_HOOKS
  // The hook answers only when the append succeeded; an unset answer variable counts as "", which
  // test_answer maps to Cancel.
  if (append_to_log(question_text(title, text))) {
    const char* answer = std::getenv(DIALOG_ANSWER_VARIABLE);
    return test_answer(answer == nullptr ? "" : answer);
  }
#endif
  // Nobody to ask: the safe answer changes nothing.
  if (!::isatty(STDIN_FILENO)) return Answer::kCancel;
  std::string prompt = question_text(title, text) + "[y] 是 / [n] 否 / 其它 取消: ";
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  // Reads up to the newline or end of input without keeping the newline; end of input with nothing
  // typed gives "", which is Cancel.
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line.push_back(static_cast<char>(c));
  line = trimmed(line);
  // Matching is exact after trimming, so "Yes" or "YES" is Cancel.
  if (line == "y" || line == "Y" || line == "yes" || line == "是") return Answer::kYes;
  if (line == "n" || line == "N" || line == "no" || line == "否") return Answer::kNo;
  return Answer::kCancel;
}

}  // namespace kivo::platform
