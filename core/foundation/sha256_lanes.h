// SHA-256 of many files side by side. Where the processor has 512-bit vector registers, one core
// hashes sixteen files at once, one in each 32-bit lane, which is more than twice the rate of the
// one-stream SHA instructions the system's library uses. A stream is a plain eight-word state, so
// the last few files of a run move to one-stream code instead of keeping sixteen lanes busy for
// one file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/foundation/paths.h"

namespace kivo::update_install::detail {

// True when this processor, and the system's saving of its registers, allow the sixteen-lane hash.
bool lanes_available() noexcept;
// True when the processor has the SHA instructions that sha256_blocks() then uses.
bool sha_instructions_available() noexcept;

inline constexpr std::uint32_t SHA256_INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `blocks` whole 64-byte blocks into `state`: the SHA instructions when present,
// portable code otherwise. The portable form is there for tests to compare the two.
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;

// Takes file numbers from `next` until it reaches `count` and stores each file's digest, or the
// error that reading it raised, in results[i]. Only when lanes_available(). Returns false, having
// taken no file, when it cannot get the memory for its buffers.
bool hash_files_in_lanes(std::atomic<std::size_t>& next, std::size_t count,
                         const std::function<fs::path(std::size_t)>& path_of, std::vector<FileDigest>& results);

}  // namespace kivo::update_install::detail
