#include "core/update_processes/locks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/errors.h"
#include "core/update_recovery/lock_pair.h"
#include "platform/fs.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"
#include "tests/update_processes/process_fixture.h"

namespace kivo::update_processes {
namespace {

using testing::Children;
using testing::TempDir;
using testing::u8path;
using testing::wait_for_file;

constexpr int kBusy = 3;  // the child's exit code for a lock that another holder has

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(InstallLockName, PublishedExample) {
  EXPECT_EQ(install_lock_name(u8path("D:\\Apps\\Demo")), ".kivo-install-4f744acdeb82cf18bafc.lock");
}

TEST(UpdateMutexName, PublishedExample) {
  if (!kWindows) GTEST_SKIP() << "a drive-letter path is relative here";
  EXPECT_EQ(detail::key(u8path("D:\\Apps\\Demo")), "d:\\apps\\demo");
  EXPECT_EQ(detail::key(u8path("D:/Apps/./Other/../Demo/")), "d:\\apps\\demo");
  EXPECT_EQ(detail::mutex(u8path("D:\\Apps\\Demo")),
            "Local\\KivoUpdate-4f744acdeb82cf18bafcfc48eeec0ff223725e0d7dcd54633607dfbc030266ce");
}

TEST(InstallLockName, SpellingsOfOnePathShareBothLocks) {
  TempDir dir;
  fs::path lower = dir / "apps/demo";
  fs::path upper = dir / "apps/DEMO";
  EXPECT_EQ(install_lock_path(lower), install_lock_path(upper));
  EXPECT_EQ(install_lock_path(lower).parent_path(), dir / "apps");
  EXPECT_EQ(detail::mutex(lower), detail::mutex(upper));
  // The key is taken over the absolute, normalised path.
  EXPECT_EQ(detail::mutex(lower), detail::mutex(dir / "apps/x/../demo"));
}

TEST(InstallLockName, SharpSFoldsToSsButNotInTheMutex) {
  TempDir dir;
  fs::path sharp = dir / "Straße";
  fs::path doubled = dir / "STRASSE";
  EXPECT_EQ(install_lock_name(sharp), install_lock_name(doubled));
  // Lower-casing keeps the sharp s, so the mutex is another one.
  EXPECT_NE(detail::mutex(sharp), detail::mutex(doubled));
  EXPECT_EQ(detail::mutex(sharp), detail::mutex(dir / "STRAßE"));
}

TEST(InstallLock, NotReentrantNeverWrittenAndLeftInPlace) {
  TempDir dir;
  fs::path install = dir / "app";
  fs::path file = install_lock_path(install);
  {
    InstallLock first(install);
    try {
      InstallLock second(install);
      ADD_FAILURE() << "a second holder took the lock";
    } catch (const OsError& error) {
      EXPECT_EQ(error.errnum(), EACCES);
      EXPECT_FALSE(error.winerror());
    }
    first.release();
    first.release();
    InstallLock again(install);
  }
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

// Deleting a held lock file would let the next process lock a new file of the same name while the
// holder still has the old one; the uninstaller relies on the deletion failing instead.
TEST(InstallLock, HeldFileCannotBeDeleted) {
  if (!kWindows) GTEST_SKIP() << "only Windows refuses to delete an open file";
  TempDir dir;
  fs::path install = dir / "app";
  fs::path file = install_lock_path(install);
  {
    InstallLock lock(install);
    try {
      platform::remove_file(file);
      ADD_FAILURE() << "deleted a held lock file";
    } catch (const OsError& error) {
      EXPECT_TRUE(error.has_winerror({32})) << error.what();
    }
  }
  EXPECT_TRUE(fs::exists(file));
  platform::remove_file(file);
}

TEST(InstallLock, MissingParentIsAnOsError) {
  TempDir dir;
  EXPECT_THROW(InstallLock(dir / "missing/app"), OsError);
}

// Cross-process tests: a holder child takes a lock, signals through a file that it holds it,
// and gives it back once the test creates the release file.
class UpdateLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_ / "app";
#ifndef _WIN32
    // The named locks live in the per-user runtime directory; the children inherit this one.
    runtime_ = dir_ / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    environment_.set("XDG_RUNTIME_DIR", runtime_);
#endif
  }

