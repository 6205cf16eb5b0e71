// Locks between processes: a one-byte range lock on a file, and a named mutex of the logon
// session whose existence can be asked about without taking it. Only the mutex is ever waited
// for, and then only with a limit.
//
// Both are released by the system when their holder dies, and neither is handed down to child
// processes, so a program started while a lock is held never keeps it alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::platform {

// An exclusive lock of the byte at offset 0 of a file, which is opened for appending and
// reading, created when missing and never written. The lock is not re-entrant: a second
// ByteLock on the same file fails even within the same process (LockFileEx; an open file
// description lock or a flock elsewhere).
class ByteLock {
 public:
  // Which lock is taken where the system has kinds that do not see each other (POSIX): kByte an
  // open file description lock of byte 0; kWholeFile an exclusive flock of the file, for lock
  // files that other programs lock with flock. On Windows both are LockFileEx of byte 0.
  enum class Style { kByte, kWholeFile };

  ByteLock() = default;
  // Takes the lock with a single attempt. When another holder has the byte, raises OsError with
  // errno EACCES and no Windows code, so that callers never mistake it for a sharing or lock
  // violation of a program file. The file is opened as itself: a link (or, on Windows, any
  // reparse point) at `path` is never followed, so nothing is created or locked elsewhere, and it
  // is refused with OsError errno ELOOP (Windows code ERROR_STOPPED_ON_SYMLINK), as is anything
  // but a regular file. Every other failure raises OsError with the system's code.
  static ByteLock acquire(const std::filesystem::path& path, Style style = Style::kByte);

  ByteLock(ByteLock&& other) noexcept;
  ByteLock& operator=(ByteLock&& other) noexcept;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;
  ~ByteLock();

  bool held() const { return handle_ != -1; }
  // Unlocks the byte and closes the file; does nothing when nothing is held. Never raises.
  void release() noexcept;

 private:
  explicit ByteLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// A named mutex of the logon session ("Local\..." on Windows). Elsewhere the stand-in is an
// open file description lock on a file named after the mutex in the per-user runtime directory
// ($XDG_RUNTIME_DIR, or a private directory below /tmp); it is abandoned when its holder dies.
class NamedMutex {
 public:
  NamedMutex() = default;
  // Creates or opens the mutex and tries once, without waiting, to own it. Returns nullopt when
  // another holder owns it (or the wait fails). A mutex abandoned by a holder that died is taken
  // over. Raises OsError with the system's code when the mutex cannot be created or opened.
  static std::optional<NamedMutex> try_acquire(const std::string& name);

  // Creates or opens the mutex and waits at most `seconds` to own it (one timed wait on Windows;
  // polling every 0.1 s elsewhere). Returns nullopt when the wait runs out. Otherwise as
  // try_acquire.
  static std::optional<NamedMutex> acquire_within(const std::string& name, double seconds);

  // True iff the mutex exists, without ever owning it: on Windows while any process holds a
  // handle to it, elsewhere while a holder owns it. Raises OsError on any failure other than
  // "not found".
  static bool exists(const std::string& name);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  bool held() const { return handle_ != -1; }
  // Gives the mutex back and closes it; does nothing when nothing is held. On Windows it must
  // run on the thread that took the mutex. Never raises.
  void release() noexcept;

 private:
  explicit NamedMutex(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Lower-cases text the way the Windows invariant locale does (LCMapStringEx with
// LOCALE_NAME_INVARIANT and LCMAP_LOWERCASE); elsewhere the simple Unicode lower-case mapping,
// which agrees with it. Raises ValidationError for text that is not UTF-8.
std::string invariant_lower(const std::string& utf8);

}  // namespace kivo::platform
