#include "core/update_recovery/discovery.h"

#include <algorithm>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "core/update_recovery/journal_plan.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using update_install::plain_path;
using update_install::same_path;

namespace {

constexpr std::string_view kNoticeHead =
    "发现尚未完成或无法核验的更新。请正常关闭助手后，在安装器中点击“恢复未完成更新”。原文件和备份已保留；本次未自动恢复。\n"
    "更新记录：";

// A plan larger than this is no plan; the bound keeps a stray huge file from being parsed.
constexpr std::uint64_t kPlanLimit = 16u << 20;

// Names of work directories: the platform's name matching, so without regard to case on Windows.
bool work_dir_like(const std::string& name) {
  const std::string key = upd::path_key(pf::path_from_text(name));
  const std::string prefix = upd::path_key(pf::path_from_text(std::string(upd::WORK_PREFIX)));
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

using pf::present;

// The state of a transaction without journal: its status record's, or "prepared" when there is
// no usable one (a plan that was prepared and never run).
std::string status_state(const fs::path& work) {
  try {
    const std::optional<std::string> bytes =
        upd::read_record(plain_path(upd::work_file(work, upd::STATUS_NAME)), JOURNAL_SIZE_LIMIT);
    if (!bytes) return "prepared";
    Json status = parse_json(*bytes);
    if (status.is_object()) {
      auto state = status.find("state");
      if (state != status.end() && state->is_string()) return state->get<std::string>();
    }
  } catch (const OsError&) {
  } catch (const ValidationError&) {
  } catch (const Json::exception&) {
  }
  return "prepared";
}

// What is known of one entry while it is evaluated, so that an error can still be attributed.
struct Evaluation {
  fs::path plan_path;
  std::optional<Json> plan;  // parsed content of plan.json, once read
};

// The row of one entry by the decision table, or nullopt for "no row". Raises for every error row.
std::optional<Json> evaluate(const fs::path& entry, const fs::path& installation, Evaluation& seen) {
  const fs::path work = plain_path(entry);
  seen.plan_path = upd::work_file(work, upd::PLAN_NAME);
  if (!pf::status_nofollow(seen.plan_path).is_regular) {
    for (std::string_view name : {upd::BACKUP_NAME, upd::RECOVERY_NAME, upd::PROGRAM_SWAP_NAME})
      if (present(upd::work_file(work, name))) throw ValidationError("更新目录缺少更新计划");
    return std::nullopt;
  }
  {
    const std::optional<std::string> bytes = upd::read_record(plain_path(seen.plan_path), kPlanLimit);
    if (!bytes) throw ValidationError("更新计划过大");
    seen.plan = parse_json(*bytes);
  }
  const Json& plan = *seen.plan;
  auto named = plan.is_object() ? plan.find("installation") : plan.end();
  if (!plan.is_object() || named == plan.end() || !named->is_string() ||
      !pf::path_from_text(named->get<std::string>()).is_absolute())
    throw ValidationError("恢复路径格式无效");
  // Only the installation is looked at again (to attribute an entry that fails below). The rest
  // of a plan of 40,000 files would stay in memory while the plan is checked and its journal
  // opened, each with its own copy.
  seen.plan = Json{{"installation", Json(*named)}};
  const std::string& named_text = (*seen.plan)["installation"].get_ref<const std::string&>();
  if (!same_path(plain_path(pf::path_from_text(named_text)), installation)) return std::nullopt;

  const std::string digest = detail::plan(seen.plan_path).digest;
  std::string state;
  if (present(upd::work_file(work, upd::RECOVERY_NAME))) {
    MoveJournal journal = MoveJournal::open(seen.plan_path, digest);
    state = journal.data["state"].get<std::string>();
  } else {
    state = status_state(work);
    if (present(upd::work_file(work, upd::BACKUP_NAME)) && !is_final(state)) state = "legacy_recovery_required";
  }
  return detail::record(seen.plan_path, digest, installation, state,
                        is_final(state) ? kFinishedMessage : kPendingMessage);
}

}  // namespace

Json detail::record(const fs::path& plan_path, const std::optional<std::string>& digest, const fs::path& target,
                    std::string_view state, std::string_view message) {
  Json row = Json::object();
  row["plan_path"] = pf::path_text(plan_path);
  row["plan_sha256"] = digest ? Json(*digest) : Json(nullptr);
  row["state"] = std::string(state);
  row["target"] = pf::path_text(target);
  row["message"] = std::string(message);
  return row;
}

bool row_finished(const Json& row) {
  auto state = row.find("state");
  return state != row.end() && state->is_string() && is_final(state->get_ref<const std::string&>());
}

std::vector<Json> discover_transactions(const fs::path& installation_path) {
  const fs::path installation = plain_path(installation_path);
  const std::string installation_text = pf::path_text(installation);
  const fs::path parent = installation.parent_path();
  std::vector<std::string> names;
  for (std::string& name : pf::list_directory(parent))
    if (work_dir_like(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());

  std::vector<Json> rows;
  for (const std::string& name : names) {
    const fs::path entry = parent / pf::path_from_text(name);
    Evaluation seen{upd::work_file(entry, upd::PLAN_NAME), std::nullopt};
    try {
      if (auto row = evaluate(entry, installation, seen)) rows.push_back(std::move(*row));
      continue;
    } catch (const OsError&) {
    } catch (const ValidationError&) {
    } catch (const Json::exception&) {
      // A member of an unexpected type deep in a record: malformed, like MalformedRecord.
    }
    // The error rows: attribute the entry to this installation only by the exact text of its plan.
    const Json* named = nullptr;
    if (seen.plan && seen.plan->is_object()) {
      auto it = seen.plan->find("installation");
      if (it != seen.plan->end() && it->is_string() && pf::path_from_text(it->get<std::string>()).is_absolute())
        named = &*it;
    }
    if (!named) {
      rows.push_back(detail::record(seen.plan_path, std::nullopt, installation, "invalid", kUnownedMessage));
    } else if (named->get_ref<const std::string&>() == installation_text) {
      rows.push_back(detail::record(seen.plan_path, std::nullopt, installation, "invalid", kDamagedMessage));
    }
  }
  return rows;
}

void require_no_pending(const fs::path& installation) {
  for (const Json& row : discover_transactions(installation))
    if (!row_finished(row)) throw ValidationError(std::string(kNoPendingRefusal));
}

std::string startup_notice(const fs::path& installation) {
  for (const Json& row : discover_transactions(installation))
    if (!row_finished(row)) return std::string(kNoticeHead) + row["plan_path"].get<std::string>();
  return {};
}

}  // namespace kivo::update_recovery
