// The byte and time budget of one pruning run: every byte hashed in the run is charged here, and
// the clock is tested before every chunk read, so a run never hashes for long or far past its
// limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/clock.h"

namespace kivo::release_cache::detail {

namespace fs = std::filesystem;

// Largest read of a budgeted hash.
inline constexpr std::uint64_t HASH_CHUNK = 262144;

class HashBudget {
 public:
  HashBudget(std::uint64_t max_bytes, double max_seconds, ClockFn clock = monotonic_seconds);

  // Raises BudgetExceeded ("verification budget exhausted") when `additional` is negative, when
  // charging it would pass the limit, or when the deadline has come. Charges nothing.
  void check(std::int64_t additional = 0) const;
  // check() of `size`, then charges it.
  void reserve(std::uint64_t size);
  // 64 lowercase hex digits of the file's SHA-256; the file must fit into what remains, and every
  // byte read is charged. A file that grows meanwhile fails at the chunk that passes the limit.
  std::string hash(const fs::path& path);

  std::uint64_t limit;
  std::uint64_t bytes = 0;
  double started;
  double deadline;

 private:
  ClockFn clock_;
};

}  // namespace kivo::release_cache::detail
