/*
 * Builds and reuses a deterministic benchmark tree on disk, and provides helpers that fill the
 * page cache or write incompressible files. One mt19937_64 seeded from the shape is consumed first
 * by file_sizes and then by every write_content call in index order, so the same shape always
 * gives the same bytes. A stamp file beside the root records the shape once the tree is complete,
 * and it lets a later call skip the rebuild.
 */
#include "bench/synthetic_tree.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::bench {
namespace fs = std::filesystem;
namespace {

// Relative weights of the size classes: small modules, libraries, large binaries.
std::vector<std::uint64_t> file_sizes(const TreeShape& shape, std::mt19937_64& rng) {
  std::vector<std::uint64_t> sizes;
  double weight_sum = 0;
  std::vector<double> weights;
  for (int i = 0; i < shape.files; ++i) {
    double w;
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    // The multiple-of-40 test comes first, so 4000 files give 100 large files, 900 libraries (the
    // other multiples of 4) and 3000 small ones.
    if (i % 40 == 0) w = 400 + 1600 * r;    // about 2.5% large
    else if (i % 4 == 0) w = 20 + 180 * r;  // about a quarter libraries
    else w = 1 + 15 * r;                    // the rest small modules
    weights.push_back(w);
    weight_sum += w;
  }
  // Each size is its weight's share of total_bytes, truncated, so the sum can fall short by up to
  // one byte per file: weights 1 and 3 with 10 bytes give 2 and 7, totalling 9.
  for (double w : weights) sizes.push_back(static_cast<std::uint64_t>(w / weight_sum * static_cast<double>(shape.total_bytes)));
  return sizes;
}

std::string relative_path(int index) {
  // Index 0 is always the executable; other indexes spread over 97 packages and 5 subfolders, and
  // the index in the file name keeps each path unique, e.g. 200 gives pkg6/mod2/file200.pyc.
  if (index == 0) return "栗栗助手.exe";
  int package = index % 97;
  int sub = (index / 97) % 5;
  return "_internal/lib/pkg" + std::to_string(package) + "/mod" + std::to_string(sub) + "/file" +
         std::to_string(index) + (index % 3 == 0 ? ".pyd" : ".pyc");
}

void write_content(const fs::path& path, std::uint64_t size, bool compressible, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 16);
  static const std::string words[] = {"import ", "def ", "return ", "self.", "kivo ", "update ", "(x, y)", "\n    "};
  // Writes in 64 KiB blocks; the last block holds only the remaining bytes.
  while (size > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    if (compressible) {
      std::size_t k = 0;
      while (k < n) {
        const std::string& w = words[rng() % 8];
        for (char c : w) {
          // A word can be cut off at a block end, and the next block starts with a fresh word.
          if (k >= n) break;
          block[k++] = c;
        }
      }
    } else {
      for (std::size_t k = 0; k < n; k += 8) {
        std::uint64_t r = rng();
        // One 64-bit draw fills 8 bytes, low byte first; a final short block takes only the bytes
        // it needs.
        for (std::size_t b = 0; b < 8 && k + b < n; ++b) block[k + b] = static_cast<char>(r >> (8 * b));
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace

std::uint64_t ensure_synthetic_tree(const fs::path& root, const TreeShape& shape) {
  std::mt19937_64 rng(shape.seed);
  auto sizes = file_sizes(shape, rng);
  // The stamp is a sibling file, not inside root, so remove_all(root) leaves it alone.
  fs::path stamp = root.parent_path() / (root.filename().string() + ".complete");
  std::string key = std::to_string(shape.total_bytes) + "/" + std::to_string(shape.files) + "/" + std::to_string(shape.seed);
  std::uint64_t total = 0;
  // Sizes are drawn before the stamp check, both to return the total on a reuse and to keep the
  // rng at the same position.
  for (auto s : sizes) total += s;
  {
    std::ifstream in(stamp);
    std::string existing;
    if (in && std::getline(in, existing) && existing == key && fs::exists(root)) return total;
  }
  fs::remove_all(root);
  for (int i = 0; i < shape.files; ++i)
    write_content(root / fs::u8path(relative_path(i)), sizes[static_cast<std::size_t>(i)], i % 2 == 0, rng);
  fs::create_directories(root / "_internal");
  // The stamp is written last, so an interrupted build leaves no matching key and is rebuilt from
  // scratch.
  std::ofstream(stamp) << key << "\n";
  return total;
}

std::uint64_t warm_tree(const fs::path& root) {
  std::uint64_t bytes = 0;
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // A final partial read fails but still has gcount() above zero, so its bytes count before the
    // loop ends.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      bytes += static_cast<std::uint64_t>(in.gcount());
  }
  return bytes;
}

void write_incompressible_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  // The seed is mixed and offset by 1, so seed 0 starts from state 1 rather than 0, on which the
  // xorshift steps would stay 0 forever.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    // Blocks are 1 MiB; only the remaining bytes of the last one are written.
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // The stream's state includes earlier write failures, so any failed write surfaces here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kivo::bench
