/*
 * Charges SHA-256 hashing to one byte limit and one deadline. check() tests a prospective charge
 * without recording it, and reserve() checks a size and then records it. hash() checks the file's
 * whole size first, then tests the clock before every chunk and charges each chunk as it is read.
 * Every breach throws BudgetExceeded, which stops the caller mid-file.
 */
#include "core/release_cache/hash_budget.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "common/errors.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::release_cache::detail {

namespace {

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static const char* digits = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  return text;
}

[[noreturn]] void exhausted() { throw BudgetExceeded("verification budget exhausted"); }

}  // namespace

HashBudget::HashBudget(std::uint64_t max_bytes, double max_seconds, ClockFn clock)
    : limit(max_bytes), clock_(clock ? std::move(clock) : ClockFn(monotonic_seconds)) {
  started = clock_();
  deadline = started + max_seconds;
}

void HashBudget::check(std::int64_t additional) const {
  if (additional < 0) exhausted();
  // Compared against what remains so the sum cannot wrap: with limit 100 and bytes 90, additional
  // 11 fails since 11 > 10.
  if (bytes > limit || static_cast<std::uint64_t>(additional) > limit - bytes) exhausted();
  if (clock_() >= deadline) exhausted();
}

void HashBudget::reserve(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) exhausted();
  check(static_cast<std::int64_t>(size));
  bytes += size;
}

std::string HashBudget::hash(const fs::path& path) {
  platform::File file = platform::File::open(path, platform::File::Mode::kRead);
  std::uint64_t size = file.size();
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) exhausted();
  // Only tested here, not charged; the bytes are charged chunk by chunk as they are read.
  check(static_cast<std::int64_t>(size));
  platform::Sha256 sha;
  std::unique_ptr<char[]> buffer(new char[HASH_CHUNK]);
  for (;;) {
    check();
    // One byte past what remains, so a file that has grown fails the chunk check below.
    std::uint64_t remaining = limit > bytes ? limit - bytes : 0;
    // With 10 bytes left the read asks for 11, so an eleventh byte makes check(11) fail.
    std::size_t want = static_cast<std::size_t>(remaining >= HASH_CHUNK ? HASH_CHUNK : remaining + 1);
    std::size_t got = file.read(buffer.get(), want);
    if (got == 0) break;
    check(static_cast<std::int64_t>(got));
    bytes += got;
    sha.update(buffer.get(), got);
  }
  return hex(sha.finish());
}

}  // namespace kivo::release_cache::detail
