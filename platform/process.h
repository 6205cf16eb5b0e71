// Process identity of the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::platform {

std::uint32_t current_pid();

// Hands memory that the process has freed back to the system, where the allocator keeps it for
// reuse (glibc: freed blocks in the middle of a heap, and each thread's arena, stay resident until
// trimmed). A long run calls it after a large structure is gone, so that the peak of the next step
// does not stack on the remains of the last. Costs a walk over the free lists; does nothing where
// the allocator returns memory by itself (Windows).
void release_free_memory() noexcept;

// A value that tells this process from any other that had or will have the same id, read alike
// by every process, or nullopt when no process with that id runs (never existed or already
// exited). Always above 2^53, so it is stored as an exact integer.
// - Windows: the creation time in 100-ns units since 1601-01-01 UTC, as the system keeps it.
// - Linux: kStampMark | 22 bits of the boot id's hash << 40 | the start time in clock ticks since
//   boot (/proc/PID/stat, as is). No wall-clock reading enters it, so a stepped clock does not
//   change it.
// On Windows an OpenProcess failure other than "no such process" raises OsError whose errnum is
// the raw Windows code, unmarked.
std::optional<std::uint64_t> process_stamp(std::uint32_t pid);

inline constexpr int kStampTickBits = 40;
inline constexpr int kStampBootBits = 22;
inline constexpr std::uint64_t kStampTickSpan = 1ULL << kStampTickBits;
inline constexpr std::uint64_t kStampMark = 1ULL << 62;

namespace detail {
// The Linux stamp from a /proc/PID/stat line and the boot id; nullopt for an exited process or a
// line that cannot be read.
std::optional<std::uint64_t> linux_stamp(std::string_view stat_line, std::string_view boot_id);
}  // namespace detail

}  // namespace kivo::platform
