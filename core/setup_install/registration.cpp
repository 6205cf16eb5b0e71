/*
 * Passes the version read from the directory's receipt to the installation store's registration,
 * so the uninstall entry names the version that receipt records.
 */
#include "core/setup_install/registration.h"

#include "common/json.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"

namespace kivo::setup_install {

void register_managed(const std::filesystem::path& directory) {
  Json receipt = installation_store::read_receipt(directory);
  installation_store::register_installation(directory, member_string(receipt, "version"));
}

}  // namespace kivo::setup_install