  // Starts a child holding `what` ("hold-lock", "hold-guard") and waits until it holds it.
  std::uint32_t hold(const std::string& what) {
    ready_ = dir_ / ("ready-" + std::to_string(++count_));
    release_ = dir_ / ("release-" + std::to_string(count_));
    std::uint32_t pid = children_.start(
        testing::process_child_path(),
        {what, platform::path_text(install_), platform::path_text(ready_), platform::path_text(release_)});
    if (!wait_for_file(ready_)) throw std::runtime_error("holder did not start");
    return pid;
  }
  // Lets the last holder give its lock back and exit; returns its exit code.
  std::optional<int> let_go(std::uint32_t pid) {
    testing::write_file(release_, "");
    return children_.wait(pid, 60);
  }
  // Runs the child's single attempt ("try-lock", "try-guard") and returns its exit code.
  std::optional<int> attempt(const std::string& what) {
    std::uint32_t pid = children_.start(testing::process_child_path(), {what, platform::path_text(install_)});
    return children_.wait(pid, 60);
  }

  TempDir dir_;
  fs::path install_;
  fs::path runtime_;
  testing::ScopedEnvironment environment_;
  fs::path ready_, release_;
  int count_ = 0;
  Children children_;
};

TEST_F(UpdateLocks, ReleaseTwiceIsHarmless) {
  UpdateGuard guard(install_);
  EXPECT_TRUE(installation_is_updating(install_));
  guard.release();
  guard.release();
  EXPECT_FALSE(guard.held());
  EXPECT_FALSE(installation_is_updating(install_));
}

TEST_F(UpdateLocks, SecondHolderOfTheLockFileFailsAtOnce) {
  std::uint32_t holder = hold("hold-lock");
  try {
    InstallLock lock(install_);
    ADD_FAILURE() << "took a lock file that another process holds";
  } catch (const OsError& error) {
    EXPECT_EQ(error.errnum(), EACCES);
    EXPECT_FALSE(error.winerror());
  }
  EXPECT_EQ(let_go(holder), 0);
  {
    InstallLock lock(install_);
    EXPECT_EQ(attempt("try-lock"), kBusy);
  }
  EXPECT_TRUE(fs::exists(install_lock_path(install_)));
  EXPECT_EQ(attempt("try-lock"), 0);
}

TEST_F(UpdateLocks, UpdatingWhileAnotherProcessHoldsTheGuard) {
  EXPECT_FALSE(installation_is_updating(install_));
  std::uint32_t holder = hold("hold-guard");
  EXPECT_TRUE(installation_is_updating(install_));
  try {
    UpdateGuard guard(install_);
    ADD_FAILURE() << "took an update mutex that another process owns";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "这份助手正在更新，请等待完成");
  }
  // The failed attempt gave its handle back: the holder's mutex is still the only one.
  EXPECT_TRUE(installation_is_updating(install_));
  EXPECT_EQ(let_go(holder), 0);
  EXPECT_FALSE(installation_is_updating(install_));
  UpdateGuard guard(install_);
  EXPECT_EQ(attempt("try-guard"), kBusy);
}

TEST_F(UpdateLocks, LocksOfAKilledHolderAreTakenOver) {
  std::uint32_t guard_holder = hold("hold-guard");
  std::uint32_t lock_holder = hold("hold-lock");
  children_.kill(guard_holder);
  children_.kill(lock_holder);
  EXPECT_FALSE(installation_is_updating(install_));
  UpdateGuard guard(install_);
  InstallLock lock(install_);
  EXPECT_TRUE(guard.held());
  EXPECT_TRUE(lock.held());
}

TEST_F(UpdateLocks, PairGivesTheLockFileBackWhenTheMutexIsBusy) {
  std::uint32_t holder = hold("hold-guard");
  bool ran = false;
  try {
    update_recovery::detail::lock(install_, [&] { ran = true; });
    ADD_FAILURE() << "the pair took a busy mutex";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "这份助手正在更新，请等待完成");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(attempt("try-lock"), 0);
  EXPECT_EQ(let_go(holder), 0);
}

TEST_F(UpdateLocks, PairHoldsBothForTheBlockAndGivesThemBackOnError) {
  int result = update_recovery::detail::lock(install_, [&] {
    EXPECT_EQ(attempt("try-lock"), kBusy);
    EXPECT_EQ(attempt("try-guard"), kBusy);
    EXPECT_TRUE(installation_is_updating(install_));
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_THROW(update_recovery::detail::lock(install_, [] { throw RuntimeError("block failed"); }), RuntimeError);
  EXPECT_FALSE(installation_is_updating(install_));
  EXPECT_EQ(attempt("try-lock"), 0);
  EXPECT_EQ(attempt("try-guard"), 0);
}

}  // namespace
}  // namespace kivo::update_processes
