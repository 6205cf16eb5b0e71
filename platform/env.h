// Environment variables and per-user folders of the platform layer (UTF-8 in and out).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> get_environment(const std::string& name);
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// The user's temporary directory.
std::filesystem::path temp_directory();

}  // namespace kivo::platform
