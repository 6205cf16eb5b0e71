#include "platform/text.h"

#include "common/text.h"

namespace kivo::platform {

unsigned oem_code_page() { return 0; }

std::string decode_console_output(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  // Keep every valid sequence; each byte that starts no valid sequence becomes U+FFFD.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= bytes.size() && valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace kivo::platform
