// The update plan: the contract between the process that prepares a transaction and the updater
// that applies it. A plan is written once (plan.json in the work directory, atomic JSON write) and
// never changed; its digest travels on the updater's command line, so any change to the file makes
// every later step refuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

// A plan may be loaded only this long after its preparation.
inline constexpr double PLAN_LIFETIME_SECONDS = 3600;

// Members every plan carries. `stage` and `backup` are derived: the work directory's "new" and
// "previous", the work directory being the installation's sibling named after `id`.
struct PlanCommon {
  std::string id;
  double created = 0;
  fs::path installation;
  std::string executable;
  std::string version;
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_stamp = 0;
  Json files = Json::object();
  Json producer_build = Json::object();
  std::optional<fs::path> download_cache_archive;
};

struct UpdatePlanFields : PlanCommon {
  std::string current_version;
  bool wait_owner_handoff = false;  // written only when true
};

struct SetupPlanFields : PlanCommon {
  bool new_install = false;
  bool empty_install = false;
  std::optional<std::string> source_version;  // null when absent
  Json shortcut_targets = Json::object();     // written only when not empty
};

// Plan objects with their members in the order the file carries them.
Json make_update_plan(const UpdatePlanFields& fields);
Json make_setup_plan(const SetupPlanFields& fields);

// True iff the plan marks a setup transaction (`setup` is JSON true).
bool is_setup_plan(const Json& plan);

// Returns the plan at `path` after every check, in this order, the first failure raising a
// ValidationError: link check; digest equal to `digest` ("更新事务校验失败"); JSON; identity and
// age ("无效的更新事务"); the installation's link check; shortcut selection; download-copy
// reference; shutdown and hand-off options; paths beside the installation
// ("更新路径不在指定安装目录"); setup state; safe manifest names; the program in the manifest.
// A missing member or one of the wrong JSON type raises MalformedRecord; a file that cannot be
// read raises OsError. Changes nothing.
// `clock` gives the current wall time in seconds since the Unix epoch.
Json load_plan(const fs::path& path, std::string_view digest, const ClockFn& clock = wall_seconds);
// load_plan() again for a plan already loaded from `path`: the file must still have `digest`, and
// every check runs again on `plan`, which those bytes parse to, without parsing them a second time.
void recheck_plan(const fs::path& path, std::string_view digest, const Json& plan, const ClockFn& clock = wall_seconds);

}  // namespace kivo::update_install
