// The removal itself: what goes, what stays, and every refusal before the first removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/installation_store/shortcuts.h"
#include "core/uninstall_install/uninstall.h"
#include "core/update_processes/locks.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "tests/uninstall_install/uninstall_fixture.h"

namespace kivo::uninstall_install {
namespace {

using namespace kivo::testing;
namespace pf = kivo::platform;

// The id of a work directory whose plan names another installation. It differs from the 32 'a' id
// that the tests use for this installation's own work directory.
const std::string kOtherId(32, 'b');

// Each test gets a fresh sandbox with one installation and its receipt. The stop hook only records
// the directory and runs on_stop, and no processes or other copies are reported unless a test
// replaces these hooks.
class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    target = box.root() / "apps" / u8path(installation_name());
    receipt = box.install(target, program_files());
    // on_stop runs inside the stop step, which lets a case change the installation after the
    // checks made before stopping.
    options.stop = [this](const fs::path& t) {
      stopped.push_back(text(t));
      if (on_stop) on_stop();
    };
    options.processes = [](const std::optional<fs::path>&) { return std::vector<update_processes::ProcessRow>{}; };
    options.others = [] { return std::vector<fs::path>{}; };
  }

  fs::path file(const std::string& name) const { return target / u8path(name); }

  UninstallSandbox box;
  fs::path target;
  Json receipt;
  UninstallOptions options;
  std::vector<std::string> stopped;
  std::function<void()> on_stop;
};

TEST_F(UninstallTest, KeepingDataRemovesExactlyWhatIsOwned) {
  write_file(file("user-notes.txt"), "mine");
  fs::create_directories(file("data"));
  write_file(file("data/settings.json"), "{}");
  fs::create_directories(file("_internal/user"));
  write_file(file("_internal/user/own.txt"), "mine too");
  // _internal/lib is still expected to be gone afterwards, so a listed file whose bytes changed is
  // removed as well.
  write_file(file("_internal/lib/core.dll"), "changed since install");  // digest no longer matches
  const std::string install = text(pf::absolute_path(target));
  const std::string own_backup = text(pf::absolute_path(target.parent_path() / (".kivo-update-" + std::string(32, 'a')) / "previous"));
  // Four work directories sit beside the installation. Only `own`, whose plan names this
  // installation and its own previous folder, is expected to go. other_install names another
  // installation; other_backup names this installation but the 'a' directory's backup; upper has a
  // consistent plan but an id in capitals.
  fs::path own = box.work_dir(target, std::string(32, 'a'), install, own_backup);
  fs::path other_install = box.work_dir(target, kOtherId, text(box.root() / "apps" / "other"),
                                        text(target.parent_path() / (".kivo-update-" + kOtherId) / "previous"));
  fs::path other_backup = box.work_dir(target, std::string(32, 'c'), install, own_backup);
  fs::path upper = box.work_dir(target, std::string(32, 'D'), install,
                                text(target.parent_path() / (".kivo-update-" + std::string(32, 'D')) / "previous"));
  fs::path desktop = box.link("Desktop", install + "/栗栗助手.exe");
  fs::path programs = box.link("Programs", text(box.root() / "apps" / "other" / u8path("栗栗助手.exe")));
  // An empty install lock file is expected to be removed along with the program.
  write_file(update_processes::install_lock_path(pf::absolute_path(target)), "");
  // Shared per-user data under LOCALAPPDATA must survive when the data is kept.
  fs::create_directories(box.local() / "KivoFishing" / "runtime");

  UninstallResult result = uninstall(target, false, options);

  EXPECT_EQ(result.state, "uninstalled");
  EXPECT_FALSE(result.clear_data);
  EXPECT_FALSE(result.shared_data_cleared);
  EXPECT_EQ(stopped, std::vector<std::string>{install});
  for (const auto& [name, bytes] : program_files()) EXPECT_FALSE(present(file(name))) << name;
  EXPECT_FALSE(present(file("卸载栗栗助手.exe")));
  EXPECT_FALSE(present(file(".kivo-installation.json")));
  EXPECT_FALSE(present(file("_internal/lib")));
  EXPECT_EQ(read_file(file("_internal/user/own.txt")), "mine too");
  EXPECT_EQ(read_file(file("user-notes.txt")), "mine");
  EXPECT_EQ(read_file(file("data/settings.json")), "{}");
  EXPECT_FALSE(present(own));
  EXPECT_TRUE(present(other_install / "previous" / "_internal" / "old.dll"));
  EXPECT_TRUE(present(other_backup / "plan.json"));  // its plan names another work directory's backup
  EXPECT_TRUE(present(upper / "plan.json"));
  EXPECT_FALSE(present(desktop));
  EXPECT_TRUE(present(programs));
  EXPECT_FALSE(present(update_processes::install_lock_path(pf::absolute_path(target))));
  EXPECT_TRUE(present(box.local() / "KivoFishing" / "runtime"));
  // Exactly one leftovers warning is expected. It names the data folder, _internal (still holding
  // the user's file) and the notes file.
  ASSERT_EQ(result.warnings.size(), 1u);
  const std::string& warning = result.warnings[0];
  EXPECT_EQ(warning.rfind(kLeftoversPrefix, 0), 0u) << warning;
  for (const char* name : {"data", "_internal", "user-notes.txt"}) EXPECT_NE(warning.find(name), std::string::npos);
}

