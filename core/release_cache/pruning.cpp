/*
 * Deletes verified download copies from a cache directory under its lock, charging all hashing to
 * one HashBudget. The current copy must first validate with full hashing, and every one of its pin
 * rows must prove a committed, intact installation. A scan then retains copies that are current,
 * have a partial download or fail a cheap reference check, and sorts the rest newest first. The
 * newest that verify are kept; later ones are deleted after a fresh read and full re-verification.
 * Per-copy errors become retained entries through contain(), and any other failure defers the run.
 */
#include "core/release_cache/pruning.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/hash_budget.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"

namespace kivo::release_cache {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using detail::HashBudget;
using upd::plain_path;

namespace {

constexpr std::string_view kSidecarPrefix = "KivoAssistant-";
constexpr std::string_view kSidecarSuffix = "-pc-beta.cache.json";
constexpr std::array<std::string_view, 3> kPartialSuffixes = {".part", ".part.json", ".reuse.part"};
constexpr std::string_view kAppExe = "栗栗助手.exe";

using pf::child;

std::string file_name(const fs::path& path) { return pf::path_text(path.filename()); }

// The errors that a single copy or pin row may fail with, as opposed to a budget running out.
template <typename Action, typename OnError>
auto contain(Action&& action, OnError&& on_error) -> decltype(action()) {
  try {
    return action();
  } catch (const BudgetExceeded&) {
    // Rethrown so that an exhausted budget ends the whole run instead of counting as one failed
    // copy.
    throw;
  } catch (const OsError&) {
  } catch (const ValidationError&) {
  } catch (const Json::exception&) {
  } catch (const std::system_error&) {
  }
  // Reached only after one of the four caught error types; exceptions of any other type pass
  // through.
  return on_error();
}

// "KivoAssistant-*-pc-beta.cache.json", by the letter case rules of paths.
bool is_sidecar_name(const std::string& name) {
  std::string key = upd::path_key(pf::path_from_text(name));
  std::string prefix = upd::path_key(pf::path_from_text(std::string(kSidecarPrefix)));
  std::string suffix = upd::path_key(pf::path_from_text(std::string(kSidecarSuffix)));
  // Both sides go through path_key, so letter case follows path rules; the length test keeps the
  // prefix and the suffix from overlapping.
  return key.size() >= prefix.size() + suffix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads three dot-separated integers: "2.10.3" gives {2, 10, 3}, so 2.10 sorts above 2.9 as
// numbers.
std::array<int, 3> version_triple(const std::string& text) {
  std::array<int, 3> triple{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = text.find('.', start);
    triple[i] = std::stoi(text.substr(start, end - start));
    start = end + 1;
  }
  return triple;
}

std::uint64_t record_size(const Json& record) {
  const Json& size = record["size"];
  return size.is_number_unsigned() ? size.get<std::uint64_t>() : static_cast<std::uint64_t>(size.get<std::int64_t>());
}

std::string digest_of(const fs::path& path, HashBudget* budget) {
  return budget ? budget->hash(path) : upd::sha256(path);
}

bool partial_present(const fs::path& archive) {
  std::string base = file_name(archive);
  // For "X.zip" this checks "X.part", "X.part.json" and "X.reuse.part", the names a download
  // writes beside its copy; any one of them present keeps the copy.
  base.resize(base.size() - 4);  // ".zip"
  for (auto suffix : kPartialSuffixes)
    if (pf::status_nofollow(child(archive.parent_path(), base + std::string(suffix))).exists) return true;
  return false;
}

// Whether every file the receipt lists still has its recorded digest, stopping at the first that
// does not.
bool installation_intact(const fs::path& installation, const Json& receipt, HashBudget* budget) {
  for (const auto& [name, digest] : receipt["files"].items()) {
    fs::path path = installation;
    for (const std::string& part : upd::relative_name(name)) path /= pf::path_from_text(part);
    // Stops at the first mismatch; a receipt with no files counts as intact.
    if (digest_of(plain_path(path), budget) != digest.get<std::string>()) return false;
  }
  return true;
}

// Checks one pin row from cheapest to costliest: row shape, plan location, plan digest, plan id
// against its work directory, final status, journal proof, presence of the program executable and,
// with a memo, the hash of every receipt file. The first failed check names the reason.
std::optional<std::string> row_reason(const Json& row, detail::InstallationMemo* memo, HashBudget* budget) {
  if (!row.is_object() || row.size() != 2 || !row.contains("plan") || !row.contains("sha256"))
    return "invalid_transaction_reference";
  fs::path plan_path = plain_path(pf::path_from_text(member_string(row, "plan")));
  fs::path work = plan_path.parent_path();
  if (file_name(plan_path) != upd::PLAN_NAME || !upd::is_work_dir_name(file_name(work)))
    return "changed_transaction_reference";
  // A digest that is not text matches no plan at all: the row no longer names what was pinned.
  const Json& digest = row["sha256"];
  if (!digest.is_string() || digest_of(plan_path, budget) != digest.get_ref<const std::string&>())
    return "changed_transaction_reference";
  const std::string& pinned = digest.get_ref<const std::string&>();
  Json plan = detail::read(plan_path, PLAN_LIMIT);
  std::string id = plan.contains("id") ? member_string(plan, "id") : std::string();
  // The work directory must be named WORK_PREFIX followed by the plan's own id, so a plan copied
  // into another transaction's directory fails.
  if (file_name(work) != std::string(upd::WORK_PREFIX) + id) return "invalid_transaction_reference";
  Json status = detail::read(child(work, upd::STATUS_NAME), RECORD_LIMIT);
  const std::string& state = member_string(status, "state");
  // A status that is not yet final gives "unfinished_transaction"; a final state other than
  // "installed" gives "noncommitted_transaction".
  if (!update_recovery::is_final(state)) return "unfinished_transaction";
  if (state != "installed") return "noncommitted_transaction";
  if (budget)
    budget->reserve(pf::status_nofollow(plan_path).size + pf::status_nofollow(child(work, upd::RECOVERY_NAME)).size);
  update_recovery::MoveJournal journal = update_recovery::MoveJournal::open(plan_path, pinned);
  if (budget) budget->check();
  const Json& data = journal.data;
  // Commit proof needs the journal state "installed" and installed_program_verified exactly true;
  // a missing member fails the same way.
  if (!data.contains("state") || data["state"] != "installed" || !data.contains("installed_program_verified") ||
      data["installed_program_verified"] != true)
    return "commit_proof_unavailable";
  fs::path installation = plain_path(pf::path_from_text(member_string(journal.plan, "installation")));
  Json receipt = installation_store::read_receipt(installation);
  if (!pf::status_nofollow(child(installation, kAppExe)).is_regular) return "installation_missing";
  // Without a memo, as in the scan pass, installation files are not hashed. The key pairs the
  // installation with its receipt digest, so several rows naming one installation hash its files
  // once per run, and a changed receipt gets a fresh entry.
  if (memo) {
    std::string receipt_digest = digest_of(plain_path(child(installation, upd::RECEIPT_NAME)), budget);
    auto key = std::make_pair(pf::path_text(installation), receipt_digest);
    auto found = memo->find(key);
    if (found == memo->end()) found = memo->emplace(key, installation_intact(installation, receipt, budget)).first;
    if (!found->second) return "installation_fingerprint_mismatch";
  }
  return std::nullopt;
}

struct Candidate {
  std::array<int, 3> version;
  fs::path archive;
  fs::path sidecar;
  Json record;
};

}  // namespace

namespace detail {

// An empty pin list is itself a reason; otherwise the first row that fails decides, and the clock
// and byte limit are tested before each row.
std::optional<std::string> reference_reason(const Json& record, InstallationMemo* memo, HashBudget* budget) {
  const Json& rows = member_array(record, "transactions");
  if (rows.empty()) return "no_committed_installation_reference";
  for (const Json& row : rows) {
    if (budget) budget->check();
    std::optional<std::string> reason = contain([&] { return row_reason(row, memo, budget); },
                                                [] { return std::optional<std::string>("unknown_transaction_state"); });
    if (reason) return reason;
  }
  return std::nullopt;
}

}  // namespace detail

Json prune_verified(const fs::path& directory, const std::optional<fs::path>& current, int keep, int max_delete,
                    std::uint64_t max_hash_bytes, double max_seconds) {
  Json result = Json::object();
  result["state"] = "complete";
  result["removed"] = Json::array();
  result["retained"] = Json::array();
  result["removed_bytes"] = 0;
  result["policy"] = POLICY;
  HashBudget budget(max_hash_bytes, max_seconds);
  std::uint64_t removed_bytes = 0;
  auto defer = [&](std::string_view reason) {
    result["state"] = "deferred";
    result["reason"] = reason;
  };
  auto retain = [&](const fs::path& archive, std::string_view reason) {
    result["retained"].push_back(Json{{"filename", file_name(archive)}, {"reason", reason}});
  };
  auto finish = [&]() {
    result["removed_bytes"] = removed_bytes;
    result["hash_bytes_charged"] = budget.bytes;
    result["hash_byte_budget"] = max_hash_bytes;
    result["verification_seconds_budget"] = max_seconds;
    return result;
  };

  try {
    fs::path dir = plain_path(directory);
    std::optional<fs::path> cur;
    // An empty current path counts as none, and the run is deferred.
    if (current && !current->empty()) cur = plain_path(*current);
    detail::owned(dir);
    // The lock lives until the try block ends, so the scan and each deletion run under it.
    detail::Locked lock(dir);

    // The current copy must sit directly in this directory; otherwise no copy is judged.
    if (!cur || !upd::same_path(cur->parent_path(), dir)) {
      defer("current_recovery_package_unavailable");
      return finish();
    }

    // The copy just installed, with its own transactions and installations, must verify first.
    detail::InstallationMemo memo;
    // Full hashing (true) with the memo: installations hashed here are not hashed again in this
    // run's deletion checks.
    bool current_ok = contain(
        [&] {
          Json record = detail::read(sidecar_path(*cur));
          detail::validated(*cur, record, true, &budget);
          return !detail::reference_reason(record, &memo, &budget).has_value();
        },
        [] { return false; });
    if (!current_ok) {
      defer("current_installation_or_recovery_unverified");
      return finish();
    }

    std::vector<std::string> names;
    for (const std::string& name : pf::list_directory(dir))
      if (is_sidecar_name(name)) names.push_back(name);
    // Sorted by path key, so the scan order does not depend on the order list_directory returns.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return upd::path_key(pf::path_from_text(a)) < upd::path_key(pf::path_from_text(b));
    });
    if (names.size() > MAX_RECEIPTS) {
      defer("receipt_scan_limit");
      return finish();
    }

