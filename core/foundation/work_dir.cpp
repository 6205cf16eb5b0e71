/*
 * Recognises transaction ids and work-directory names, and builds the paths of a work directory
 * and of its files, placing the work directory under the installation's parent.
 */
#include "core/foundation/work_dir.h"

#include "platform/fs.h"

namespace kivo::update_install {

bool is_transaction_id(std::string_view text) {
  // Uppercase hex is refused, so each id has exactly one spelling.
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_work_dir_name(std::string_view name) {
  return name.size() > WORK_PREFIX.size() && name.substr(0, WORK_PREFIX.size()) == WORK_PREFIX &&
         is_transaction_id(name.substr(WORK_PREFIX.size()));
}

fs::path work_dir_for(const fs::path& installation, std::string_view id) {
  return installation.parent_path() / platform::path_from_text(std::string(WORK_PREFIX) + std::string(id));
}

fs::path work_file(const fs::path& work_dir, std::string_view name) {
  return work_dir / platform::path_from_text(std::string(name));
}

}  // namespace kivo::update_install