TEST_F(UninstallTest, ClearingDataAsTheOnlyCopyLeavesNothing) {
  fs::create_directories(file("data/cache"));
  write_file(file("data/cache/x"), "x");
  for (const char* name : {"runtime", "cloud-pc", "updates"}) {
    fs::create_directories(box.local() / "KivoFishing" / name);
    write_file(box.local() / "KivoFishing" / name / "record", "r");
  }
  fs::create_directories(box.temp() / "KivoFishing-runtime");
  // This Desktop link targets an executable name that is not among the program files, but it
  // points into the installation and is still expected to be removed.
  box.link("Desktop", text(pf::absolute_path(target) / u8path("栗栗助手1.2.3.exe")));

  UninstallResult result = uninstall(target, true, options);

  EXPECT_TRUE(result.clear_data);
  EXPECT_TRUE(result.shared_data_cleared);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(present(target));
  EXPECT_FALSE(present(box.local() / "KivoFishing"));
  EXPECT_FALSE(present(box.temp() / "KivoFishing-runtime"));
  EXPECT_FALSE(present(box.shell().desktop_link()));
  // The JSON form carries the state, both flags and the warnings; an empty warnings list is still
  // present as [].
  EXPECT_EQ(result.to_json(), parse_json(R"({"state":"uninstalled","clear_data":true,"shared_data_cleared":true,"warnings":[]})"));
}

