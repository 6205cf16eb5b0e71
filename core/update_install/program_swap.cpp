/*
 * Swaps the program entries of an installation for those of a stage directory. replace() lists the
 * program entries on both sides, refuses an incomplete stage, then moves each old entry into the
 * backup and each new entry into the installation. It rewrites the swap record after every move,
 * so the record's lists follow the moves. On any failure, restore() undoes the moves from those
 * same lists in reverse order. The `old` and `new_` lists are the shared state: they grow only
 * after a rename has returned, and shrink only after a rename back has returned.
 */
#include "core/update_install/program_swap.h"

#include <algorithm>
#include <exception>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {

// The program entries at the root of `directory`, in ascending code-point order (byte order of
// their UTF-8 text).
std::vector<std::string> program_entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (std::string& name : pf::list_directory(directory))
    if (program_entry(name)) names.push_back(std::move(name));
  // The comparison goes through unsigned char so that UTF-8 bytes of 0x80 and above sort after
  // ASCII, where a signed char would put them first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return names;
}

}  // namespace

ProgramSwap::ProgramSwap(const fs::path& installation, const fs::path& stage_directory,
                         const fs::path& backup_directory, RenameFn rename_fn)
    : target(plain_path(installation)),
      stage(plain_path(stage_directory)),
      backup(plain_path(backup_directory)),
      rename(std::move(rename_fn)),
      journal(work_file(backup.parent_path(), PROGRAM_SWAP_NAME)) {}

void ProgramSwap::save(std::string_view state) {
  Json record = Json::object();
  record["schema"] = 1;
  record["state"] = std::string(state);
  record["old"] = old;
  record["new"] = new_;
  record["installation"] = pf::path_text(target);
  record["backup"] = pf::path_text(backup);
  write_json(journal, record);
}

void ProgramSwap::replace() {
  const std::vector<std::string> old_entries = program_entries(target);
  const std::vector<std::string> new_entries = program_entries(stage);
  // The stage counts as complete only with an "_internal" entry and at least one application
  // executable; the refusal comes before the first record is written.
  const bool complete = std::find(new_entries.begin(), new_entries.end(), "_internal") != new_entries.end() &&
                        std::any_of(new_entries.begin(), new_entries.end(), [](const std::string& n) { return is_app_exe(n); });
  if (!complete) throw ValidationError("待安装程序文件不完整，原程序未改变");

  save("prepared");
  pf::create_directory(backup);
  // From here on something may have moved: every failure puts it back first.
  try {
    for (const std::string& name : old_entries) {
      rename(plain_path(target / pf::path_from_text(name)), backup / pf::path_from_text(name));
      // A name joins the list only after its rename has returned, so a failed rename is never
      // undone; a crash between the rename and save() leaves the record one entry behind.
      old.push_back(name);
      save("saving_old");
    }
    for (const std::string& name : new_entries) {
      rename(plain_path(stage / pf::path_from_text(name)), target / pf::path_from_text(name));
      new_.push_back(name);
      save("placing_new");
    }
    save("replaced");
  } catch (...) {
    // Only OsError and ValidationError from the restore are wrapped; any other exception from
    // restore() propagates as it is.
    try {
      restore();
    } catch (const OsError&) {
      std::throw_with_nested(ProgramRecoveryError("程序文件恢复未完成；请保留故障目录中的 previous 和 program-swap.json。"));
    } catch (const ValidationError&) {
      std::throw_with_nested(ProgramRecoveryError("程序文件恢复未完成；请保留故障目录中的 previous 和 program-swap.json。"));
    }
    throw;
  }
}

void ProgramSwap::restore() {
  // New entries go back first, which frees their names in the installation before the old entries
  // return to it.
  while (!new_.empty()) {
    const fs::path name = pf::path_from_text(new_.back());
    rename(plain_path(target / name), stage / name);
    new_.pop_back();
    record_restore();
  }
  while (!old.empty()) {
    const fs::path name = pf::path_from_text(old.back());
    rename(plain_path(backup / name), target / name);
    old.pop_back();
    record_restore();
  }
  // An OS error while writing "restored" is ignored, so a completed restore is not turned into a
  // failure.
  best_effort<OsError>([&] { save("restored"); });
}

void ProgramSwap::record_restore() {
  best_effort<OsError>([&] { save("restoring"); });
}

}  // namespace kivo::update_install
