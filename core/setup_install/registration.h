// The uninstall registry entry of a managed installation, refreshed whenever its shortcuts are.
#pragma once

#include <filesystem>

namespace kivo::setup_install {

// Reads the receipt of `directory` and writes the uninstall registry entry with the receipt's
// version. Raises the receipt's and the registry's errors.
void register_managed(const std::filesystem::path& directory);

}  // namespace kivo::setup_install