TEST_F(UninstallTest, ClearingDataKeepsSharedDataWhileAnotherCopyExists) {
  fs::create_directories(file("data"));
  fs::create_directories(box.local() / "KivoFishing" / "runtime");
  const fs::path elsewhere = box.root() / "apps" / "portable";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Two independent ways another copy counts: it is reported as registered, or a process is
  // running from it.
  std::vector<Case> cases = {
      {"registered", [&] { options.others = [&] { return std::vector<fs::path>{elsewhere}; }; }},
      {"running", [&] {
         options.processes = [&](const std::optional<fs::path>& installation) {
           // Processes are queried for all installations, not filtered to this one.
           EXPECT_FALSE(installation.has_value());
           // Only the row whose program lies outside this installation may count as another copy.
           return std::vector<update_processes::ProcessRow>{
               {1, pf::absolute_path(target) / u8path("栗栗助手.exe"), 1},  // this copy's own: not another
               {2, elsewhere / u8path("栗栗助手.exe"), 2}};
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reinstalls, because the previous case removed the target. Resetting `others` keeps
    // the "registered" hook from deciding the "running" case.
    receipt = box.install(target, program_files());
    fs::create_directories(file("data"));
    options.others = [] { return std::vector<fs::path>{}; };
    c.arrange();
    UninstallResult result = uninstall(target, true, options);
    EXPECT_FALSE(result.shared_data_cleared);
    EXPECT_EQ(result.warnings, std::vector<std::string>{kSharedKept});
    EXPECT_FALSE(present(target));
    EXPECT_TRUE(present(box.local() / "KivoFishing" / "runtime"));
  }
}

TEST_F(UninstallTest, NineUserFilesNameTheFirstEight) {
  for (int i = 1; i <= 9; ++i) write_file(file("user" + std::to_string(i) + ".txt"), "u");
  // Nine user files remain beside the program, one more than the warning may name.
  std::vector<std::string> listing = pf::list_directory(target);
  UninstallResult result = uninstall(target, false, options);
  // The expected names come from the directory listing taken after the uninstall, in the order
  // list_directory returns them. The ninth entry of that order is left out.
  listing = pf::list_directory(target);
  ASSERT_EQ(listing.size(), 9u);
  std::string expected = kLeftoversPrefix;
  // Names are joined with "、", so eight names give seven separators after kLeftoversPrefix.
  for (int i = 0; i < 8; ++i) expected += (i ? "、" : "") + listing[i];
  EXPECT_EQ(result.warnings, std::vector<std::string>{expected});
}

// Every refusal happens before the first removal: the whole sandbox is as it was.
TEST_F(UninstallTest, RefusalsChangeNothing) {
  // Cases that need symbolic links are skipped where links cannot be created in the sandbox.
  const bool links = can_create_symlinks(box.root());
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json clear_data;
    std::string message;
    bool needs_links = false;
  };
  const std::string install = text(pf::absolute_path(target));
  const fs::path outside = box.root() / "outside";
  // clear_data is held as JSON, so a number or a text value can be passed through and rejected as
  // an invalid option.
  std::vector<Case> cases = {
      {"option given as a number", [] {}, 1, kInvalidOption},
      {"option given as text", [] {}, "true", kInvalidOption},
      {"listed file became a directory", [&] {
         pf::remove_file(file("先看这里.txt"));
         fs::create_directories(file("先看这里.txt"));
       }, false, kListedIsDirectory},
      {"receipt changed while stopping", [&] {
         // The receipt changes only during stop, after it has been read once. This is the one case
         // where the stop step is expected to have run.
         on_stop = [&] {
           Json changed = receipt;
           changed["version"] = "1.0.1";
           write_file(file(".kivo-installation.json"), dump_line(changed));
         };
       }, false, kReceiptChanged},
      {"receipt of another directory", [&] {
         // The copied receipt is unchanged except that it records another directory as the
         // installation.
         Json copied = receipt;
         copied["installation"] = text(box.root() / "apps" / "original");
         write_file(file(".kivo-installation.json"), dump_line(copied));
       }, false, "卸载信息无效，未删除任何文件。请重新安装后卸载。"},
      {"LOCALAPPDATA not set while clearing data", [&] { pf::unset_environment("LOCALAPPDATA"); }, true,
       "未设置 LOCALAPPDATA，找不到共用设置和记录，未删除任何文件。"},
      {"program directory replaced by a link", [&] {
         fs::create_directories(outside / "lib" / "deep");
         write_file(outside / "lib" / "core.dll", "core");
         write_file(outside / "lib" / "deep" / "data.bin", "deep");
         write_file(outside / "kivo-install.json", R"({"schema":1,"version":"1.0.0"})");
         fs::remove_all(file("_internal"));
         // The link leads to a copy with identical bytes, so every digest still matches and the
         // refusal can only come from the link itself.
         fs::create_directory_symlink(outside, file("_internal"));
       }, false, "更新目录不能是链接或重定向目录", true},
      {"link inside the data being cleared", [&] {
         fs::create_directories(file("data") / "sub");
         fs::create_directories(outside);
         write_file(outside / "precious", "p");
         // The link sits two levels down inside the data, so only a walk of the whole tree would
         // meet it.
         fs::create_directory_symlink(outside, file("data") / "sub" / "escape");
       }, true, "更新目录不能是链接或重定向目录", true},
      {"link inside a backup", [&] {
         fs::path work = box.work_dir(target, std::string(32, 'a'), install,
                                      text(target.parent_path() / (".kivo-update-" + std::string(32, 'a')) / "previous"));
         fs::create_directories(outside);
         write_file(outside / "precious", "p");
         fs::create_directory_symlink(outside, work / "previous" / "escape");
       }, false, "更新目录不能是链接或重定向目录", true},
      {"work directory that is a link", [&] {
         fs::create_directories(outside);
         write_file(outside / "plan.json", "{}");
         // A fresh 'e' id keeps this link apart from the installation's own work directory, and
         // its plan file is an empty object.
         fs::create_directory_symlink(outside, target.parent_path() / (".kivo-update-" + std::string(32, 'e')));
       }, false, "更新目录不能是链接或重定向目录", true},
  };
  // Each case starts from a rebuilt apps folder, fresh shared data and a fresh installation, with
  // LOCALAPPDATA set again because one case unsets it, and with the stop hooks cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_links && !links) continue;
    fs::remove_all(outside);
    fs::remove_all(target.parent_path());
    fs::create_directories(target.parent_path());
    pf::set_environment("LOCALAPPDATA", text(box.local()));
    fs::create_directories(box.local() / "KivoFishing" / "runtime");
    receipt = box.install(target, program_files());
    on_stop = nullptr;
    stopped.clear();
    c.arrange();
    auto before = box.snapshot();
    EXPECT_EQ(validation_message([&] { uninstall(target, c.clear_data, options); }), c.message);
    // Every case except the receipt change must be refused before stop is called.
    if (c.message != kReceiptChanged) {
      EXPECT_TRUE(stopped.empty());
    }
    auto after = box.snapshot();
    // The changed receipt is the test's own doing.
    before.erase(text(file(".kivo-installation.json").lexically_relative(box.root())));
    after.erase(text(file(".kivo-installation.json").lexically_relative(box.root())));
    EXPECT_EQ(before, after);
  }
}

// Another file system mounted inside what would be removed is never entered: the uninstall is
// refused before any change, so neither the mounted files nor the installation lose anything.
TEST_F(UninstallTest, MountedFileSystemsAreNeverEntered) {
  const fs::path outside = box.root() / "outside";
  fs::create_directories(outside);
  {
    // The probe checks that mounting works here at all, and its mount is undone at the end of the
    // block; if it fails, the test is skipped.
    ScopedMount probe(outside);
    if (!probe.mounted()) GTEST_SKIP() << probe.why_not();
  }
  const std::string install = text(pf::absolute_path(target));
  const std::string id(32, 'a');
  struct Case {
    const char* what;
    std::function<fs::path()> place;  // makes the directory to mount on
    bool bind;                        // a bind mount of `outside` (same device) instead of a tmpfs
  };
  const std::vector<Case> cases = {
      {"tmpfs inside the data being cleared", [&] { return file("data") / "sub" / "disk"; }, false},
      {"bind mount inside the data being cleared", [&] { return file("data") / "sub" / "bound"; }, true},
      {"tmpfs on the data folder itself", [&] { return file("data"); }, false},
      {"tmpfs inside a backup", [&] {
         const fs::path work = box.work_dir(target, id, install, text(target.parent_path() / (".kivo-update-" + id) / "previous"));
         return work / "previous" / "_internal" / "disk";
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target.parent_path());
    fs::create_directories(target.parent_path());
    receipt = box.install(target, program_files());
    write_file(outside / "precious", "p");
    const fs::path point = c.place();
    fs::create_directories(point);
    // An empty source path gives a tmpfs, while with `bind` the outside folder is mounted on the
    // point.
    ScopedMount mount(point, c.bind ? outside : fs::path());
    ASSERT_TRUE(mount.mounted()) << mount.why_not();
    // A file written into a tmpfs exists only on the mount, so it must still be readable there
    // after the refusal. With a bind mount the point already shows outside/precious.
    if (!c.bind) write_file(point / "precious", "p");
    const auto before = box.snapshot();
    EXPECT_EQ(validation_message([&] { uninstall(target, true, options); }), "更新目录不能是链接或重定向目录");
    EXPECT_TRUE(stopped.empty());
    // The snapshots also walk through the mount, so the mounted contents take part in the
    // comparison.
    EXPECT_EQ(before, box.snapshot());
    EXPECT_EQ(read_file(point / "precious"), "p");
  }
}

// A link planted where the install lock file belongs is never followed: nothing appears where it
// points, and a removal that is otherwise complete ends with the lock file's warning.
TEST_F(UninstallTest, LinkInPlaceOfTheLockFileIsNotFollowed) {
  if (!can_create_symlinks(box.root())) GTEST_SKIP() << "symbolic links cannot be created here";
  const fs::path lock = update_processes::install_lock_path(pf::absolute_path(target));
  const fs::path elsewhere = box.root() / "elsewhere.lock";
  // Replaces whatever is at the lock path with a symbolic link to a file in the sandbox that does
  // not exist.
  auto plant = [&] {
    fs::remove(lock);
    fs::create_symlink(elsewhere, lock);
  };
  std::vector<bool> planted_during = {false};
#ifndef _WIN32
  planted_during.push_back(true);  // a held lock file can be deleted here, not on Windows
#endif
  for (bool during : planted_during) {
    SCOPED_TRACE(during ? "planted while the uninstall runs" : "planted before it");
    fs::remove(lock);
    receipt = box.install(target, program_files());
    // In the "during" round the link is planted from inside the stop step, after the uninstall has
    // begun.
    on_stop = during ? std::function<void()>(plant) : nullptr;
    if (!during) plant();
    UninstallResult result = uninstall(target, false, options);
    EXPECT_EQ(result.state, "uninstalled");
    EXPECT_EQ(result.warnings, std::vector<std::string>{kLockKept});
    EXPECT_FALSE(present(target));
    // symlink_status does not follow links, so this also catches a dangling link having been
    // created at `elsewhere`.
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "created through the link";
    // The planted link stays where it was, and it accounts for the single kLockKept warning while
    // everything else is gone.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock)));
  }
}

TEST_F(UninstallTest, RefusedWhileAnUpdateHoldsEitherLock) {
  const fs::path installation = pf::absolute_path(target);
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "install lock file" : "update mutex");
    std::atomic<bool> held{false}, done{false};
    // Held by another thread: a mutex is re-entrant for the thread that owns it on Windows.
    std::thread holder([&] {
      std::optional<update_processes::InstallLock> file;
      std::optional<update_processes::UpdateGuard> mutex;
      // Case 0 holds the install lock file and case 1 the update mutex; the thread keeps it until
      // `done` is set.
      if (which == 0) file.emplace(installation);
      else mutex.emplace(installation);
      held = true;
      while (!done) sleep_seconds(0.01);
      if (mutex) mutex->release();
    });
    while (!held) sleep_seconds(0.01);
    auto before = box.snapshot();
    EXPECT_EQ(validation_message([&] { uninstall(target, false, options); }), update_processes::kUpdatingMessage);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(before, box.snapshot());
    done = true;
    holder.join();
  }
  // With both holders gone the uninstall succeeds, so the refusals above came from the locks
  // alone.
  EXPECT_NO_THROW(uninstall(target, false, options));
}

