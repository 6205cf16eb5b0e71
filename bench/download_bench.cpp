// The download of a large release from the local HTTP server into a download cache, next to
// `curl` fetching the same file from the same server in the same run, and the download's peak
// memory. The download runs in a child process so that its peak resident set is its own; it
// includes what makes the copy usable (the digest while bytes arrive, forcing the copy to the disk
// and the verification that records it), which curl does not do.
//
// usage: download_bench [--dir DIR] [--mib N] [--runs N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Downloads in a child; returns its seconds and fills its maximum resident set in KiB.
double download_in_child(const std::string& url, const kivo::Json& descriptor, const fs::path& cache, long& max_rss_kib) {
  fs::remove_all(cache);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    try {
      auto start = Clock::now();
      kivo::release_feed::download_release(url, descriptor, cache);
      text = std::to_string(seconds_since(start));
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  max_rss_kib = usage.ru_maxrss;
  if (text.rfind("error: ", 0) == 0 || text.empty()) throw std::runtime_error("download failed: " + text);
  return std::stod(text);
}

double curl_seconds(const std::string& url, const fs::path& out) {
  fs::remove(out);
  const std::string command = "curl -s -f -o '" + out.string() + "' '" + url + "'";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  return seconds_since(start);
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
    std::vector<double> ours, theirs, rss;
    for (int run = 1; run <= runs; ++run) {
      const double curl = curl_seconds(url, dir / "curl.out");
      long max_rss = 0;
      const double seconds = download_in_child(url, descriptor, dir / "cache", max_rss);
      ours.push_back(static_cast<double>(bytes) / seconds);
      theirs.push_back(static_cast<double>(bytes) / curl);
      rss.push_back(static_cast<double>(max_rss) / 1024);
      std::printf("run %d: download %.0f MiB/s (%.2f s), curl %.0f MiB/s (%.2f s), peak RSS %.1f MiB\n", run,
                  ours.back() / 1048576, seconds, theirs.back() / 1048576, curl, rss.back());
    }
    fs::remove(dir / "curl.out");
    fs::remove_all(dir / "cache");
    const double ratio = median(ours) / median(theirs);
    const double peak = *std::max_element(rss.begin(), rss.end());
    std::printf("median: download %.0f MiB/s, curl %.0f MiB/s, %.0f %% of curl (goal >= 90 %%); peak RSS %.1f MiB (goal < 32 MiB)\n",
                median(ours) / 1048576, median(theirs) / 1048576, ratio * 100, peak);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
}
