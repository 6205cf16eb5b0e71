#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/text.h"
#include "platform/posix/posix_error.h"

namespace kivo::platform {
namespace {

using posix::throw_errno;

// Open file description locks belong to the open file, not to the process: a second open of the
// same file conflicts even within one process, as LockFileEx does, and the lock ends when the
// last descriptor of that open file closes (the holder's death included). O_CLOEXEC keeps a
// started program from inheriting the descriptor and with it the lock.
struct flock first_byte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// Returns false when another open file holds the byte.
bool try_lock_first_byte(int fd, const std::filesystem::path& path) {
  struct flock lock = first_byte(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw_errno("fcntl(F_OFD_SETLK)", path);
  }
  return true;
}

void unlock_and_close(std::intptr_t handle) {
  struct flock lock = first_byte(F_UNLCK);
  ::fcntl(static_cast<int>(handle), F_OFD_SETLK, &lock);
  ::close(static_cast<int>(handle));
}

// The per-user directory in which named mutexes live: $XDG_RUNTIME_DIR when it is set, else a
// private directory below /tmp. Either must be a real directory that only this user can enter,
// or another user could plant or watch our mutexes.
std::filesystem::path runtime_directory(bool create) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = xdg && xdg[0] == '/'
                                  ? std::filesystem::path(xdg)
                                  : std::filesystem::path("/tmp/kivo-runtime-" + std::to_string(::getuid()));
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir", dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!create && errno == ENOENT) return dir;
    throw_errno("lstat", dir);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    throw OsError("the runtime directory " + path_text(dir) + " is not a private directory of this user", std::nullopt,
                  EACCES);
  return dir;
}

std::filesystem::path mutex_file(const std::string& name, bool create) {
  std::string file = "kivo-mutex-";
  for (char c : name) file.push_back(c == '\\' || c == '/' ? '_' : c);
  return runtime_directory(create) / file;
}

}  // namespace

namespace {

// Returns false when another open file holds the flock. Like an open file description lock it
// belongs to the open file and ends with its last descriptor, so the release closes it alike.
bool try_flock(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw_errno("flock", path);
  }
  return true;
}

}  // namespace

ByteLock ByteLock::acquire(const std::filesystem::path& path, Style style) {
  // O_NONBLOCK only so that a FIFO planted there cannot make the open wait; it is refused below.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) throw_errno("open", path);
  bool locked = false;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_errno("fstat", path);
    if (!S_ISREG(st.st_mode)) throw_errno("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    locked = style == Style::kWholeFile ? try_flock(fd, path) : try_lock_first_byte(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!locked) {
    ::close(fd);
    throw OsError("the install lock " + path_text(path) + " is held by another process: [Errno 13] Permission denied",
                  std::nullopt, EACCES, "lock", path);
  }
  return ByteLock(fd);
}

ByteLock::ByteLock(ByteLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

ByteLock::~ByteLock() { release(); }

void ByteLock::release() noexcept {
  if (handle_ == -1) return;
  unlock_and_close(handle_);
  handle_ = -1;
}

// The file is never removed: a holder that unlinked it on release could leave a waiting opener
// locking a file that no longer has the name, while a third process locks a fresh one.
std::optional<NamedMutex> NamedMutex::try_acquire(const std::string& name) {
  std::filesystem::path path = mutex_file(name, true);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno("open", path);
  bool locked = false;
  try {
    locked = try_lock_first_byte(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!locked) {
    ::close(fd);
    return std::nullopt;
  }
  return NamedMutex(fd);
}

// Open file description locks have no timed wait; a short poll keeps the limit exact enough.
std::optional<NamedMutex> NamedMutex::acquire_within(const std::string& name, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (auto mutex = try_acquire(name)) return mutex;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(100);
    step = std::min(step, deadline - now);
    std::this_thread::sleep_for(step);
  }
}

// Asks the kernel who would block a lock instead of trying one, so a query can never make a
// competing holder fail.
bool NamedMutex::exists(const std::string& name) {
  std::filesystem::path path = mutex_file(name, false);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw_errno("open", path);
  }
  struct flock lock = first_byte(F_WRLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_GETLK, &lock);
  } while (r != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (r != 0) throw_errno("fcntl(F_OFD_GETLK)", path, err);
  return lock.l_type != F_UNLCK;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NamedMutex::~NamedMutex() { release(); }

void NamedMutex::release() noexcept {
  if (handle_ == -1) return;
  unlock_and_close(handle_);
  handle_ = -1;
}

std::string invariant_lower(const std::string& utf8) { return simple_lower(utf8); }

}  // namespace kivo::platform
