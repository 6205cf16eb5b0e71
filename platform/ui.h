// Message boxes of the platform layer.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::platform {

// The icon of a message box; the values are the Windows flags.
enum class DialogIcon : std::uint32_t { kInformation = 0x40, kWarning = 0x30 };

// Shows `text` under `title` with one OK button and returns once it has been dismissed. On
// Windows a MessageBoxW with no owner window; raises OsError when the box cannot be shown.
// Elsewhere the dialog is written to standard error as dialog_text() gives it.
//
// For tests of the real executables on Windows, where a box would wait for a click: when the
// environment variable KIVO_TEST_DIALOG_LOG names a file, the dialog_text() of the dialog is
// appended to that file instead of showing a box.
void show_message(const std::string& title, const std::string& text, DialogIcon icon);

// The dialog as one text: "<title> [information|warning]\n<text>\n".
inline std::string dialog_text(const std::string& title, const std::string& text, DialogIcon icon) {
  return title + (icon == DialogIcon::kWarning ? " [warning]\n" : " [information]\n") + text + "\n";
}

// The sources that read the test hooks are compiled without them in a build configured with
// KIVO_TEST_HOOKS=OFF (the release presets); nothing else may use these names.
#ifndef KIVO_NO_TEST_HOOKS
inline constexpr const char* DIALOG_LOG_VARIABLE = "KIVO_TEST_DIALOG_LOG";
#endif

// The answer to a Yes/No/Cancel question; the values are the Windows answers IDYES, IDNO and
// IDCANCEL.
enum class Answer : int { kYes = 6, kNo = 7, kCancel = 2 };

// Asks `text` under `title` with the buttons Yes, No and Cancel and a question icon, and returns
// the answer. On Windows a MessageBoxW with no owner window and the flags MB_YESNOCANCEL |
// MB_ICONQUESTION (35); any answer other than Yes or No (the box closed, no box possible) is
// Cancel. Elsewhere the question is asked on the terminal when standard input is one ("y"/"是"
// for Yes, "n"/"否" for No, anything else Cancel) and is answered Cancel otherwise.
//
// The test hook answers it too: when KIVO_TEST_DIALOG_LOG names a file, question_text() is
// appended to that file and the answer is taken from KIVO_TEST_DIALOG_ANSWER ("yes", "no";
// anything else, or nothing, is Cancel).
Answer ask_question(const std::string& title, const std::string& text);

#ifndef KIVO_NO_TEST_HOOKS
inline constexpr const char* DIALOG_ANSWER_VARIABLE = "KIVO_TEST_DIALOG_ANSWER";
#endif

// The question as one text: "<title> [question]\n<text>\n".
inline std::string question_text(const std::string& title, const std::string& text) {
  return title + " [question]\n" + text + "\n";
}

#ifndef KIVO_NO_TEST_HOOKS
// The answer the test hook gives for the value of KIVO_TEST_DIALOG_ANSWER.
inline Answer test_answer(const std::string& value) {
  if (value == "yes") return Answer::kYes;
  if (value == "no") return Answer::kNo;
  return Answer::kCancel;
}
#endif

}  // namespace kivo::platform
