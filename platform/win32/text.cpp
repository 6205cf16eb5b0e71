/*
 * Converts the bytes a console program wrote in the OEM code page into UTF-8. The first
 * MultiByteToWideChar call only measures, the second fills a buffer of that size, and the wide
 * text is then narrowed.
 */
#include "platform/text.h"

#include "platform/win32/win_error.h"

namespace kivo::platform {

unsigned oem_code_page() { return ::GetOEMCP(); }

std::string decode_console_output(std::string_view bytes) {
  if (bytes.empty()) return {};
  UINT page = ::GetOEMCP();
  int n = ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  // Either call failing throws an OsError that names the code page and carries an empty path.
  if (n <= 0) win32::throw_last("MultiByteToWideChar(cp" + std::to_string(page) + ")", {});
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  if (n <= 0) win32::throw_last("MultiByteToWideChar(cp" + std::to_string(page) + ")", {});
  text.resize(static_cast<std::size_t>(n));
  return win32::narrow(text);
}

}  // namespace kivo::platform
