/*
 * Tests the per-user uninstall registry entries. registry_key maps a directory to one key, and
 * register_installation writes display values only after a valid receipt is found.
 * unregister_installation removes an entry only when its InstallLocation names the directory.
 * registered_targets lists managed directories from entries with the prefix. The same tests run
 * against the Windows registry and the POSIX file store that the sandbox redirects through
 * XDG_CONFIG_HOME.
 */
#include "core/installation_store/registration.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/errors.h"
#include "core/installation_store/receipt.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "tests/installation_store/store_fixture.h"

namespace kivo::installation_store {
namespace {

using testing::u8path;
using testing::validation_message;
using testing::write_file;
namespace pf = kivo::platform;

// A linear search is used because the lists here are short.
bool contains(const std::vector<fs::path>& list, const fs::path& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

class RegistrationTest : public ::testing::Test {
 protected:
  testing::UserSandbox box_;
  fs::path app_ = box_.apps() / "app";

  // A managed installation with a valid receipt, whose entry the sandbox removes afterwards.
  fs::path installed(const fs::path& dir) {
    testing::make_managed(dir);
    testing::write_receipt(dir, testing::receipt_for(dir));
    box_.forget_key(registry_key(dir));
    return dir;
  }

  // Only a missing-key error means "no entry". Any other OS error is rethrown, so a broken store
  // fails the test instead of passing as absent.
  bool has_entry(const fs::path& dir) {
    try {
      pf::RegistryKey::open(registry_key(dir));
      return true;
    } catch (const OsError& error) {
      if (pf::registry_missing(error)) return false;
      throw;
    }
  }
};

// One directory has one key however it is spelled; directories that the file system tells apart
// by letter case alone (POSIX) are two installations with a key each.
TEST_F(RegistrationTest, RegistryKey_IsOneKeyPerDirectoryHoweverSpelled) {
  // The key is the Uninstall base plus the KivoAssistant- prefix and 24 lowercase hex characters
  // derived from the directory.
  std::string key = registry_key(app_);
  EXPECT_TRUE(std::regex_match(key, std::regex(R"(Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KivoAssistant-[0-9a-f]{24})")))
      << key;
  std::string upper = pf::path_text(app_);
  // On POSIX the uppercased path is a different directory and must get its own key. On Windows it
  // names the same directory and must give the same key.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
#ifdef _WIN32
  EXPECT_EQ(registry_key(pf::path_from_text(upper)), key);
#else
  EXPECT_NE(registry_key(pf::path_from_text(upper)), key);
#endif
#ifdef _WIN32
  std::string slashed = pf::path_text(app_);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(registry_key(pf::path_from_text(slashed)), key);
#endif
  EXPECT_NE(registry_key(box_.apps() / "other"), key);
}

// Publisher is set beforehand and is neither overwritten nor moved, so it stays first. The seven
// values then follow in the order register_installation writes them.
TEST_F(RegistrationTest, Register_WritesTheSevenValuesInOrder) {
  installed(app_);
  auto key = pf::RegistryKey::create(registry_key(app_));
  key.set_string("Publisher", "kept");
  register_installation(app_, "4.5.6");

  auto values = pf::RegistryKey::open(registry_key(app_)).values();
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  std::vector<std::string> expected = {"Publisher",       "DisplayName", "DisplayVersion", "InstallLocation",
                                       "DisplayIcon",     "UninstallString", "NoModify",   "NoRepair"};
  // Wine enumerates values sorted by name; elsewhere the order is the order of writing.
  if (testing::under_wine()) std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // A missing value records a failure and returns an empty RegistryValue, so the remaining checks
  // still run and report their own results.
  auto value = [&](const std::string& name) {
    for (const auto& v : values)
      if (v.name == name) return v;
    ADD_FAILURE() << name;
    return pf::RegistryValue{};
  };
  auto text = [&](const std::string& name) {
    auto v = value(name);
    EXPECT_EQ(v.type, pf::RegistryType::kString) << name;
    return v.text;
  };
  EXPECT_EQ(text("Publisher"), "kept");
  EXPECT_EQ(text("DisplayName"), "栗栗助手");
  EXPECT_EQ(text("DisplayVersion"), "4.5.6");
  EXPECT_EQ(text("InstallLocation"), pf::path_text(app_));
  EXPECT_EQ(text("DisplayIcon"), pf::path_text(app_ / u8path("栗栗助手.exe")));
  // The uninstaller path is wrapped in double quotes, so a path with spaces is read as one program
  // path.
  EXPECT_EQ(text("UninstallString"), "\"" + pf::path_text(app_ / u8path("卸载栗栗助手.exe")) + "\"");
  for (const char* name : {"NoModify", "NoRepair"}) {
    EXPECT_EQ(value(name).type, pf::RegistryType::kDword) << name;
    EXPECT_EQ(value(name).dword, 1u) << name;
  }
  // After registration, the directory shows up in the listing that other code scans.
  EXPECT_TRUE(contains(registered_targets(), app_));
}

// An outside reader sees what the program wrote: Wine's own registry tool.
TEST_F(RegistrationTest, Register_IsReadBackByTheSystemsRegistryTool) {
  if (!testing::under_wine()) GTEST_SKIP() << "the system's registry tool is checked under Wine";
  installed(app_);
  register_installation(app_, "4.5.6");
  pf::SpawnOptions options;
  options.program = "C:\\windows\\system32\\reg.exe";
  options.arguments = {"query", "HKCU\\" + registry_key(app_)};
  // The tool belongs to the real system folder, not to the sandbox's.
  options.remove_environment = {"WINDIR"};
  // The 60 is the timeout passed to run_capture.
  auto result = pf::run_capture(options, 60);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Names, types and the ASCII data; the console code page may not carry the Chinese texts.
  std::vector<std::string> rows;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Value rows are indented as name, REG_ type, then data. The unindented key header line does
    // not match, and a trailing carriage return is tolerated.
    if (std::regex_search(line, m, std::regex(R"(^\s+(\S+)\s+(REG_\w+)\s+(.*?)\r?$)"))) rows.push_back(m[1].str() + " " + m[2].str());
    if (line.find("InstallLocation") != std::string::npos) {
      EXPECT_NE(line.find(pf::path_text(app_)), std::string::npos) << line;
    }
    if (line.find("DisplayVersion") != std::string::npos) {
      EXPECT_NE(line.find("4.5.6"), std::string::npos) << line;
    }
    if (line.find("NoModify") != std::string::npos || line.find("NoRepair") != std::string::npos) {
      EXPECT_NE(line.find("0x1"), std::string::npos) << line;
    }
  }
  // Rows are sorted because only the set of names and types is compared here, not the tool's
  // output order.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"DisplayIcon REG_SZ", "DisplayName REG_SZ", "DisplayVersion REG_SZ",
                                            "InstallLocation REG_SZ", "NoModify REG_DWORD", "NoRepair REG_DWORD",
                                            "UninstallString REG_SZ"}))
      << result.out;

  // After unregistering, the same query must fail, so the tool sees the removal too.
  unregister_installation(app_);
  result = pf::run_capture(options, 60);
  EXPECT_NE(result.exit_code, 0) << "the entry is still there:\n" << result.out;
}

