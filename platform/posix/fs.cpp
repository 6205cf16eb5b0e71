#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <dirent.h>
#include <linux/fs.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/posix/posix_error.h"

namespace kivo::platform {

using posix::throw_errno;

namespace {

// Reports a change to the power-loss recorder, if one is set.
void record(FsChange::Kind kind, const fs::path& path, const fs::path& destination = {}, std::intptr_t handle = -1,
            bool truncate = false, const void* data = nullptr, std::size_t size = 0) {
  if (!detail::recording()) return;
  FsChange change{kind, path, destination, handle, truncate, {}};
  if (data) change.data.assign(static_cast<const char*>(data), size);
  detail::record_change(std::move(change));
}

}  // namespace

std::string path_text(const fs::path& path) { return path.string(); }
fs::path path_from_text(const std::string& utf8) { return fs::path(utf8); }

fs::path absolute_path(const fs::path& path) {
  fs::path abs = path.is_absolute() ? path : fs::current_path() / path;
  fs::path out = abs.lexically_normal();
  // "/a/b/" normalises to "/a/b/"; a safe path never ends in a separator except the root.
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

namespace {

// An item examined without following a link at its last component.
struct Examined {
  mode_t mode = 0;
  std::uint64_t size = 0;
  dev_t device = 0;
  bool mount_root = false;  // the root of a mount, as the system reports it (bind mounts included)
};

// Returns false with errno set when `name` (relative to `directory_fd`) cannot be examined.
bool examine(int directory_fd, const char* name, Examined& out) {
  struct statx stx;
  if (::statx(directory_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &stx) == 0) {
    out.mode = stx.stx_mode;
    out.size = stx.stx_size;
    out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (::fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  out.mode = st.st_mode;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = st.st_dev;
  return true;
}

}  // namespace

FileStatus status_nofollow(const fs::path& path) {
  Examined item;
  FileStatus result;
  if (!examine(AT_FDCWD, path.c_str(), item)) {
    if (errno == ENOENT || errno == ENOTDIR) return result;
    throw_errno("lstat", path);
  }
  result.exists = true;
  result.is_link = S_ISLNK(item.mode);
  result.is_directory = S_ISDIR(item.mode);
  result.is_regular = S_ISREG(item.mode);
  result.size = item.size;
  result.is_mount_point = item.mount_root;
  // What `rm --one-file-system` goes by: another device than the directory holding it. The
  // parent is the one the path names; a link among the ancestors is the link check's matter.
  if (result.is_directory && !result.is_mount_point && !path.relative_path().empty()) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) throw_errno("stat", parent);
    result.is_mount_point = st.st_dev != item.device;
  }
  return result;
}

namespace {

// Calls `each` with every entry (not "." or "..") and the descriptor of the open directory.
template <typename Each>
void read_entries(const fs::path& path, Each each) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw_errno("opendir", path);
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(*entry, ::dirfd(dir.get()));
    errno = 0;
  }
  if (errno) throw_errno("readdir", path);
}

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::kRegular;
    case DT_DIR:
      return EntryKind::kDirectory;
    case DT_LNK:
      return EntryKind::kRedirect;
    case DT_UNKNOWN:
      return EntryKind::kUnknown;
    default:
      return EntryKind::kOther;
  }
}

}  // namespace

std::vector<std::string> list_directory(const fs::path& path) {
  std::vector<std::string> names;
  read_entries(path, [&](const struct dirent& entry, int) { names.emplace_back(entry.d_name); });
  return names;
}

std::vector<DirectoryEntry> list_directory_entries(const fs::path& path) {
  std::vector<DirectoryEntry> entries;
  std::optional<dev_t> own;
  read_entries(path, [&](const struct dirent& entry, int directory_fd) {
    EntryKind kind = kind_of(entry.d_type);
    // A directory is looked at once more: one on which another file system is mounted leads out
    // of the tree being walked, just as a link does. Entries of unknown kind are settled here too.
    if (kind == EntryKind::kDirectory || kind == EntryKind::kUnknown) {
      if (!own) {
        struct stat st;
        if (::fstat(directory_fd, &st) != 0) throw_errno("fstat", path);
        own = st.st_dev;
      }
      Examined item;
      if (!examine(directory_fd, entry.d_name, item)) {
        if (errno != ENOENT) throw_errno("statx", path / entry.d_name);
        kind = EntryKind::kUnknown;  // gone meanwhile; the caller decides
      } else if (S_ISDIR(item.mode)) {
        kind = item.mount_root || item.device != *own ? EntryKind::kRedirect : EntryKind::kDirectory;
      } else if (S_ISLNK(item.mode)) {
        kind = EntryKind::kRedirect;
      } else {
        kind = S_ISREG(item.mode) ? EntryKind::kRegular : EntryKind::kOther;
      }
    }
    entries.push_back({entry.d_name, kind});
  });
  return entries;
}