TEST_F(UninstallTest, ARunStoppedHalfWayFinishesWhenStartedAgain) {
  int removals = 0;
  options.remove = [&](const fs::path& path) {
    // The third removal throws as if the process had been killed, after two removals have already
    // taken place.
    if (++removals == 3) throw OsError("killed here", std::nullopt, 5);
    remove_path(path);
  };
  box.link("Desktop", text(pf::absolute_path(target) / u8path("栗栗助手.exe")));
  EXPECT_THROW(uninstall(target, false, options), OsError);
  // After the interruption the uninstaller, the receipt and the Desktop link are still there, so
  // the second run finds the installation again.
  EXPECT_TRUE(present(file("卸载栗栗助手.exe")));
  EXPECT_TRUE(present(file(".kivo-installation.json")));
  EXPECT_TRUE(present(box.shell().desktop_link()));

  options.remove = nullptr;
  // The second run uses the default remover and must finish with no warnings and no trace of the
  // target.
  UninstallResult result = uninstall(target, false, options);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(present(target));
  EXPECT_FALSE(present(box.shell().desktop_link()));
}

// An entry in a shortcut slot that cannot be read as a link (a folder, a file of the user's, a
// damaged link, a link to a link file) is no installation's: it stays with a warning, the link of
// the other slot into the installation goes, and the uninstall finishes. Nothing outside the
// installation changes.
TEST_F(UninstallTest, AnEntryThatIsNoLinkStaysAndTheUninstallFinishes) {
  // This link file lies outside the slots and points into each round's copy. Its bytes supply the
  // truncated contents for the damaged-link case.
  const fs::path own_link = box.root() / "outside" / u8path("栗栗助手.lnk");
  fs::create_directories(own_link.parent_path());
  std::string own_link_bytes;
  const bool links = can_create_symlinks(box.root());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool needs_links = false;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& link) { write_file(link / "inside.txt", "kept"); }},
      {"file of the user's", [](const fs::path& link) { write_file(link, "my notes"); }},
      {"damaged link", [&](const fs::path& link) { write_file(link, own_link_bytes.substr(0, 30)); }},
      {"link to a link file into the installation", [&](const fs::path& link) { fs::create_symlink(own_link, link); },
       true},
  };
  const std::string slots[] = {"Desktop", "Programs"};
  int round = 0;
  // Each case is tried in each slot, giving eight rounds. Every round uses its own copy directory,
  // copy1 to copy8, so earlier rounds cannot interfere.
  for (int slot = 0; slot < 2; ++slot) {
    for (const auto& c : cases) {
      SCOPED_TRACE(slots[slot] + ": " + c.name);
      if (c.needs_links && !links) continue;
      const fs::path copy = box.root() / "apps" / ("copy" + std::to_string(++round));
      box.install(copy, program_files());
      // A link file of another place that points into this installation: followed, it would count
      // as the installation's own.
      const std::string program = text(pf::absolute_path(copy) / u8path("栗栗助手.exe"));
      pf::write_link(own_link, program, text(pf::absolute_path(copy)), program, 0);
      own_link_bytes = read_file(own_link);
      // The unreadable entry goes into one slot, and a real link into the copy goes into the
      // other.
      const fs::path junk = slot == 0 ? box.shell().desktop_link() : box.shell().programs_link();
      const fs::path ours = box.link(slots[1 - slot], program);
      c.plant(junk);
      // Everything except the copy and the real link must be unchanged, because only those two are
      // expected to go.
      auto outside_copy = [&] {
        auto items = box.snapshot();
        std::erase_if(items, [&](const auto& item) {
          const fs::path path = box.root() / u8path(item.first);
          return update_install::path_within(path, copy) || update_install::same_path(path, ours);
        });
        return items;
      };
      const auto before = outside_copy();

      UninstallResult result = uninstall(copy, false, options);

      EXPECT_EQ(result.state, "uninstalled");
      EXPECT_EQ(result.warnings, std::vector<std::string>{std::string(installation_store::SHORTCUT_KEPT_PREFIX) + text(junk)});
      EXPECT_FALSE(present(copy));
      EXPECT_FALSE(present(ours));
      EXPECT_EQ(outside_copy(), before);
      // The planted entry is removed so the slot is free for the next round; own_link is rewritten
      // each round.
      fs::remove_all(junk);
    }
  }
}

