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

// Not read at all in a build configured with KIVO_TEST_HOOKS=OFF (the release preset).
inline constexpr const char* DIALOG_LOG_VARIABLE = "KIVO_TEST_DIALOG_LOG";

}  // namespace kivo::platform
