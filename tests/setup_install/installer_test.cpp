/*
 * Tests the setup decisions made before any file is written. `assess_target` picks an action, a
 * message, the installed version and the unfinished update records for each state of the target
 * directory; `slot_views` sorts shortcut rows by who holds each slot; `take_over_selection` keeps
 * only asked-for slots held by another copy; `parse_slot_list` reads slot names from text. The
 * fixture gives each test a sandboxed user and a target under its apps directory, and `release`
 * builds a small 2.1.0 program folder packed into an archive with its descriptor.
 */
#include "core/setup_install/installer.h"

#include <gtest/gtest.h>

#include "core/installation_store/targets.h"
#include "core/setup_install/prepare_setup.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "tests/installation_store/store_fixture.h"
#include "tests/support/test_support.h"
#include "tools/kivo/release_pack.h"

namespace kivo::setup_install {
namespace {

using kivo::testing::u8path;
using kivo::testing::write_file;
namespace pf = kivo::platform;
namespace store = kivo::installation_store;

class InstallerTest : public ::testing::Test {
 protected:
  kivo::testing::UserSandbox user;
  fs::path target = user.apps() / u8path("栗栗助手");

  // A release 2.1.0 of a small program: archive and descriptor.
  std::pair<fs::path, Json> release() {
    fs::path program = user.root() / "program";
    write_file(program / u8path("栗栗助手.exe"), "program 2.1.0");
    write_file(program / "_internal" / "kivo-updater.exe", "the release's updater");
    write_file(program / "_internal" / "cloud-probe-profile.json", "{}");
    write_file(program / "_internal" / "assets" / "release-public.hex", "00");
    fs::create_directories(user.root() / "downloads");
    fs::path archive = user.root() / "downloads" / "release.zip";
    // The packer writes the archive and returns the descriptor that `prepare_setup` takes with it.
    return {archive, tools::pack_release_folder(program, "2.1.0", archive)};
  }
};

// Every face shows what the assessment says; the preparation itself refuses the same directories.
TEST_F(InstallerTest, AssessTarget_ActionAndMessagePerDirectory) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // returns the directory text
    SetupAction action;
    std::string message;
    std::optional<std::string> installed;
    // Number of update records still waiting beside the target that the assessment is expected to
    // report.
    std::size_t unfinished = 0;
  };
  const std::string here = pf::path_text(target);
  const std::vector<Case> cases = {
      {"not absolute", [] { return std::string("apps"); }, SetupAction::kRefused, std::string(store::kTargetNotAbsolute), {}},
      {"forbidden", [&] { return pf::path_text(user.home() / "Desktop"); }, SetupAction::kRefused,
       std::string(store::kTargetForbidden), {}},
      {"missing", [&] { return here; }, SetupAction::kNewInstall, new_install_message("2.1.0", false), {}},
      {"empty", [&] { fs::create_directories(target); return here; }, SetupAction::kNewInstall,
       new_install_message("2.1.0", true), {}},
      {"repair", [&] { kivo::testing::make_managed(target, "2.1.0"); return here; }, SetupAction::kRepair,
       repair_message("2.1.0"), "2.1.0"},
      {"upgrade", [&] { kivo::testing::make_managed(target, "2.0.9"); return here; }, SetupAction::kUpgrade,
       upgrade_message("2.0.9", "2.1.0"), "2.0.9"},
      // Compared as numbers: 2.10.0 is the newer one.
      {"newer", [&] { kivo::testing::make_managed(target, "2.10.0"); return here; }, SetupAction::kRefused,
       std::string(kNewerInstalled), "2.10.0"},
      {"foreign", [&] { write_file(target / "mine.txt", "a user's file"); return here; }, SetupAction::kRefused,
       std::string(kForeignDirectory), {}},
      {"prepared and never run",
       [&] {
         auto [archive, descriptor] = release();
         // Preparing without running leaves a pending record, so the directory is reported for
         // recovery with one unfinished record.
         prepare_setup(archive, descriptor, target);
         return here;
       },
       SetupAction::kRecover, std::string(update_recovery::kPendingMessage), {}, 1},
      // A record no updater can take up needs a person, not the recovery button.
      {"unreadable record",
       [&] {
         // A record directory holding only "previous" cannot be taken up, so it counts as
         // unfinished but the action is a refusal.
         fs::create_directories(user.apps() / ".kivo-update-0123456789abcdef0123456789abcdef" / "previous");
         return here;
       },
       SetupAction::kRefused, std::string(update_recovery::kUnownedMessage), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty apps directory and no downloads, so one case's arrangement
    // cannot affect the next; `arrange` runs only as the argument of `assess_target`.
    fs::remove_all(user.apps());
    fs::remove_all(user.root() / "downloads");
    fs::create_directories(user.apps());
    const TargetAssessment result = assess_target(c.arrange(), "2.1.0");
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.installed_version, c.installed);
    // Installing is allowed only for a new install, a repair or an upgrade.
    EXPECT_EQ(result.can_install(), c.action != SetupAction::kRefused && c.action != SetupAction::kRecover);
    EXPECT_EQ(result.unfinished.size(), c.unfinished);
  }
}

