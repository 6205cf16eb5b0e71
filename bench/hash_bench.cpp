// Throughput of the file digest and of the tree fingerprint on a warm synthetic program tree,
// next to OpenSSL's single-core SHA-256 rate measured in the same run.
//
// usage: hash_bench [--dir DIR] [--runs N]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/synthetic_tree.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Picks the upper middle for an even count. Runs is at least 1, so the vectors are never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// OpenSSL's own rate on an in-memory buffer: the ceiling for any file hashing on one core.
double openssl_rate(std::size_t bytes) {
  // Hashes a constant 1 MiB buffer over and over, so only the digest's speed is measured. The loop
  // feeds whole buffers, hashing the byte count rounded up to a multiple of 1 MiB.
  std::vector<unsigned char> buffer(1 << 20, 0x5a);
  unsigned char out[32];
  unsigned int len;
  auto start = Clock::now();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t done = 0; done < bytes; done += buffer.size()) EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return static_cast<double>(bytes) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "kivo-bench" / "program";
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    // The tree always lives in a program subfolder of the given directory.
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = fs::path(argv[++i]) / "program";
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: hash_bench [--dir DIR] [--runs N]\n");
      return 2;
    }
  }
  fs::create_directories(dir.parent_path());
  std::uint64_t total = kivo::bench::ensure_synthetic_tree(dir);
  // Warming first lets every measurement below read the tree from the page cache rather than the
  // disk.
  kivo::bench::warm_tree(dir);
  std::vector<fs::path> files;
  // The file list is built once, outside the timed sections, so walking the directories is not
  // counted against the two digest rates.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::printf("tree: %s, %zu files, %.1f MB\n", dir.c_str(), files.size(), static_cast<double>(total) / 1e6);

  std::vector<double> openssl, digest, parallel, fingerprint;
  for (int r = 0; r < runs; ++r) {
    // Measured on every run over as many bytes as the tree holds, so each percentage compares like
    // amounts.
    openssl.push_back(openssl_rate(static_cast<std::size_t>(total)));
    auto start = Clock::now();
    // Hashes one file after another on this thread; the digests are discarded.
    for (const auto& file : files) kivo::update_install::sha256(file);
    digest.push_back(static_cast<double>(total) / seconds_since(start));
    start = Clock::now();
    kivo::update_install::sha256_files(files);
    parallel.push_back(static_cast<double>(total) / seconds_since(start));
    start = Clock::now();
    auto value = kivo::update_recovery::tree_hash(dir);
    fingerprint.push_back(static_cast<double>(total) / seconds_since(start));
    // A tree_hash result that tests false ends the benchmark with status 1 before the summary.
    if (!value) return 1;
  }
  // Every percentage is against this median OpenSSL rate. These rates use MB of 10^6 bytes.
  double base = median(openssl);
  std::printf("openssl sha256 (memory, 1 core): %8.1f MB/s\n", base / 1e6);
  std::printf("sha256 over every file:          %8.1f MB/s  (%.1f%% of openssl)\n", median(digest) / 1e6,
              100 * median(digest) / base);
  std::printf("sha256_files (every core):       %8.1f MB/s  (%.1f%% of openssl)\n", median(parallel) / 1e6,
              100 * median(parallel) / base);
  std::printf("tree_hash of the tree:           %8.1f MB/s  (%.1f%% of openssl)\n", median(fingerprint) / 1e6,
              100 * median(fingerprint) / base);
  std::printf("medians of %d runs\n", runs);
  return 0;
}
