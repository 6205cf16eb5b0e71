// Two real processes record, pin and prune in one cache directory at the same time.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/release_cache/cache_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rc = kivo::release_cache;

fs::path cache_child_path() {
  fs::path self = platform::current_executable();
  return self.parent_path() / (std::string("kivo_cache_child") + self.extension().string());
}

platform::Child start(const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  options.program = cache_child_path();
  options.arguments = arguments;
  options.stdin_mode = platform::Stdio::kNull;
  return platform::spawn(options);
}

bool has_row(const fs::path& archive, const std::string& plan) {
  const Json record = sidecar_of(archive);
  for (const Json& row : record["transactions"])
    if (row["plan"] == plan) return true;
  return false;
}

TEST(CacheConcurrency, RecordPinAndPruneInTwoProcesses_LoseNoRecordAndKeepPinnedCopies) {
  TempDir tmp;
  fs::path cache = tmp / "cache";
  make_cache(cache);
  Transaction committed = make_transaction(tmp.path(), "App");
  std::vector<fs::path> copies;
  Json pairs = Json::array();
  for (int i = 0; i <= 5; ++i) {
    copies.push_back(make_copy(cache, "1.0." + std::to_string(i)));
    ASSERT_TRUE(rc::pin_transaction(copies.back(), committed.plan));
  }
  fs::path current = make_copy(cache, "1.0.6");
  ASSERT_TRUE(rc::pin_transaction(current, committed.plan));
  // Each old copy gets pinned by an unfinished transaction, oldest first and then again newest
  // first, while the other process prunes the copies that nothing unfinished pins yet.
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k <= 5; ++k) {
      int i = round == 0 ? k : 5 - k;
      Transaction unfinished = make_transaction(tmp.path(), "App", "applying", false);
      pairs.push_back(Json{{"copy", platform::path_text(copies[i])},
                           {"descriptor", descriptor_of(copies[i])},
                           {"plan", platform::path_text(unfinished.plan)}});
    }
  write_file(tmp / "pairs.json", dump_line(pairs));

  auto arg = [&](const std::string& name) { return platform::path_text(tmp / name); };
  platform::Child pinner = start({"pin", platform::path_text(cache), arg("pairs.json"), arg("go"), arg("pinned.json")});
  platform::Child pruner =
      start({"prune", platform::path_text(cache), platform::path_text(current), arg("go"), arg("stop"), arg("pruned.json")});
  write_file(tmp / "go", "");
  std::optional<int> pinned_exit = pinner.wait(150);
  write_file(tmp / "stop", "");
  std::optional<int> pruned_exit = pruner.wait(150);
  if (!pinned_exit) pinner.kill();
  if (!pruned_exit) pruner.kill();
  ASSERT_EQ(0, pinned_exit.value_or(-1));
  ASSERT_EQ(0, pruned_exit.value_or(-1));

  Json pinned = parse_json(read_file(tmp / "pinned.json"));
  Json pruned = parse_json(read_file(tmp / "pruned.json"));
  EXPECT_GE(pruned["complete"].get<int>(), 1);
  std::printf("pruning runs %d (complete %d), copies removed %zu, pins made %zu\n", pruned["runs"].get<int>(),
              pruned["complete"].get<int>(), pruned["removed"].size(), pinned["pinned"].size());
  std::set<std::string> removed;
  for (const Json& name : pruned["removed"]) removed.insert(name.get<std::string>());

  // Every pin that succeeded is on record and its copy is still there.
  for (const Json& pair : pinned["pinned"]) {
    fs::path archive = platform::path_from_text(pair["copy"].get<std::string>());
    ASSERT_TRUE(fs::exists(archive)) << pair["copy"];
    EXPECT_TRUE(has_row(archive, pair["plan"].get<std::string>())) << pair["copy"];
    EXPECT_EQ(0u, removed.count(platform::path_text(archive.filename())));
  }
  // Every copy left has a whole record that still verifies and keeps its first pin; every copy
  // gone went with its record, through the pruner.
  for (const fs::path& archive : copies) {
    if (fs::exists(archive)) {
      EXPECT_NO_THROW(rc::detail::validated(archive, sidecar_of(archive), true));
      EXPECT_TRUE(has_row(archive, platform::path_text(committed.plan)));
    } else {
      EXPECT_FALSE(fs::exists(rc::sidecar_path(archive)));
      EXPECT_EQ(1u, removed.count(platform::path_text(archive.filename())));
    }
  }
  EXPECT_TRUE(fs::exists(current));
  // A copy is either pruned before its first pin, or stays and takes both of its pins.
  EXPECT_EQ(2 * (copies.size() - removed.size()), pinned["pinned"].size()) << dump_line(pinned) << dump_line(pruned);
}

}  // namespace
}  // namespace kivo::testing
