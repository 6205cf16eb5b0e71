// Runs one transaction the way the install driver does and dies at a chosen point, so that the
// crash tests can recover what it leaves behind.
//
//   kivo_journal_crash_child SCENARIO PLAN DIGEST CRASH
//
// SCENARIO  "update":   journal begun, installation moved to the backup, stage moved in, "starting"
//           "swap":     the same, but the whole-directory move is refused as if the directory were
//                       held open, and the program-entry swap moves entry by entry through the journal
//           "rollback": opens the journal of a finished "update" and rolls it back
// CRASH     "save:N"    die inside the Nth durable write, after its temporary file and before it
//                       replaces the journal (an injected fault that nothing may catch)
//           "at:NAME"   die at the named point: "begun", "renameK-before", "renameK-after",
//                       "moveK-done", "starting", "rolled-back"
//           "none"      run to the end
//
// Exit codes: 70 died at the chosen point, 0 ran to the end, 3 failed otherwise. Dying is
// std::_Exit: no destructor, handler or buffered write runs after the chosen point.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/update_install/program_swap.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"
#include "tests/support/faults.h"

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
using kivo::Json;
using kivo::OsError;
using kivo::update_recovery::MoveJournal;

constexpr int kDied = 70;
constexpr int kFailed = 3;
constexpr const char* kInjected = "injected fault";

std::string g_crash;

void checkpoint(const std::string& name) {
  if (g_crash == "at:" + name) std::_Exit(kDied);
}

// The scenario runs below a noexcept frame, so an exception that escapes ends the process here,
// before any handler of the code under test could run: an injected fault is the planned death,
// anything else a failure of the test.
[[noreturn]] void on_terminate() {
  try {
    if (auto error = std::current_exception()) std::rethrow_exception(error);
    std::fputs("terminated without an exception\n", stderr);
  } catch (const OsError& error) {
    if (std::string(error.what()).rfind(kInjected, 0) == 0) std::_Exit(kDied);
    std::fprintf(stderr, "%s: %s\n", error.kind(), error.what());
  } catch (const kivo::Error& error) {
    std::fprintf(stderr, "%s: %s\n", error.kind(), error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected: %s\n", error.what());
  } catch (...) {
    std::fputs("unexpected exception\n", stderr);
  }
  std::_Exit(kFailed);
}

fs::path member_path(const Json& plan, const char* key) {
  return kivo::update_install::plain_path(pf::path_from_text(kivo::member_string(plan, key)));
}

void run(const std::string& scenario, const fs::path& plan_path, const std::string& digest) {
  std::ifstream in(plan_path, std::ios::binary);
  const Json plan = kivo::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  const fs::path installation = member_path(plan, "installation");
  const fs::path stage = member_path(plan, "stage");
  const fs::path backup = member_path(plan, "backup");

  int renames = 0;
  auto rename = [&](const fs::path& source, const fs::path& destination) {
    const std::string k = std::to_string(++renames);
    checkpoint("rename" + k + "-before");
    if (scenario == "swap" && kivo::update_install::same_path(source, installation))
      throw OsError("held by another program: " + pf::path_text(source), kivo::kErrorSharingViolation, EACCES);
    kivo::update_install::rename_released(source, destination);
    checkpoint("rename" + k + "-after");
  };

  if (scenario == "rollback") {
    MoveJournal journal = MoveJournal::open(plan_path, digest, rename);
    journal.rollback();
    checkpoint("rolled-back");
    return;
  }

  MoveJournal journal = MoveJournal::begin(plan_path, plan, digest, rename);
  checkpoint("begun");
  int moves = 0;
  auto moved = [&] { checkpoint("move" + std::to_string(++moves) + "-done"); };
  if (scenario == "update") {
    journal.move(installation, backup);
    moved();
    journal.move(stage, installation);
    moved();
  } else {
    try {
      journal.move(installation, backup);
    } catch (const OsError& error) {
      // The planned death ends the process here: a rethrow out of this handler through the
      // noexcept frame aborts under Wine instead of reaching the terminate handler.
      if (std::string(error.what()).rfind(kInjected, 0) == 0) std::_Exit(kDied);
      if (!error.has_winerror({kivo::kErrorAccessDenied, kivo::kErrorSharingViolation, kivo::kErrorLockViolation}))
        throw;
    }
    moved();
    // noexcept, so that a death inside a journal save is not taken for a failed entry move that
    // the swap would put back.
    kivo::update_install::ProgramSwap swap(installation, stage, backup,
                                           [&](const fs::path& source, const fs::path& destination) noexcept {
                                             journal.move(source, destination);
                                             moved();
                                           });
    swap.replace();
  }
  journal.state("starting");
  checkpoint("starting");
}

// An exception that reaches this frame ends the process in on_terminate().
void run_until_death(const std::string& scenario, const fs::path& plan_path, const std::string& digest) noexcept {
  run(scenario, plan_path, digest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: kivo_journal_crash_child SCENARIO PLAN DIGEST CRASH\n", stderr);
    return kFailed;
  }
  std::set_terminate(on_terminate);
  const std::string scenario = argv[1];
  g_crash = argv[4];
  if (g_crash.rfind("save:", 0) == 0)
    // Only the journal's own flushes count: other records are flushed too.
    pf::arm_fault({pf::FsOp::kSync, std::atoi(g_crash.c_str() + 5), kivo::testing::fault::kIoError.winerror,
                   kivo::testing::fault::kIoError.errnum, "recovery.json."});
  run_until_death(scenario, pf::path_from_text(argv[2]), argv[3]);
  return 0;
}
