// A whole update of the synthetic program tree with the real updater and the demo application:
// the time of each transaction state (as the updater's status.json shows it, polled every 5 ms)
// next to one `openssl dgst -sha256` pass over the same staged files in the same run, and the
// updater's peak memory. Every run starts from a fresh installation and work directory; packing
// the release, copying the installation and extracting the release are setup and reported apart.
//
// The user's downtime is measured apart: the old program (a live stand-in owner process) is ended
// once the updater reports "ready", and the downtime runs from its exit to the moment the new
// program's acknowledgement (started.json in the work directory) is there. The new program is up
// from then on; the updater's check of it before the commit, the commit and the pruning come
// after, and count in the total only.
//
// A release larger than extraction accepts (more than 20,000 entries or 2 GiB expanded, as with
// --mib 3000 --files 40000) is staged by copying the release folder and hashing it instead; the
// update itself is the same.
//
// usage: update_bench [--dir DIR] [--runs N] [--mib N --files N]
// Exits non-zero when an update does not end "installed".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_tree.h"
#include "common/clock.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/plan.h"
#include "core/update_install/release.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::Json;
using Clock = std::chrono::steady_clock;

const std::string kOldVersion = "2.0.0";
const std::string kNewVersion = "2.1.0";
const std::string kExe = "栗栗助手.exe";
// The demo application ends itself this long after opening, so nothing outlives the benchmark.
constexpr int kExitAfter = 5;
constexpr double kUpdaterLimit = 600;
const std::vector<std::string> kPhases = {"ready", "probe", "preserve", "replace_old", "replace_new", "startup",
                                          "installed"};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces rather than overwrites: the release folder shares its other files with the synthetic