// The demo application running from the installation is made to end before anything goes.
TEST_F(UninstallTest, RunningProgramIsStoppedFirst) {
  std::map<std::string, std::string> files = program_files();
  files["_internal/demo-app.json"] = R"({"version": "1.0.0", "start": "no-ack"})";
  files.erase("栗栗助手.exe");
  receipt = box.install(target, files);
  fs::copy_file(pf::path_from_text(KIVO_DEMO_APP), file("栗栗助手.exe"), fs::copy_options::overwrite_existing);
  // The demo executable replaced the listed file, so its digest is written back into the receipt
  // to keep it owned.
  receipt["files"]["栗栗助手.exe"] = update_install::sha256(file("栗栗助手.exe"));
  write_file(file(".kivo-installation.json"), dump_line(receipt));

  pf::SpawnOptions start;
  start.program = pf::absolute_path(file("栗栗助手.exe"));
  start.working_directory = target;
  start.stdin_mode = start.stdout_mode = start.stderr_mode = pf::Stdio::kNull;
  pf::Child app = pf::spawn(start);
  const double begin = monotonic_seconds();
  // The test waits up to 30 seconds for the started program to show up as a process of the
  // installation.
  while (update_processes::installation_processes(pf::absolute_path(target)).empty() &&
         monotonic_seconds() - begin < 30)
    sleep_seconds(0.1);
  ASSERT_FALSE(update_processes::installation_processes(pf::absolute_path(target)).empty());

  // Default options make the process lookup real; only `others` is stubbed, and stop is replaced.
  options = UninstallOptions();
  options.others = [] { return std::vector<fs::path>{}; };
  // Without a window (Wine without a graphics driver) only the termination ends it; keep it short.
  options.stop = [](const fs::path& t) {
    update_processes::StopOptions stop;
    stop.grace = 2;
    update_processes::stop_installation(t, stop);
  };
  UninstallResult result = uninstall(target, false, options);
  // The program must have ended within ten seconds after uninstall returns.
  EXPECT_TRUE(app.wait(10).has_value());
  EXPECT_FALSE(present(target));
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(UninstallTest, StopFailureRemovesNothing) {
  // A stop that throws must leave every byte of the sandbox as it was.
  options.stop = [](const fs::path&) { throw RuntimeError("仍有助手进程占用安装目录，本次未替换；请关闭后重试"); };
  auto before = box.snapshot();
  EXPECT_THROW(uninstall(target, false, options), RuntimeError);
  EXPECT_EQ(before, box.snapshot());
}

// remove_path handles a nested tree, a plain file and a path that does not exist, none of them
// raising an error.
TEST(RemovePath, RemovesTreesAndToleratesNothing) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "a" / "b");
  write_file(dir / "tree" / "a" / "b" / "f", "x");
  write_file(dir / "file", "y");
  remove_path(dir / "tree");
  remove_path(dir / "file");
  remove_path(dir / "missing");
  EXPECT_TRUE(pf::list_directory(dir.path()).empty());
}