// The key is handed to the sandbox in case a faulty registration writes it. A missing receipt
// raises OsError, a receipt naming another directory gets kReceiptInvalid, and the home folder is
// refused by the target rules. No registry key is ever created.
TEST_F(RegistrationTest, Register_TouchesNothingWithoutAValidReceipt) {
  testing::make_managed(app_);
  box_.forget_key(registry_key(app_));
  EXPECT_THROW(register_installation(app_, "1.2.3"), OsError);
  Json receipt = testing::receipt_for(box_.apps() / "elsewhere");
  testing::write_receipt(app_, receipt);
  EXPECT_EQ(validation_message([&] { register_installation(app_, "1.2.3"); }), kReceiptInvalid);
  EXPECT_EQ(validation_message([&] { register_installation(box_.home(), "1.2.3"); }),
            "请使用独立的软件文件夹，不要直接安装到磁盘根目录、桌面或系统目录。");
  EXPECT_FALSE(has_entry(app_));
}

// Unregistering twice is harmless: the second call finds nothing and neither throws nor changes
// anything.
TEST_F(RegistrationTest, Unregister_RemovesOnlyTheEntryOfThisDirectory) {
  installed(app_);
  register_installation(app_, "1.2.3");
  unregister_installation(app_);
  EXPECT_FALSE(has_entry(app_));
  // Nothing there: no error, no change.
  EXPECT_NO_THROW(unregister_installation(app_));

  // An entry at this directory's key that names another directory stays.
  auto key = pf::RegistryKey::create(registry_key(app_));
  key.set_string("InstallLocation", pf::path_text(box_.apps() / "copy"));
  // A key whose InstallLocation names another directory raises kRegistrationMismatch and is kept.
  EXPECT_EQ(validation_message([&] { unregister_installation(app_); }), kRegistrationMismatch);
  EXPECT_TRUE(has_entry(app_));

  // An entry without a location is left as it is.
  pf::delete_registry_key(registry_key(app_));
  pf::RegistryKey::create(registry_key(app_)).set_string("DisplayName", "x");
  EXPECT_NO_THROW(unregister_installation(app_));
  EXPECT_TRUE(has_entry(app_));
}

