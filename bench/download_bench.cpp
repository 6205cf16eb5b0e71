// The download of a large release from the local HTTP server into a download cache, next to
// `curl` fetching the same file from the same server in the same run, and the download's peak
// memory. The download runs in a child process so that its peak resident set and processor time
// are its own; it includes what makes the copy usable (the digest while bytes arrive, forcing the
// copy to the disk and the verification that records it, which hashes the copy once more), which
// curl does not do. Each run tells when the last byte had arrived, so that the transfer and what
// follows it can be told apart.
//
// usage: download_bench [--dir DIR] [--mib N] [--runs N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "bench/synthetic_tree.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/release_feed/download.h"
#include "platform/crypto.h"
#include "tests/http_server/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kName = "KivoAssistant-9.9.9-pc-beta.zip";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A file of `bytes` that no compression or deduplication makes cheap, written once and kept.
void ensure_release(const fs::path& file, std::uint64_t bytes) {
  std::error_code ec;
  if (fs::file_size(file, ec) == bytes) return;
  fs::create_directories(file.parent_path());
  kivo::bench::write_incompressible_file(file, bytes, 0);
}

struct Timing {
  double seconds = 0;    // the whole call
  double last_byte = 0;  // until the last byte had arrived; the rest makes the copy durable and records it
  double cpu = 0;        // processor seconds, all threads
  long max_rss_kib = 0;
};

// Downloads in a child process, so that its peak memory and processor time are its own.
Timing download_in_child(const std::string& url, const kivo::Json& descriptor, const fs::path& cache) {
  fs::remove_all(cache);
  const kivo::bench::ChildRun run = kivo::bench::run_in_child([&] {
    kivo::release_feed::DownloadOptions options;
    const auto start = Clock::now();
    double last_byte = 0;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      if (done == total && last_byte == 0) last_byte = seconds_since(start);
      return true;
    };
    kivo::release_feed::download_release(url, descriptor, cache, options);
    const double seconds = seconds_since(start);
    return std::to_string(seconds) + " " + std::to_string(last_byte);
  });
  Timing timing;
  if (std::sscanf(run.output.c_str(), "%lf %lf", &timing.seconds, &timing.last_byte) != 2)
    throw std::runtime_error("download failed: " + run.output);
  timing.cpu = run.cpu_seconds;
  timing.max_rss_kib = run.max_rss_kib;
  return timing;
}

double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns curl's seconds and fills its processor seconds.
double curl_seconds(const std::string& url, const fs::path& out, double& cpu) {
  fs::remove(out);
  const std::string command = "curl -s -f -o '" + out.string() + "' '" + url + "'";
  const double cpu_before = children_cpu();
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  const double seconds = seconds_since(start);
  cpu = children_cpu() - cpu_before;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "kivo-bench" / "download";
  std::uint64_t mib = 300;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = fs::path(argv[++i]) / "download";
    else if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: download_bench [--dir DIR] [--mib N] [--runs N]\n");
      return 2;
    }
  }
  try {
    const std::uint64_t bytes = mib << 20;
    const fs::path served = dir / "served";
    ensure_release(served / kName, bytes);
    const kivo::Json descriptor = {{"filename", kName},
                                   {"version", "9.9.9"},
                                   {"size", bytes},
                                   {"sha256", kivo::update_install::sha256(served / kName)}};
    kivo::test::HttpServer server(served);
    const std::string url = server.url(kName);
    std::vector<double> ours, theirs, rss, after_last_byte, our_cpu, curl_cpu;
    for (int run = 1; run <= runs; ++run) {
      double cpu = 0;
      const double curl = curl_seconds(url, dir / "curl.out", cpu);
      const Timing timing = download_in_child(url, descriptor, dir / "cache");
      ours.push_back(static_cast<double>(bytes) / timing.seconds);
      theirs.push_back(static_cast<double>(bytes) / curl);
      rss.push_back(static_cast<double>(timing.max_rss_kib) / 1024);
      after_last_byte.push_back(timing.seconds - timing.last_byte);
      our_cpu.push_back(timing.cpu);
      curl_cpu.push_back(cpu);
      std::printf("run %d: download %.0f MiB/s (%.2f s, last byte at %.2f s, %.2f s of processor), "
                  "curl %.0f MiB/s (%.2f s, %.2f s of processor), peak RSS %.1f MiB\n",
                  run, ours.back() / 1048576, timing.seconds, timing.last_byte, timing.cpu, theirs.back() / 1048576,
                  curl, cpu, rss.back());
      std::fflush(stdout);
    }
    fs::remove(dir / "curl.out");
    fs::remove_all(dir / "cache");
    const double ratio = median(ours) / median(theirs);
    const double peak = *std::max_element(rss.begin(), rss.end());
    std::printf("median: download %.0f MiB/s, curl %.0f MiB/s, %.0f %% of curl (goal >= 90 %%); peak RSS %.1f MiB (goal < 32 MiB)\n",
                median(ours) / 1048576, median(theirs) / 1048576, ratio * 100, peak);
    std::printf("median after the last byte (forcing the copy to the disk, renaming it, recording it): %.2f s; "
                "processor: download %.2f s, curl %.2f s\n",
                median(after_last_byte), median(our_cpu), median(curl_cpu));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
}
