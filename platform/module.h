// The files that running code comes from: the executable and the module (executable or shared
// library) that holds a given piece of code.
#pragma once

#include <filesystem>

namespace kivo::platform {

// Absolute path, links resolved, of the executable or shared library whose code or data lies at
// `address` (GetModuleHandleExW with the address on Windows; the dynamic loader's map elsewhere).
// Raises OsError when no module holds the address or its file cannot be resolved.
std::filesystem::path module_of_address(const void* address);

// Absolute path, links resolved, of the running process's executable.
std::filesystem::path resolved_executable();

}  // namespace kivo::platform