// Both t1 and t8 point at a, so a is counted twice; duplicates are not merged. Entries for a
// vanished directory, a directory without the marker, no location, or the forbidden home folder
// are dropped. So are keys whose prefix differs, even only in letter case.
TEST_F(RegistrationTest, RegisteredTargets_ListsOnlyUsableManagedEntries) {
  const fs::path a = box_.apps() / "a";
  const fs::path gone = box_.apps() / "gone";
  const fs::path unmarked = box_.apps() / "unmarked";
  testing::make_managed(a);
  write_file(unmarked / u8path("栗栗助手.exe"), "program");
  testing::write_entry(box_, "KivoAssistant-t1", a);
  testing::write_entry(box_, "KivoAssistant-t2", gone);
  testing::write_entry(box_, "KivoAssistant-t3", unmarked);
  testing::write_entry(box_, "KivoAssistant-t4", std::nullopt);
  testing::write_entry(box_, "KivoAssistant-t5", box_.home());
  testing::write_entry(box_, "kivoassistant-t6", a);  // the prefix is matched exactly
  testing::write_entry(box_, "Other-t7", a);
  testing::write_entry(box_, "KivoAssistant-t8", a);  // a second entry of the same directory
  auto listed = registered_targets();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 2);
  EXPECT_FALSE(contains(listed, gone));
  EXPECT_FALSE(contains(listed, unmarked));
  EXPECT_FALSE(contains(listed, box_.home()));
}

// Two copies whose directories differ only in letter case, on a file system that tells them
// apart: registering one leaves the other's entry alone, and each uninstall removes its own.
TEST_F(RegistrationTest, Register_CopiesDifferingInCaseKeepTheirOwnEntries) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names one directory in either case";
#else
  // Both directories get a marker and a receipt of their own before either is registered.
  const fs::path lower = installed(box_.apps() / "demo");
  const fs::path upper = installed(box_.apps() / "Demo");
  register_installation(lower, "1.0.0");
  register_installation(upper, "2.0.0");
  auto listed = registered_targets();
  EXPECT_TRUE(contains(listed, lower));
  EXPECT_TRUE(contains(listed, upper));
  EXPECT_EQ(pf::RegistryKey::open(registry_key(lower)).get_string("InstallLocation"), pf::path_text(lower));
  unregister_installation(lower);
  EXPECT_FALSE(has_entry(lower));
  EXPECT_TRUE(has_entry(upper));
  // After lower is removed, the listing holds only upper, so its entry was never touched.
  EXPECT_EQ(registered_targets(), std::vector<fs::path>{upper});
#endif
}

// A foreign subkey whose name is no text (an unpaired surrogate, which only the Windows registry
// can hold) is skipped like any other subkey that fails; the installations stay listed.
TEST_F(RegistrationTest, RegisteredTargets_SkipsASubkeyWhoseNameIsNoText) {
#ifndef _WIN32
  GTEST_SKIP() << "the file store holds its names as UTF-8 text, which has no unpaired surrogate";
#else
  const fs::path a = box_.apps() / "a";
  testing::make_managed(a);
  testing::write_entry(box_, "KivoAssistant-t1", a);
  const std::wstring base = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::wstring names[] = {base + L"KivoAssistant-\xD800x", base + L"Other-\xDC00", base + L"\xDBFF"};
  // The destructor deletes the three raw keys even when an ASSERT returns early. The raw
  // wide-character API is used because the names contain unpaired surrogates.
  struct Cleanup {
    const std::wstring* names;
    ~Cleanup() {
      for (int i = 0; i < 3; ++i) ::RegDeleteKeyW(HKEY_CURRENT_USER, names[i].c_str());
    }
  } cleanup{names};
  for (const std::wstring& name : names) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  std::vector<fs::path> listed;
  // Listing must not throw on the unreadable names. The entry for a must still come through.
  EXPECT_NO_THROW(listed = registered_targets());
  EXPECT_TRUE(contains(listed, a));
#endif
}

// 65 matching entries are written, so the listing is capped at MAX_REGISTERED even though every
// entry is usable.
TEST_F(RegistrationTest, RegisteredTargets_StopsAtItsBounds) {
  const fs::path a = box_.apps() / "a";
  testing::make_managed(a);
  for (int i = 0; i < 65; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "KivoAssistant-bound%02d", i);
    testing::write_entry(box_, name, a);
  }
  EXPECT_EQ(registered_targets().size(), MAX_REGISTERED);
  // Only the first subkeys in enumeration order are looked at.
  auto base = pf::RegistryKey::open(std::string(REGISTRY_BASE));
  std::size_t ours_before = 0;
  // This finds the enumeration index of the first bound entry. Passing that index plus three as
  // the first argument limits the subkeys examined. For example, if the first one sits at index 5,
  // only indices 0 to 7 are looked at, and just three usable entries are found.
  for (std::uint32_t i = 0; i < base.subkey_count(); ++i)
    if (base.subkey_name(i)->rfind("KivoAssistant-bound", 0) == 0) {
      ours_before = i;
      break;
    }
  EXPECT_EQ(detail::registered_targets(ours_before + 3, 64).size(), 3u);
}

TEST_F(RegistrationTest, RegisteredTargets_IsEmptyWithoutTheBaseKey) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's own base key is not removed in tests";
#else
  // On POSIX the sandbox's store starts without the base key, and the listing is empty rather than
  // an error.
  EXPECT_TRUE(registered_targets().empty());
#endif
}

}  // namespace
}  // namespace kivo::installation_store