TEST_F(InstallerTest, SlotViews_OnlyAnotherCopysLinkOffersATakeOver) {
  const fs::path other = user.apps() / "other";
  // This link file exists but carries no file-system target, which is what makes its rows kept.
  const fs::path present = user.root() / "present.lnk";
  write_file(present, "a link without a file-system target");
  struct Case {
    std::string name;
    Json row;
    SlotHolder holder;
  };
  auto row = [](const fs::path& link, const std::string& to) {
    return Json{{"slot", "Desktop"}, {"link", pf::path_text(link)}, {"target", to}};
  };
  const fs::path absent = user.root() / "absent.lnk";
  // A row with a warning is kept even though its link file exists and its target is empty.
  Json unreadable = row(present, "");
  unreadable["warning"] = "kept";
  const std::vector<Case> cases = {
      {"empty slot", row(absent, ""), SlotHolder::kNone},
      {"this copy", row(absent, pf::path_text(target / u8path("栗栗助手.exe"))), SlotHolder::kThis},
      {"this copy, versioned", row(absent, pf::path_text(target / u8path("栗栗助手2.1.0.exe"))), SlotHolder::kThis},
      {"another file here", row(absent, pf::path_text(target / "tool.exe")), SlotHolder::kOther},
      {"another copy", row(absent, pf::path_text(other / u8path("栗栗助手.exe"))), SlotHolder::kOther},
      {"no target", row(present, ""), SlotHolder::kKept},
      {"unreadable", unreadable, SlotHolder::kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto views = slot_views(Json::array({c.row}), target);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].holder, c.holder);
    // Only an offered slot can enter the selection, and then with its exact target.
    const Json selection = take_over_selection(views, {"Desktop"});
    // Only a slot held by another file or copy appears in the selection, mapped from the slot name
    // to the row's own target.
    if (c.holder == SlotHolder::kOther)
      EXPECT_EQ(selection, (Json{{"Desktop", c.row["target"]}}));
    else
      EXPECT_EQ(selection, Json::object());
  }

  // Nothing is taken over unasked.
  const auto views = slot_views(
      Json::array({row(absent, pf::path_text(other / u8path("栗栗助手.exe"))),
                   Json{{"slot", "Programs"}, {"link", "p"}, {"target", pf::path_text(other / u8path("栗栗助手.exe"))}}}),
      target);
  // Two offered slots, but an empty request selects none, and asking for "Programs" selects only
  // that slot.
  EXPECT_EQ(take_over_selection(views, {}), Json::object());
  EXPECT_EQ(take_over_selection(views, {"Programs"}),
            (Json{{"Programs", pf::path_text(other / u8path("栗栗助手.exe"))}}));
}

// Only the exact, case-sensitive names "Desktop" and "Programs" are accepted, each at most once
// and with no empty items; order is kept, and any other text gives no list.
TEST(SlotList, ParsesTheTwoSlotNamesOnly) {
  using Slots = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::string, Slots>> cases = {
      {"Desktop", Slots({"Desktop"})},
      {"Programs,Desktop", Slots({"Programs", "Desktop"})},
      {"", std::nullopt},
      {"desktop", std::nullopt},
      {"Desktop,Desktop", std::nullopt},
      {"Desktop,,Programs", std::nullopt},
      {"Desktop,Start", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_slot_list(text), expected) << text;
}

}  // namespace
}  // namespace kivo::setup_install
