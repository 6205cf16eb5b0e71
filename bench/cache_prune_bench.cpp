// Pruning of a download cache of several large copies: the hashing rate of a pruning run next to
// `openssl dgst -sha256` (one core) on the same files in the same run, and the pruning run's peak
// memory. Every run prunes a fresh cache made of hard links to the same copies, so the copies are
// written once and every run and the OpenSSL runs read them from the page cache alike.
//
// usage: cache_prune_bench [--dir DIR] [--copies N] [--mib SIZE] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "bench/synthetic_tree.h"
#include "common/clock.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/release_cache/pruning.h"
#include "core/update_recovery/durable.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
namespace rc = kivo::release_cache;
namespace upd = kivo::update_install;
using kivo::Json;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_text(const fs::path& path, const std::string& text) {
  kivo::platform::File file = kivo::platform::File::open(path, kivo::platform::File::Mode::kCreateTruncate);
  file.write_all(text.data(), text.size());
}

std::string hex_digest(const std::string& bytes) {
  kivo::platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  auto d = sha.finish();
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}


// An installation with its receipt and a committed transaction that pinned every copy.
fs::path make_committed_plan(const fs::path& root) {
  fs::path installation = root / "App";
  fs::create_directories(installation);
  fs::path exe = installation / kivo::platform::path_from_text("栗栗助手.exe");
  fs::path uninstaller = installation / kivo::platform::path_from_text(std::string(upd::UNINSTALLER_NAME));
  write_text(exe, "program");
  write_text(uninstaller, "uninstaller");
  Json files = Json::object();
  files["栗栗助手.exe"] = upd::sha256(exe);
  files[std::string(upd::UNINSTALLER_NAME)] = upd::sha256(uninstaller);
  write_text(installation / ".kivo-installation.json",
             kivo::dump_line(Json{{"schema", 1}, {"product", "KivoAssistant"}, {"id", kivo::uuid4_hex()},
                                  {"installation", kivo::platform::path_text(installation)}, {"version", "1.0.0"},
                                  {"files", files}}));
  std::string id = kivo::uuid4_hex();
  fs::path work = root / (".kivo-update-" + id);
  fs::create_directories(work);
  fs::path plan = work / "plan.json";
  write_text(plan, kivo::dump_line(Json{{"schema", 1},
                                        {"id", id},
                                        {"installation", kivo::platform::path_text(installation)},
                                        {"stage", kivo::platform::path_text(work / "new")},
                                        {"backup", kivo::platform::path_text(work / "previous")},
                                        {"executable", "栗栗助手.exe"},
                                        {"files", Json{{"栗栗助手.exe", upd::sha256(exe)}}}}));
  write_text(work / "status.json", kivo::dump_line(Json{{"state", "installed"}}));
  Json record = Json{{"schema", 1},         {"id", id},          {"plan_sha256", upd::sha256(plan)},
                     {"state", "installed"}, {"initial", nullptr}, {"operations", Json::array()},
                     {"installed_program_verified", true}};
  kivo::update_recovery::durable_write(
      work / "recovery.json",
      Json{{"record", record}, {"sha256", hex_digest(kivo::update_recovery::detail::canonical(record))}});
  return plan;
}

std::string copy_name(int i) { return "KivoAssistant-1.0." + std::to_string(i) + "-pc-beta.zip"; }

// A fresh cache of hard links to the pristine copies, with their records.
void make_cache(const fs::path& cache, const fs::path& pristine, const std::vector<std::string>& sidecars, int copies) {
  std::error_code ignored;
  fs::remove_all(cache, ignored);
  fs::create_directories(cache);
  rc::detail::owned(kivo::platform::absolute_path(cache), true);
  for (int i = 0; i < copies; ++i) {
    fs::create_hard_link(pristine / copy_name(i), cache / copy_name(i));
    write_text(rc::sidecar_path(cache / copy_name(i)), sidecars[i]);
  }
}

// Runs the pruning in a child process so its peak memory is its own; returns the result record
// and the child's maximum resident set in KiB.
Json prune_in_child(const fs::path& cache, const fs::path& current, double seconds, long& max_rss_kib,
                    double& elapsed) {
  const kivo::bench::ChildRun run = kivo::bench::run_in_child([&] {
    auto t0 = Clock::now();
    Json result = rc::prune_verified(cache, current, 3, 3, rc::DEFAULT_HASH_BYTES, seconds);
    result["elapsed"] = seconds_since(t0);
    return kivo::dump_line(result);
  });
  max_rss_kib = run.max_rss_kib;
  Json result = kivo::parse_json(run.output);
  elapsed = result["elapsed"].get<double>();
  return result;
}

