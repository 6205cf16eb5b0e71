#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/posix/posix_error.h"
#include "platform/process.h"

namespace kivo::platform {
namespace {

using posix::throw_errno;

std::string proc_path(std::uint32_t pid, const char* item) { return "/proc/" + std::to_string(pid) + "/" + item; }

// The target of /proc/<pid>/exe, or an empty path with errno set.
std::filesystem::path read_exe_link(std::uint32_t pid) {
  std::string link = proc_path(pid, "exe");
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The file name a process presents: its executable's, or, when that cannot be read (another
// user's process, a kernel thread), its first argument's.
std::string entry_name(std::uint32_t pid) {
  std::filesystem::path exe = read_exe_link(pid);
  if (!exe.empty()) return exe.filename().string();
  std::ifstream in(proc_path(pid, "cmdline"), std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

int pidfd_open(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

std::vector<ProcessEntry> process_snapshot() {
  DIR* dir = ::opendir("/proc");
  if (!dir) throw_errno("opendir", "/proc");
  std::vector<ProcessEntry> entries;
  for (;;) {
    errno = 0;  // readdir reports the end and a failure alike, except through errno
    struct dirent* item = ::readdir(dir);
    if (!item) break;
    const char* name = item->d_name;
    if (*name < '0' || *name > '9') continue;
    char* end = nullptr;
    unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid == 0 || pid > 0xFFFFFFFFUL) continue;
    entries.push_back({static_cast<std::uint32_t>(pid), entry_name(static_cast<std::uint32_t>(pid))});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw_errno("readdir", "/proc", err);
  return entries;
}

// Linux asks for no rights up front: the pidfd is the pin, and the check that the image may be
// read stands in for OpenProcess refusing a process with higher rights.
std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid, Access) {
  int fd = pidfd_open(pid);
  if (fd < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw_errno("pidfd_open pid " + std::to_string(pid), {});
  }
  ProcessHandle handle(fd, pid);
  if (read_exe_link(pid).empty() && (errno == EACCES || errno == EPERM)) throw_errno("readlink", proc_path(pid, "exe"));
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_), pid_(other.pid_) {
  other.handle_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    pid_ = other.pid_;
    other.handle_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { reset(); }

void ProcessHandle::reset() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// A pidfd turns readable once the process has ended (a zombie counts as ended).
bool ProcessHandle::wait(double seconds) const {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    struct pollfd item {
      static_cast<int>(handle_), POLLIN, 0
    };
    int r = ::poll(&item, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return true;
    if (r == 0 && left <= 0) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::filesystem::path ProcessHandle::image_path() const {
  std::filesystem::path exe = read_exe_link(pid_);
  if (exe.empty()) throw_errno("readlink", proc_path(pid_, "exe"));
  return exe;
}

std::uint64_t ProcessHandle::creation_stamp() const {
  std::optional<std::uint64_t> stamp = process_stamp(pid_);
  if (!stamp) throw_errno("read", proc_path(pid_, "stat"), ESRCH);
  return *stamp;
}

void ProcessHandle::terminate() const {
  if (pidfd_send_signal(static_cast<int>(handle_), SIGKILL) != 0)
    throw_errno("pidfd_send_signal pid " + std::to_string(pid_), {});
}

void ProcessHandle::request_close() const { pidfd_send_signal(static_cast<int>(handle_), SIGTERM); }

}  // namespace kivo::platform
