// Text as the system's console programs write it.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

// The OEM code page in which console programs write redirected output (GetOEMCP); 0 where
// programs write UTF-8.
unsigned oem_code_page();

// Output of a console program as UTF-8: decoded from the OEM code page on Windows; elsewhere
// taken as UTF-8. Bytes that do not decode become U+FFFD.
std::string decode_console_output(std::string_view bytes);

}  // namespace kivo::platform
