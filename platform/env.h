// Environment variables and per-user folders of the platform layer (UTF-8 in and out).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> get_environment(const std::string& name);
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// The user's temporary directory.
std::filesystem::path temp_directory();

// Windows only: the arguments after the program name, from the UTF-16 arguments of wmain, as
// UTF-8. Raises when one is not valid UTF-16.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);

}  // namespace kivo::platform
