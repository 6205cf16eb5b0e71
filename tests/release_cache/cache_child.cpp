// A child program for the cache concurrency test. Usage:
//   pin CACHE PLANS GO OUT     for every {copy, descriptor, plan} of the JSON file PLANS, refresh
//                              the copy's record and pin the plan, retrying while the cache lock
//                              is busy; writes {"pinned": [...], "refreshed": n} to OUT
//   prune CACHE CURRENT GO STOP OUT
//                              prune the cache again and again until STOP exists; writes
//                              {"runs": n, "complete": n, "removed": [...]} to OUT
// Both start work only once GO exists, and give up after 120 s, so a failing test leaves
// nothing behind for long.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "core/release_cache/download_cache.h"
#include "core/release_cache/pruning.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/release_cache/cache_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace rc = kivo::release_cache;
using kivo::Json;
using Clock = std::chrono::steady_clock;

fs::path arg_path(const std::string& text) { return kivo::platform::path_from_text(text); }

bool wait_for(const fs::path& path, Clock::time_point end) {
  while (!fs::exists(path)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Retries `action` while it answers false and the copy is still there (a busy lock answers false
// too); false once the copy is gone or time is up.
template <typename Action>
bool retry(const fs::path& archive, Clock::time_point end, Action&& action) {
  while (Clock::now() < end) {
    if (action()) return true;
    if (!fs::exists(archive)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int pin(const std::vector<std::string>& args) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  Json pairs = kivo::parse_json(kivo::testing::read_file(arg_path(args[2])));
  if (!wait_for(arg_path(args[3]), end)) return 3;
  Json result = Json{{"pinned", Json::array()}, {"refreshed", 0}};
  for (const Json& pair : pairs) {
    fs::path archive = arg_path(pair["copy"].get<std::string>());
    fs::path plan = arg_path(pair["plan"].get<std::string>());
    if (retry(archive, end, [&] { return rc::record_verified(archive, pair["descriptor"], false); }))
      result["refreshed"] = result["refreshed"].get<int>() + 1;
    if (retry(archive, end, [&] { return rc::pin_transaction(archive, plan); })) result["pinned"].push_back(pair);
  }
  kivo::testing::write_file(arg_path(args[4]), kivo::dump_line(result));
  return 0;
}

int prune(const std::vector<std::string>& args) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  if (!wait_for(arg_path(args[3]), end)) return 3;
  Json result = Json{{"runs", 0}, {"complete", 0}, {"removed", Json::array()}};
  const fs::path stop = arg_path(args[4]);
  while (Clock::now() < end) {
    const bool last = fs::exists(stop);  // one more run after the pinner has finished
    Json run = rc::prune_verified(arg_path(args[1]), arg_path(args[2]));
    result["runs"] = result["runs"].get<int>() + 1;
    if (run["state"] == "complete") result["complete"] = result["complete"].get<int>() + 1;
    for (const Json& name : run["removed"]) result["removed"].push_back(name);
    if (last) break;
  }
  kivo::testing::write_file(arg_path(args[5]), kivo::dump_line(result));
  return 0;
}

int run(const std::vector<std::string>& args) {
  try {
    if (args.size() == 5 && args[0] == "pin") return pin(args);
    if (args.size() == 6 && args[0] == "prune") return prune(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  std::fprintf(stderr, "usage: see the source\n");
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(kivo::platform::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