// tree through hard links, and writing through one would change the tree.
void put_file(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

void put_text(const fs::path& to, const std::string& text) {
  fs::remove(to);
  write_text(to, text);
}

Json demo_config(const std::string& version, const fs::path& events) {
  return Json{{"version", version}, {"exit_after", kExitAfter}, {"events", pf::path_text(events)}};
}

// The synthetic tree with the demo application in place of its executable and the files every
// release carries.
void make_program(const fs::path& tree, const fs::path& dir, const Json& config) {
  fs::remove_all(dir);
  fs::copy(tree, dir, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  put_file(KIVO_DEMO_APP_PATH, dir / fs::u8path(kExe));
  put_text(dir / "_internal" / "demo-app.json", kivo::dump_line(config));
  put_file(KIVO_UPDATER_PATH, dir / "_internal" / "kivo-updater.exe");
  put_text(dir / "_internal" / "cloud-probe-profile.json", "{}");
  put_text(dir / "_internal" / "assets" / "release-public.hex", "00");
}

// The old program's stand-in: a process that runs until the benchmark ends it, with its stamp.
std::pair<pid_t, std::uint64_t> live_owner() {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (;;) pause();
  }
  std::optional<std::uint64_t> stamp;
  for (int i = 0; i < 200 && !stamp; ++i) {
    stamp = pf::process_stamp(static_cast<std::uint32_t>(pid));
    if (!stamp) usleep(1000);
  }
  return {pid, stamp.value_or(1)};
}

// Starts `argv` with null standard streams in `cwd`.
pid_t start(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// One `openssl dgst -sha256` pass over every file below `root`, in batches of arguments.
double openssl_pass(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  auto begin = Clock::now();
  for (std::size_t i = 0; i < files.size(); i += 500) {
    std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
    argv.insert(argv.end(), files.begin() + static_cast<long>(i),
                files.begin() + static_cast<long>(std::min(files.size(), i + 500)));
    int status = 0;
    waitpid(start(argv, root), &status, 0);
    if (exit_code(status) != 0) throw std::runtime_error("openssl dgst failed");
  }
  return since(begin);
}

long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

bool running(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct RunFigures {
  double copy = 0, extract = 0, openssl = 0;
  double before_ready = 0, total = 0, downtime = 0;
  std::map<std::string, double> phases;
  std::vector<std::string> missed;
  long hwm_kb = 0, maxrss_kb = 0;
  std::string final_state;
  int code = -1;
};

struct Setup {
  fs::path dir, release_src, archive, new_events;
  Json descriptor;
  bool stage_by_copy = false;
};

RunFigures run_once(const Setup& setup) {
  RunFigures fig;
  const fs::path apps = setup.dir / "update-apps";
  const fs::path installation = apps / "Demo";
  fs::remove_all(apps);
  fs::create_directories(apps);
  fs::remove(setup.new_events);

  // The installation: the same tree as an older version, with the user's own files.
  auto begin = Clock::now();
  fs::copy(setup.release_src, installation, fs::copy_options::recursive);
  put_text(installation / "_internal" / "demo-app.json",
           kivo::dump_line(demo_config(kOldVersion, setup.dir / "update-old-events.jsonl")));
  write_text(installation / "data" / "notes.txt", "user notes");
  write_text(installation / "settings.ini", "theme=dark");
  fig.copy = since(begin);

  // The work directory, as preparation builds it for a portable installation.
  const std::string id = kivo::uuid4_hex();
  const fs::path work = apps / (".kivo-update-" + id);
  fs::create_directories(work / "new");
  begin = Clock::now();
  Json manifest = Json::object();
  if (setup.stage_by_copy) {
    fs::remove(work / "new");
    fs::copy(setup.release_src, work / "new", fs::copy_options::recursive);
    std::vector<std::string> names;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(work / "new"))
      if (entry.is_regular_file()) {
        names.push_back(fs::relative(entry.path(), work / "new").generic_string());
        paths.push_back(entry.path());
      }
    auto digests = upd::sha256_files(paths);
    for (std::size_t i = 0; i < names.size(); ++i) manifest[names[i]] = digests[i];
  } else {
    manifest = upd::extract_release(setup.archive, setup.descriptor, work / "new");
    const std::string versioned = upd::release_executable_name(kNewVersion);
    fs::rename(work / "new" / fs::u8path(versioned), work / "new" / fs::u8path(kExe));
    std::string exe_digest = manifest[versioned];
    manifest.erase(versioned);
    manifest[kExe] = exe_digest;
  }
  fig.extract = since(begin);
  put_file(work / "new" / "_internal" / "kivo-updater.exe", work / "kivo-updater.exe");

  auto [owner_pid, owner_stamp] = live_owner();
  upd::UpdatePlanFields fields;
  fields.id = id;
  fields.created = kivo::wall_seconds();
  fields.installation = installation;
  fields.executable = kExe;
  fields.version = kNewVersion;
  fields.owner_pid = static_cast<std::uint32_t>(owner_pid);
  fields.owner_stamp = owner_stamp;
  fields.files = manifest;
  fields.current_version = kOldVersion;
  const fs::path plan = work / "plan.json";
  upd::write_json(plan, upd::make_update_plan(fields));
  const std::string digest = upd::sha256(plan);

  fig.openssl = openssl_pass(work / "new");

  // The update, watched through its status file.
  std::map<std::string, double> first_seen;
  begin = Clock::now();
  pid_t pid = start({(work / "kivo-updater.exe").string(), plan.string(), digest}, work);
  const fs::path status_path = work / "status.json";
  int status = 0;
  struct rusage usage{};
  double owner_exit = -1, acknowledged = -1;
  for (;;) {
    long hwm = vm_hwm_kb(pid);
    if (hwm > 0) fig.hwm_kb = hwm;
    try {
      Json record = kivo::parse_json(read_text(status_path));
      std::string state = record.value("state", "");
      if (!state.empty() && !first_seen.count(state)) first_seen[state] = since(begin);
      fig.final_state = state;
    } catch (const std::exception&) {
      // Not there yet, or caught mid-replacement.
    }
    if (acknowledged < 0 && fs::exists(work / std::string(kivo::update_install::STARTED_NAME)))
      acknowledged = since(begin);
    // The old program closes once the updater is ready for it, as the main application does.
    if (owner_exit < 0 && first_seen.count("ready")) {
      kill(owner_pid, SIGKILL);
      waitpid(owner_pid, nullptr, 0);
      owner_exit = since(begin);
    }
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (since(begin) > kUpdaterLimit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fig.total = since(begin);
  fig.code = exit_code(status);
  if (owner_exit < 0) {
    kill(owner_pid, SIGKILL);
    waitpid(owner_pid, nullptr, 0);
  }
  if (owner_exit >= 0 && acknowledged >= 0 && first_seen.count("installed")) fig.downtime = acknowledged - owner_exit;
  fig.maxrss_kb = usage.ru_maxrss;
  try {
    fig.final_state = kivo::parse_json(read_text(status_path)).value("state", "");
  } catch (const std::exception&) {
  }

  // Each state lasts until the next one seen; the last until the updater has exited.
  std::vector<std::pair<double, std::string>> seen;
  for (const auto& [state, at] : first_seen) seen.emplace_back(at, state);
  std::sort(seen.begin(), seen.end());
  fig.before_ready = seen.empty() ? fig.total : seen.front().first;
  for (std::size_t i = 0; i < seen.size(); ++i)
    fig.phases[seen[i].second] = (i + 1 < seen.size() ? seen[i + 1].first : fig.total) - seen[i].first;
  for (const auto& phase : kPhases)
    if (!first_seen.count(phase)) fig.missed.push_back(phase);

  // The new program ends itself; wait for every process of the demo application this run started.
  std::vector<std::uint32_t> pids;
  const std::string events = read_text(setup.new_events);
  for (std::size_t at = 0, end; at < events.size(); at = end + 1) {
    end = events.find('\n', at);
    if (end == std::string::npos) end = events.size();
    try {
      pids.push_back(kivo::parse_json(events.substr(at, end - at)).value("pid", 0u));
    } catch (const std::exception&) {
    }
  }
  const double deadline = kivo::monotonic_seconds() + kExitAfter + 30;
  for (std::uint32_t p : pids) {
    while (p != 0 && running(p) && kivo::monotonic_seconds() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (p != 0 && running(p)) {
      std::fprintf(stderr, "demo application %u still runs; ending it\n", p);
      kill(static_cast<pid_t>(p), SIGKILL);
    }
  }
  return fig;
}

void row(const char* name, const std::vector<double>& values) {
  std::printf("%-28s", name);
  for (double v : values) std::printf(" %8.3f", v);
  std::printf(" %8.3f\n", median(values));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "kivo-bench";
  int runs = 3;
  kivo::bench::TreeShape shape;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) shape.total_bytes = std::stoull(argv[++i]) << 20;
    else if (!std::strcmp(argv[i], "--files") && i + 1 < argc) shape.files = std::max(10, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: update_bench [--dir DIR] [--runs N] [--mib N --files N]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  dir = fs::absolute(dir);
  const fs::path tree = dir / "program";
  std::uint64_t tree_bytes = kivo::bench::ensure_synthetic_tree(tree, shape);

  Setup setup;
  setup.dir = dir;
  setup.release_src = dir / "update-release-src";
  setup.new_events = dir / "update-new-events.jsonl";
  setup.archive = dir / ("update-release-" + kNewVersion + ".zip");
  make_program(tree, setup.release_src, demo_config(kNewVersion, setup.new_events));
  auto begin = Clock::now();
  setup.stage_by_copy = static_cast<std::uint64_t>(shape.files) + 64 > upd::MAX_ENTRIES ||
                        tree_bytes + (64u << 20) > upd::MAX_EXPANDED_BYTES;
  if (!setup.stage_by_copy) {
    pf::SpawnOptions pack;
    pack.program = KIVO_TOOL_PATH;
    pack.arguments = {"pack-release", setup.release_src.string(), kNewVersion, setup.archive.string()};
    pf::RunResult packed = pf::run_capture(pack, 1200);
    if (packed.exit_code != 0) {
      std::fprintf(stderr, "pack-release failed: %s\n", packed.err.c_str());
      return 1;
    }
    setup.descriptor = kivo::parse_json(packed.out);
  }
  const double pack_seconds = since(begin);
  std::size_t release_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(setup.release_src)) release_files += entry.is_regular_file();
  kivo::bench::warm_tree(setup.release_src);

  std::vector<RunFigures> figures;
  bool all_installed = true;
  for (int r = 0; r < runs; ++r) {
    figures.push_back(run_once(setup));
    const RunFigures& f = figures.back();
    std::string missed;
    for (const auto& m : f.missed) missed += " " + m;
    std::printf("run %d: %s (exit %d), %.2f s%s%s\n", r + 1, f.final_state.c_str(), f.code, f.total,
                missed.empty() ? "" : ", states not seen:", missed.c_str());
    std::fflush(stdout);
    if (f.final_state != "installed" || f.code != 0) all_installed = false;
  }

  auto column = [&](auto pick) {
    std::vector<double> v;
    for (const auto& f : figures) v.push_back(pick(f));
    return v;
  };
  std::printf("\ntree %.1f MiB in %zu files; %s; %d runs\n", static_cast<double>(tree_bytes) / (1 << 20),
              release_files,
              setup.stage_by_copy ? "beyond extraction's limits: staged by copy"
                                  : ("release packed in " + std::to_string(pack_seconds) + " s (" +
                                     std::to_string(fs::file_size(setup.archive) >> 20) + " MiB)").c_str(),
              runs);
  std::printf("%-28s", "seconds");
  for (int r = 0; r < runs; ++r) std::printf(" %7s%d", "run", r + 1);
  std::printf(" %8s\n", "median");
  row("setup: installation copy", column([](const RunFigures& f) { return f.copy; }));
  row(setup.stage_by_copy ? "setup: stage copy+hash" : "setup: extract_release", column([](const RunFigures& f) { return f.extract; }));
  row("start to ready", column([](const RunFigures& f) { return f.before_ready; }));
  for (const auto& phase : kPhases)
    row(phase.c_str(), column([&](const RunFigures& f) { return f.phases.count(phase) ? f.phases.at(phase) : 0.0; }));
  row("total (start to exit)", column([](const RunFigures& f) { return f.total; }));
  row("downtime (owner exit->ack)", column([](const RunFigures& f) { return f.downtime; }));
  row("openssl dgst -sha256, once", column([](const RunFigures& f) { return f.openssl; }));
  row("total / openssl", column([](const RunFigures& f) { return f.total / f.openssl; }));
  row("downtime / openssl", column([](const RunFigures& f) { return f.downtime / f.openssl; }));
  row("updater VmHWM MiB (own)", column([](const RunFigures& f) { return f.hwm_kb / 1024.0; }));
  row("ru_maxrss MiB (+waited)", column([](const RunFigures& f) { return f.maxrss_kb / 1024.0; }));
  if (!all_installed) {
    std::fprintf(stderr, "an update did not end \"installed\"\n");
    return 1;
  }
  return 0;
}
