#include "platform/ui.h"

#include <cstdio>

namespace kivo::platform {

void show_message(const std::string& title, const std::string& text, DialogIcon icon) {
  std::string shown = dialog_text(title, text, icon);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kivo::platform
