// The two locks that keep changes to one installation directory apart.
//
// The install lock file serialises the processes that move program trees or write the move
// journal (the install driver and recovery). The update mutex tells every process of the logon
// session that the installation is being changed and keeps the uninstaller out. Both are taken
// with a single attempt and never waited for. A holder of both takes the lock file first and
// gives the mutex back first, so no order of holders can deadlock.
#pragma once

#include <filesystem>
#include <string>

#include "platform/locks.h"

namespace kivo::update_processes {

namespace fs = std::filesystem;

// The message of a busy update mutex.
inline constexpr const char* kUpdatingMessage = "这份助手正在更新，请等待完成";

// ".kivo-install-" + the first 20 hex digits of the SHA-256 of the fully case-folded path text
// + ".lock". The text is the path exactly as given (a plan holds it absolute and normalised).
std::string install_lock_name(const fs::path& installation);

// The install lock file of `installation`: that name in the installation's parent directory.
fs::path install_lock_path(const fs::path& installation);

// The install lock file, held. The file is created when missing, never written and left in
// place when the lock is given back; only the uninstaller deletes it.
class InstallLock {
 public:
  // Takes the lock with a single attempt. Raises OsError (errno EACCES, no Windows code) when
  // another holder has it, and OsError from opening when the parent directory is missing or
  // not writable.
  explicit InstallLock(const fs::path& installation);

  // Unlocks the byte and closes the file; calling it again does nothing.
  void release() noexcept { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  platform::ByteLock lock_;
};

// The update mutex, held from construction until release() or destruction.
class UpdateGuard {
 public:
  // Takes the update mutex of `installation`. Raises ValidationError kUpdatingMessage when
  // another process owns it, OsError when it cannot be created. A mutex whose holder died
  // without giving it back is taken over.
  explicit UpdateGuard(const fs::path& installation);

  // Gives the mutex back; calling it again does nothing. On Windows it must run on the thread
  // that constructed the guard.
  void release() noexcept { mutex_.release(); }
  bool held() const { return mutex_.held(); }

 private:
  platform::NamedMutex mutex_;
};

// True while the update mutex of `installation` exists (a guard is held by any process of the
// logon session); never takes it. Raises OsError when the question cannot be answered.
bool installation_is_updating(const fs::path& installation);

namespace detail {

// The installation's key: the path made absolute and lexically normalised, every "/" turned
// into "\", lower-cased by the invariant locale's mapping.
std::string key(const fs::path& installation);

// "Local\KivoUpdate-" + the 64 hex digits of the SHA-256 of the key.
std::string mutex(const fs::path& installation);

}  // namespace detail

}  // namespace kivo::update_processes
