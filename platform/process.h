// Process identity of the platform layer.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo::platform {

std::uint32_t current_pid();

// Creation time of the process in 100-ns units since 1601-01-01 UTC, or nullopt when no process
// with that id runs (never existed or already exited). On Windows an OpenProcess failure other
// than "no such process" raises OsError whose errnum is the raw Windows code, unmarked.
std::optional<std::uint64_t> process_stamp(std::uint32_t pid);

}  // namespace kivo::platform
