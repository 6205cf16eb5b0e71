/*
 * Tests the registry key layer: values that round-trip with case-blind names, error codes for
 * missing and wrongly typed values, recursive subkey deletion, two writer processes at once, a
 * writer killed mid-write, and injected write failures. The fixture gives each test a random root
 * key and deletes it in TearDown. The writer tests run kivo_registry_child, found beside the test
 * executable, and read its keys back through the subkeys helper.
 */
#include "platform/registry.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/environment.h"
#include "tests/support/faults.h"
#include "tests/support/test_support.h"

namespace kivo::platform {
namespace {

// Every test works below a key of its own, removed afterwards; on POSIX the whole store lives in
// the test's directory.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in SetUp, before any test body reaches the store, so the registry's configuration home
    // resolves into this test's temporary directory.
    environment_.set("XDG_CONFIG_HOME", dir_.path() / "config");
  }
  void TearDown() override {
    // A failed cleanup is swallowed, so a test that never created root_, or already removed it,
    // does not fail in TearDown.
    try {
      delete_registry_key(root_);
    } catch (const OsError&) {
    }
  }

  // The code of the OsError that `action` raises, or 0.
  static std::uint32_t code_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const OsError& error) {
      // An OsError without a Windows code maps to 0xFFFFFFFF, so it cannot be mistaken for 0, the
      // result when nothing was thrown.
      return error.winerror().value_or(0xFFFFFFFF);
    }
    return 0;
  }

  std::vector<std::string> subkeys(const std::string& path) {
    auto key = RegistryKey::open(path);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < key.subkey_count(); ++i) names.push_back(*key.subkey_name(i));
    // One index past the count must yield nullopt, and every listing checks this.
    EXPECT_EQ(key.subkey_name(key.subkey_count()), std::nullopt);
    return names;
  }

  fs::path child_path() {
    fs::path self = current_executable();
    // The child takes the test executable's extension, for example ".exe" on Windows and none
    // elsewhere.
    return self.parent_path() / (std::string("kivo_registry_child") + self.extension().string());
  }

  testing::TempDir dir_;
  testing::ScopedEnvironment environment_;
  // The random hex suffix keeps each test's keys apart from other runs and from leftovers.
  std::string root_ = "Software\\KivoTests\\" + uuid4_hex();
};

TEST_F(RegistryTest, Values_RoundTripAndAnswerMissingAndWrongTypeAlike) {
  auto key = RegistryKey::create(root_ + "\\Entry");
  key.set_string("Name", "栗栗助手 é");
  key.set_dword("Flag", 1);
  key.set_string("Other", "x");
  // Writing "name" overwrites "Name", so the reopened key still holds three values with "Name"
  // first.
  key.set_string("name", "replaced");  // value names ignore case and keep their place

  auto reopened = RegistryKey::open(root_ + "\\ENTRY");
  EXPECT_EQ(reopened.get_string("NAME"), "replaced");
  EXPECT_EQ(reopened.get_dword("Flag"), 1u);
  auto values = reopened.values();
  ASSERT_EQ(values.size(), 3u);
  // Windows and the file store list values in creation order; Wine sorts them by name.
  if (!testing::under_wine()) {
    EXPECT_EQ(values[0].name, "Name");
    EXPECT_EQ(values[1].name, "Flag");
    EXPECT_EQ(values[2].name, "Other");
  }
  for (const auto& value : values) {
    if (value.name == "Flag") {
      EXPECT_EQ(value.type, RegistryType::kDword);
      EXPECT_EQ(value.dword, 1u);
    } else {
      EXPECT_EQ(value.type, RegistryType::kString);
      EXPECT_EQ(value.text, value.name == "Name" ? "replaced" : "x");
    }
  }

  EXPECT_EQ(code_of([&] { reopened.get_string("Missing"); }), kErrorFileNotFound);
  EXPECT_EQ(code_of([&] { reopened.get_string("Flag"); }), kErrorUnsupportedType);
  EXPECT_EQ(code_of([&] { reopened.get_dword("Name"); }), kErrorUnsupportedType);
  EXPECT_EQ(code_of([&] { RegistryKey::open(root_ + "\\Missing"); }), kErrorFileNotFound);
  EXPECT_EQ(code_of([&] { delete_registry_key(root_ + "\\Missing"); }), kErrorFileNotFound);
  // code_of has already checked the code; this checks that registry_missing classifies the same
  // failure as a missing key.
  try {
    RegistryKey::open(root_ + "\\Missing");
  } catch (const OsError& error) {
    EXPECT_TRUE(registry_missing(error));
  }
}

