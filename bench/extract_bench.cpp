// Release extraction on the synthetic program tree, zipped with deflate: extract_release next to
// Python's zipfile and hashlib doing the same extraction and hashing, in the same run, each in a
// process of its own so that its peak memory is its own. Runs alternate between the two.
//
// usage: extract_bench [--dir DIR] [--runs N]
// Targets: median time at most 0.8 of Python's; peak memory under 32 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/synthetic_tree.h"
#include "common/json.h"
#include "core/update_install/release.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tools/kivo/release_pack.h"

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
using kivo::Json;
using Clock = std::chrono::steady_clock;

// The version goes into the archive and descriptor names, so a later invocation finds and reuses
// the same pair.
const std::string kVersion = "9.9.9";

// Picks the upper middle for an even count: four sorted values give index 2. The vectors here are
// never empty because runs is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads VmHWM, this process's peak resident set in kB, from the Linux status file. stol skips the
// padding and stops at the unit, and 0 comes back when the line is absent.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One extraction in this process; prints the same JSON line as the Python script.
int extract_once(const fs::path& archive, const fs::path& descriptor, const fs::path& stage) {
  Json release = kivo::parse_json(read_text(descriptor));
  // Only extract_release is timed, but the peak covers everything the child did, including parsing
  // the descriptor.
  auto start = Clock::now();
  Json manifest = kivo::update_install::extract_release(archive, release, stage);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Json line;
  line["seconds"] = seconds;
  line["peak_kb"] = peak_kb();
  line["files"] = manifest.size();
  // run_child parses stdout as one JSON document, so this line must be all the child prints there.
  std::printf("%s\n", kivo::dump_line(line).c_str());
  return 0;
}

// Any nonzero exit, or passing the 600-second limit, prints the child's stderr and ends the whole
// benchmark with status 1.
Json run_child(pf::SpawnOptions options) {
  options.stdout_mode = pf::Stdio::kPipe;
  options.stderr_mode = pf::Stdio::kPipe;
  pf::RunResult result = pf::run_capture(options, 600);
  if (result.exit_code != 0 || result.timed_out) {
    std::fprintf(stderr, "%s failed (%d): %s\n", options.program.c_str(), result.exit_code, result.err.c_str());
    std::exit(1);
  }
  return kivo::parse_json(result.out);
}

}  // namespace

int main(int argc, char** argv) {
  // In child mode the benchmark spawns its own executable with these four arguments, so each
  // native extraction runs in a fresh process whose peak memory is its own.
  if (argc == 5 && !std::strcmp(argv[1], "--extract-once")) return extract_once(argv[2], argv[3], argv[4]);
  fs::path dir = fs::temp_directory_path() / "kivo-bench";
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: extract_bench [--dir DIR] [--runs N]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  const fs::path program = dir / "program";
  std::uint64_t tree_bytes = kivo::bench::ensure_synthetic_tree(program);
  const fs::path archive = dir / ("extract-release-" + kVersion + ".zip");
  const fs::path descriptor = dir / ("extract-release-" + kVersion + ".json");
  // The descriptor is written only after packing succeeds, so its presence marks a complete
  // archive from an earlier invocation and packing is skipped.
  if (!fs::exists(descriptor)) {
    auto start = Clock::now();
    // The synthetic tree lacks the small files every release carries.
    Json release = kivo::tools::pack_release_folder(program, kVersion, archive,
                                                    {{"_internal/kivo-updater.exe", "updater"},
                                                     {"_internal/cloud-probe-profile.json", "{}"},
                                                     {"_internal/assets/release-public.hex", "00"}});
    std::ofstream(descriptor, std::ios::binary) << kivo::dump_line(release);
    std::printf("packed %s in %.1f s\n", archive.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("tree %.1f MiB, archive %.1f MiB, %d runs each\n", static_cast<double>(tree_bytes) / (1 << 20),
              static_cast<double>(fs::file_size(archive)) / (1 << 20), runs);
  // The contents are discarded: reading only pulls the archive into the page cache, so neither
  // side pays for the first cold read.
  read_text(archive);  // warm the page cache for both

  std::vector<double> ours, python, ours_kb, python_kb;
  const fs::path scratch = dir / "extract-stage";
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Run 0 gives native then Python. Run 1 gives Python then native, since (k == 0) == false
      // holds only for k = 1.
      bool native = (k == 0) == (r % 2 == 0);  // alternate who goes first
      // Each extraction starts from an empty stage, so neither side finds files left by the other.
      fs::remove_all(scratch);
      fs::create_directories(scratch / "new");
      pf::SpawnOptions options;
      if (native) {
        options.program = pf::current_executable();
        options.arguments = {"--extract-once", archive.string(), descriptor.string(), (scratch / "new").string()};
      } else {
        options.program = KIVO_PYTHON;
        options.arguments = {KIVO_EXTRACT_BENCH_PY, archive.string(), descriptor.string(), (scratch / "new").string()};
      }
      Json result = run_child(options);
      (native ? ours : python).push_back(result["seconds"].get<double>());
      (native ? ours_kb : python_kb).push_back(result["peak_kb"].get<double>());
      std::printf("run %d %-16s %.3f s  peak %.1f MiB  %lld files\n", r + 1, native ? "extract_release" : "python",
                  result["seconds"].get<double>(), result["peak_kb"].get<double>() / 1024,
                  static_cast<long long>(result["files"].get<std::int64_t>()));
      std::fflush(stdout);
    }
  }
  fs::remove_all(scratch);
  double ratio = median(ours) / median(python);
  // The native peak is the worst run but Python's is only the median, so the memory target is
  // judged against the native side alone.
  double peak_mb = *std::max_element(ours_kb.begin(), ours_kb.end()) / 1024;
  std::printf("\nmedian extract_release %.3f s, python %.3f s, ratio %.2f (target <= 0.80)\n", median(ours),
              median(python), ratio);
  std::printf("peak memory extract_release %.1f MiB (max of runs; target < 32), python %.1f MiB (median)\n", peak_mb,
              median(python_kb) / 1024);
  // Exit status 0 needs both targets met. For example, a ratio of 0.75 with a 40 MiB peak still
  // prints the miss and returns 1.
  bool ok = ratio <= 0.8 && peak_mb < 32;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
