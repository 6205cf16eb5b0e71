// A deterministic synthetic program tree shaped like a frozen desktop application: many small
// modules, a few hundred libraries, a handful of large binaries, half of the files compressible.
// Benchmarks of hashing, extraction and whole updates share it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kivo::bench {

struct TreeShape {
  std::uint64_t total_bytes = 300ull << 20;
  int files = 4000;
  std::uint64_t seed = 20261216;
};

// Creates the tree under `root` (the program folder itself: "栗栗助手.exe", "_internal/...")
// unless a complete tree of the same shape is already there. Returns the total bytes written.
std::uint64_t ensure_synthetic_tree(const std::filesystem::path& root, const TreeShape& shape = {});

// Writes `bytes` of pseudo-random data that no compression or deduplication makes cheap to
// `path` (created or truncated); the same `seed` gives the same bytes.
void write_incompressible_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed);

// Reads every file once so that later measurements see a warm page cache.
std::uint64_t warm_tree(const std::filesystem::path& root);

}  // namespace kivo::bench