    std::vector<Candidate> candidates;
    for (const std::string& name : names) {
      fs::path sidecar = child(dir, name);
      // Sidecar name to archive name: "KivoAssistant-1.2.3-pc-beta.cache.json" gives
      // "KivoAssistant-1.2.3-pc-beta.zip".
      fs::path archive = child(dir, name.substr(0, name.size() - std::string_view(".cache.json").size()) + ".zip");
      budget.check();
      contain(
          [&] {
            Json record = detail::read(sidecar);
            // The scan validates without hashing the archive and checks references without a memo,
            // so only plan files are hashed here.
            detail::validated(archive, record, false);
            std::optional<std::string> reason;
            if (upd::same_path(archive, *cur))
              reason = "current_package";
            else if (partial_present(archive))
              reason = "partial_present";
            else
              reason = detail::reference_reason(record, nullptr, &budget);
            if (reason)
              retain(archive, *reason);
            else
              candidates.push_back(
                  Candidate{version_triple(member_string(record, "version")), archive, sidecar, std::move(record)});
            return 0;
          },
          [&] {
            retain(archive, "ownership_unverified");
            return 0;
          });
    }

    // Newest version first; the sort is stable, so equal versions keep their name order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
    // A keep of 3 or less reserves 2 copies, and keep 4 reserves 3; max_delete is held to 0
    // through 3, so -1 gives 0 and 5 gives 3.
    const int reserve = std::max(2, keep - 1);
    const std::size_t deletions = static_cast<std::size_t>(std::min(3, std::max(0, max_delete)));
    int reserved = 0;
    int verified = 0;
    std::size_t removed = 0;
    // A candidate that fails verification while reserves remain is retained without using a
    // reserve, so the next one is tried: with versions 5, 4, 3 and 2 where 4 fails, 5 and 3 are
    // kept and 2 may be deleted. Every verification, whether for keeping or for deleting, counts
    // toward MAX_VERIFICATIONS.
    for (const Candidate& candidate : candidates) {
      if (verified >= MAX_VERIFICATIONS) {
        retain(candidate.archive, "verification_batch_limit");
      } else if (reserved < reserve) {
        ++verified;
        bool ok = contain(
            [&] {
              detail::validated(candidate.archive, candidate.record, true, &budget);
              return true;
            },
            [] { return false; });
        if (ok) ++reserved;
        retain(candidate.archive, ok ? "recent_verified_package" : "fingerprint_unverified");
      } else if (removed >= deletions) {
        retain(candidate.archive, "deletion_batch_limit");
      } else {
        // The record is read and verified again under the lock right before the deletion, so a
        // writer's change since the scan, or an installation damaged since, stops it.
        contain(
            [&] {
              Json fresh = detail::read(candidate.sidecar);
              // Counted before validation, so a deletion check that fails still uses up one
              // verification.
              ++verified;
              detail::validated(candidate.archive, fresh, true, &budget);
              if (canonical_json(fresh) != canonical_json(candidate.record) ||
                  detail::reference_reason(fresh, &memo, &budget))
                throw ValidationError("cache reference changed or installation damaged");
              // The archive goes first and the sidecar after; removed_bytes takes the size from
              // the record read during the scan.
              pf::remove_file(candidate.archive);
              result["removed"].push_back(file_name(candidate.archive));
              ++removed;
              removed_bytes += record_size(candidate.record);
              pf::remove_file(candidate.sidecar);
              return 0;
            },
            [&] {
              retain(candidate.archive, "changed_or_busy");
              return 0;
            });
      }
    }
  } catch (const BudgetExceeded&) {
    defer("verification_budget_exhausted");
  } catch (const OsError&) {
    defer("cache_lock_or_path_unavailable");
  } catch (const ValidationError&) {
    defer("cache_lock_or_path_unavailable");
  } catch (const Json::exception&) {
    defer("cache_lock_or_path_unavailable");
  } catch (const std::system_error&) {
    defer("cache_lock_or_path_unavailable");
  }
  return finish();
}

// An absent, null or empty-string member means no download copy. Any other value must be a string,
// and the copy's own directory is then pruned with the copy as current, using the defaults.
Json after_commit(const Json& plan) {
  if (!plan.contains("download_cache_archive") || plan["download_cache_archive"].is_null() ||
      (plan["download_cache_archive"].is_string() && plan["download_cache_archive"].get_ref<const std::string&>().empty()))
    return Json{{"state", "not_applicable"}, {"reason", "archive_not_registered"}};
  fs::path archive = pf::path_from_text(member_string(plan, "download_cache_archive"));
  return prune_verified(archive.parent_path(), archive);
}

}  // namespace kivo::release_cache