TEST_F(RegistryTest, Subkeys_AreEnumeratedAndDeletedWithTheirChildren) {
  RegistryKey::create(root_ + "\\b");
  RegistryKey::create(root_ + "\\A\\deep\\deeper");
  RegistryKey::create(root_ + "\\c");
  auto names = subkeys(root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));

  // The lowercase "a" still matches "A", and one call removes it together with deep and deeper.
  delete_registry_key(root_ + "\\a");
  EXPECT_EQ(code_of([&] { RegistryKey::open(root_ + "\\A\\deep"); }), kErrorFileNotFound);
  names = subkeys(root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
}

TEST_F(RegistryTest, Writers_InTwoProcessesAtOnceBothLand) {
  SpawnOptions options;
  options.program = child_path();
  // Each child writes 40 keys, each holding a 100-byte value, under its own parent.
  options.arguments = {root_ + "\\one", "40", "100"};
  auto one = spawn(options);
  options.arguments = {root_ + "\\two", "40", "100"};
  auto two = spawn(options);
  EXPECT_EQ(one.wait(120), 0);
  EXPECT_EQ(two.wait(120), 0);
  EXPECT_EQ(subkeys(root_ + "\\one").size(), 40u);
  EXPECT_EQ(subkeys(root_ + "\\two").size(), 40u);
}

TEST_F(RegistryTest, Store_SurvivesAWriterKilledMidWrite) {
  SpawnOptions options;
  options.program = child_path();
  // COUNT 0 writes until killed, and 200000-byte values widen the span in which the kill can land
  // mid-write.
  options.arguments = {root_ + "\\crash", "0", "200000"};
  for (int round = 0; round < 3; ++round) {
    auto child = spawn(options);
    // The wait grows from 150 to 250 to 350 ms over the rounds, so the kills land at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    child.kill();
    child.wait(30);
    // Whatever moment the kill hit, the store reads back whole: the keys form an unbroken series
    // and every value there is complete.
    std::vector<std::string> names;
    try {
      names = subkeys(root_ + "\\crash");
    } catch (const OsError& error) {
      // A kill before the first key leaves no "crash" key at all, and that is the only failure
      // accepted here.
      ASSERT_TRUE(registry_missing(error)) << error.what();
      continue;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      char expected[32];
      // The unsorted listing must read k00000, k00001 and so on without a gap; index 3, for
      // example, must be "k00003".
      std::snprintf(expected, sizeof expected, "k%05zu", i);
      EXPECT_EQ(names[i], expected);
      try {
        EXPECT_EQ(RegistryKey::open(root_ + "\\crash\\" + names[i]).get_string("v").size(), 200000u);
      } catch (const OsError& error) {
        // Killed between creating the last key and setting its value.
        EXPECT_EQ(i + 1, names.size()) << error.what();
      }
    }
  }
}

TEST_F(RegistryTest, Store_KeepsItsOldContentWhenAWriteFails) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's registry has no file of ours to fail";
#else
  auto key = RegistryKey::create(root_);
  key.set_string("v", "old");
  // An I/O error is armed on the write, the sync and the replace in turn, and after each failed
  // set the reopened key must still read "old".
  for (FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kReplace}) {
    testing::ArmedFaults faults;
    faults.arm(op, 1, testing::fault::kIoError);
    EXPECT_THROW(key.set_string("v", "new"), OsError);
    faults.disarm();
    EXPECT_EQ(RegistryKey::open(root_).get_string("v"), "old");
  }
#endif
}

}  // namespace
}  // namespace kivo::platform