// Seconds that `openssl dgst -sha256` takes for one file.
double openssl_seconds(const fs::path& file) {
  std::string command = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "kivo-bench" / "cache";
  int copies = 7;
  std::uint64_t mib = 300;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--copies") copies = std::atoi(argv[i + 1]);
    else if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: cache_prune_bench [--dir DIR] [--copies N] [--mib SIZE] [--runs N]\n");
      return 2;
    }
  }
  const std::uint64_t size = mib << 20;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::path pristine = dir / "pristine";
  fs::path cache = dir / "cache";
  fs::create_directories(pristine);
  dir = kivo::platform::absolute_path(dir);
  pristine = kivo::platform::absolute_path(pristine);
  cache = kivo::platform::absolute_path(cache);

  std::printf("writing %d copies of %llu MiB in %s\n", copies, static_cast<unsigned long long>(mib),
              dir.string().c_str());
  std::fflush(stdout);
  fs::path plan = make_committed_plan(dir);
  // Records are made once in a scratch cache and then reused for every run's fresh cache.
  fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  rc::detail::owned(scratch, true);
  std::vector<std::string> sidecars;
  for (int i = 0; i < copies; ++i) {
    kivo::bench::write_incompressible_file(pristine / copy_name(i), size, static_cast<std::uint64_t>(i) + 1);
    fs::create_hard_link(pristine / copy_name(i), scratch / copy_name(i));
    fs::path archive = scratch / copy_name(i);
    Json descriptor = Json{{"filename", copy_name(i)}, {"version", "1.0." + std::to_string(i)}, {"size", size},
                           {"sha256", upd::sha256(archive)}};
    if (!rc::record_verified(archive, descriptor, true) || !rc::pin_transaction(archive, plan)) {
      std::fprintf(stderr, "could not record copy %d\n", i);
      return 1;
    }
    Json record = kivo::parse_json(upd::read_bytes(rc::sidecar_path(archive), 1 << 20));
    sidecars.push_back(kivo::dump_line(record));
  }
  const fs::path current = cache / copy_name(copies - 1);

  std::vector<double> rates, openssl_rates, rss, elapsed_all;
  Json last;
  for (int run = 0; run < runs; ++run) {
    make_cache(cache, pristine, sidecars, copies);
    long max_rss = 0;
    double elapsed = 0;
    // A long time budget: the rate is measured, not the default 5 s cut-off.
    last = prune_in_child(cache, current, 600, max_rss, elapsed);
    double bytes = static_cast<double>(last["hash_bytes_charged"].get<std::uint64_t>());
    rates.push_back(bytes / elapsed);
    rss.push_back(static_cast<double>(max_rss));
    elapsed_all.push_back(elapsed);
    // OpenSSL over the same number of bytes of the same files, one process per file, one core.
    double openssl_total = 0;
    double openssl_bytes = 0;
    for (int i = copies - 1; i >= 0 && openssl_bytes < bytes; --i) {
      openssl_total += openssl_seconds(pristine / copy_name(i));
      openssl_bytes += static_cast<double>(size);
    }
    openssl_rates.push_back(openssl_bytes / openssl_total);
    std::printf("run %d: %s, removed %zu, hashed %.0f MiB in %.2f s = %.0f MiB/s; openssl dgst %.0f MiB/s; peak RSS %.1f MiB\n",
                run + 1, last["state"].get<std::string>().c_str(), last["removed"].size(), bytes / 1048576, elapsed,
                bytes / elapsed / 1048576, openssl_rates.back() / 1048576, static_cast<double>(max_rss) / 1024);
    std::fflush(stdout);
  }

  // One run with the default budget, to show where a real run stops on this machine.
  make_cache(cache, pristine, sidecars, copies);
  Json defaults = rc::prune_verified(cache, current);

  double rate = median(rates);
  double openssl = median(openssl_rates);
  std::printf("\ncache of %d x %llu MiB copies, %d runs (medians)\n", copies, static_cast<unsigned long long>(mib), runs);
  std::printf("  pruning hash rate     %.0f MiB/s (%.2f s per run)\n", rate / 1048576, median(elapsed_all));
  std::printf("  openssl dgst -sha256  %.0f MiB/s\n", openssl / 1048576);
  std::printf("  ratio                 %.1f %% (target >= 90 %%)\n", 100 * rate / openssl);
  std::printf("  peak memory of run    %.1f MiB (max RSS of the pruning process)\n", median(rss) / 1024);
  std::printf("  last result           %s\n", kivo::dump_line(last).c_str());
  std::printf("  default budget run    %s\n", kivo::dump_line(defaults).c_str());
  fs::remove_all(dir, ignored);
  return 0;
}