#ifdef _WIN32
// A file another program holds open without delete sharing: waited out while it is brief, the
// sharing violation raised once the limit has passed.
TEST(RemovePath, WaitsOutABriefSharingViolation) {
  TempDir dir;
  const fs::path held = dir / "held.dll";
  write_file(held, "x");
  {
    // While this handle is open, a removal limited to 0.6 seconds must give up with the sharing
    // violation.
    pf::File file = pf::File::open(held, pf::File::Mode::kCreateTruncate);
    RemoveOptions options;
    options.seconds = 0.6;
    try {
      remove_path(held, options);
      ADD_FAILURE() << "removed while held";
    } catch (const OsError& error) {
      EXPECT_TRUE(error.has_winerror({kErrorSharingViolation})) << error.what();
    }
  }
  std::atomic<bool> opened{false};
  // The second holder keeps the file open for about a second, and remove_path with its default
  // limit is expected to wait that out and succeed.
  std::thread holder([&] {
    pf::File file = pf::File::open(held, pf::File::Mode::kCreateTruncate);
    opened = true;
    sleep_seconds(1);
  });
  while (!opened) sleep_seconds(0.01);
  remove_path(held);
  holder.join();
  EXPECT_FALSE(present(held));
}
#endif

}  // namespace
}  // namespace kivo::uninstall_install
