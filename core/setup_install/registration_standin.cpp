// STAND-IN until the receipt and registry layer lands in installation_store: checks only that
// the receipt is a JSON object with a textual version and writes no registry entry.
// Replace with read_receipt + register_installation.
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/setup_install/registration.h"

namespace kivo::setup_install {

void register_managed(const std::filesystem::path& directory) {
  Json receipt = parse_json(update_install::read_bytes(directory / update_install::RECEIPT_NAME));
  (void)member_string(receipt, "version");
}

}  // namespace kivo::setup_install