File File::open(const fs::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kCreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::kCreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
  }
  if (mode != Mode::kRead) detail::check_fault(FsOp::kCreate, path);
  // Reading leaves a file's access time alone where the system lets us (our own files): the first
  // read after a write would otherwise change the inode of every file a verification reads, and
  // the next sync of the stage would have to commit all of them again.
  int fd = mode == Mode::kRead ? ::open(path.c_str(), flags | O_NOATIME) : -1;
  if (fd < 0) fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw_errno("open", path);
  if (mode != Mode::kRead) record(FsChange::Kind::kCreate, path, {}, fd, mode == Mode::kCreateTruncate);
  return File(fd, path);
}

File File::open_shared_read(const fs::path& path) { return open(path, Mode::kRead); }

File File::open_read_deny_writers(const fs::path& path) { return open(path, Mode::kRead); }

namespace {

// Opens `path` for reading without following a link at its last component and without blocking
// on a FIFO; anything but a regular file is refused on the open descriptor itself.
int open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0 && ::fcntl(fd, F_SETFL, O_RDONLY) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    throw_errno("open", path, err);
  }
  return fd;
}

}  // namespace

File File::open_regular_nofollow(const fs::path& path) { return File(open_regular(path), path); }

std::optional<File> File::open_regular_followed(const fs::path& path) {
  // Non-blocking, so that a pipe reached here cannot hold the open; no terminal is ever taken on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw_errno("open", path);
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  } else if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    throw_errno("open", path, err);
  }
  return File(fd, path);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t File::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("read", path_);
  }
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("pread", path_);
  }
}

void File::write_all(const void* data, std::size_t size) {
  detail::check_fault(FsOp::kWrite, path_);
  const char* p = static_cast<const char*>(data);
  const std::size_t total = size;
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path_);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  record(FsChange::Kind::kWrite, path_, {}, handle_, false, data, total);
}

void File::sync() {
  detail::check_fault(FsOp::kSync, path_);
  if (::fsync(static_cast<int>(handle_)) != 0) throw_errno("fsync", path_);
  record(FsChange::Kind::kSync, path_, {}, handle_);
}

void File::close() {
  if (handle_ < 0) return;
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_errno("close", path_);
}

bool File::is_open() const { return handle_ >= 0; }

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw_errno("fstat", path_);
  return static_cast<std::uint64_t>(st.st_size);
}

void replace_file(const fs::path& source, const fs::path& destination, bool /*write_through*/) {
  detail::check_fault(FsOp::kReplace, destination);
  if (::rename(source.c_str(), destination.c_str()) != 0) throw_errno("rename " + path_text(source) + " ->", destination);
  record(FsChange::Kind::kReplace, source, destination);
}

void replace_durably(const fs::path& source, const fs::path& destination) {
  replace_file(source, destination, true);
  sync_directory(destination.parent_path());
}

void rename_no_replace(const fs::path& source, const fs::path& destination) {
  detail::check_fault(FsOp::kRename, destination);
  // renameat2(RENAME_NOREPLACE) makes the existence test and the rename one step.
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    record(FsChange::Kind::kRename, source, destination);
    return;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS) throw_errno("rename " + path_text(source) + " ->", destination, err);
  // File systems without RENAME_NOREPLACE: test, then rename.
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) throw_errno("rename " + path_text(source) + " ->", destination, EEXIST);
  if (::rename(source.c_str(), destination.c_str()) != 0) throw_errno("rename " + path_text(source) + " ->", destination);
  record(FsChange::Kind::kRename, source, destination);
}

void sync_directory(const fs::path& directory) {
  detail::check_fault(FsOp::kSyncDirectory, directory);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open directory", directory);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno("fsync directory", directory, err);
  record(FsChange::Kind::kSyncDirectory, directory);
}

void sync_file(const fs::path& path) {
  detail::check_fault(FsOp::kSync, path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno("open", path);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno("fsync", path, err);
  record(FsChange::Kind::kSync, path);
}

void start_writeback(const fs::path& path) noexcept {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

bool writeback_starts() noexcept { return true; }

void create_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw_errno("mkdir", path);
  record(FsChange::Kind::kCreateDirectory, path);
}

void copy_file_keep_times(const fs::path& source, const fs::path& destination) {
  detail::check_fault(FsOp::kCreate, destination);
  // The source is opened as itself: a link planted after any earlier check is refused here.
  int in = open_regular(source);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    throw_errno("fstat", source, e);
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw_errno("open", destination, e);
  }
  record(FsChange::Kind::kCreate, destination, {}, out);
  auto fail = [&](const char* what, const fs::path& path) {
    int e = errno;
    ::close(in);
    ::close(out);
    throw_errno(what, path, e);
  };
  std::vector<char> buffer(1 << 17);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", source);
    }
    if (n == 0) break;
    record(FsChange::Kind::kWrite, destination, {}, out, false, buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", destination);
      }
      done += w;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) fail("futimens", destination);
  ::close(in);
  if (::close(out) != 0) throw_errno("close", destination);
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) throw_errno("unlink", path);
  record(FsChange::Kind::kRemoveFile, path);
}

void remove_empty_directory(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) throw_errno("rmdir", path);
  record(FsChange::Kind::kRemoveDirectory, path);
}

std::uint64_t free_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) throw_errno("statvfs", path);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace kivo::platform
