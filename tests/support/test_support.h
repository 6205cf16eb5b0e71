// Shared helpers of the test programs: a private temporary directory per test and small file
// utilities. No test touches the real user profile.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kivo::testing {

namespace fs = std::filesystem;

// A fresh directory removed (with everything in it) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& utf8) const;

 private:
  fs::path path_;
};

// UTF-8 text to a path, the same way the product does.
fs::path u8path(const std::string& utf8);

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// The message of the ValidationError that `action` raises; a test failure and "(no error)" when
// it raises none. Other errors pass through.
std::string validation_message(const std::function<void()>& action);

// The small child program built beside the tests (tests/support/test_child.cpp).
fs::path test_child_path();

// True when the Windows build runs under Wine rather than on Windows.
bool under_wine();

// Ends every process whose image lies in `root` (the programs a test copied there and started):
// asked to close as a user would, ended when it has not closed within a few seconds. Nothing
// outside `root` is touched.
void end_processes_below(const fs::path& root);
// Removes `root` with everything in it, retrying while Windows still holds the image of a
// program that has just ended; says on standard error when it cannot.
void remove_test_tree(const fs::path& root);

// Whether `condition` holds within `seconds`, asked every few milliseconds: for a state that
// another thread or process reaches at its own pace, where a fixed sleep would be either slow or
// flaky on a loaded machine.
bool eventually(const std::function<bool()>& condition, double seconds = 30);

// Whether this process can create symbolic links here (Wine often cannot).
bool can_create_symlinks(const fs::path& directory);

// Another file system mounted on the existing directory `directory` for the object's lifetime:
// a fresh tmpfs, or with `source` a bind mount of that directory. It is unmounted when the object
// goes away, however the test ends. Where this process cannot mount (not root and no capability
// to, or on Windows, where mount points are reparse points instead), mounted() is false and
// why_not() says why; a test then skips with that reason.
class ScopedMount {
 public:
  explicit ScopedMount(const fs::path& directory, const fs::path& source = {});
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path directory_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace kivo::testing
