#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/posix/posix_error.h"

extern char** environ;

namespace kivo::platform {

using posix::throw_errno;

namespace {

// One past the highest descriptor this process can have open.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// In a child between fork and exec: every descriptor above the standard streams closes at the
// exec, so the program gets nothing it was not meant to have, whatever this process holds open
// without close-on-exec (a pipe meant for another child, a lock file). Only async-signal-safe
// calls; the loop serves kernels without close_range.
void keep_only_standard_streams(int open_max) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < open_max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  ~Impl() {
    for (int fd : {stdin_fd, stdout_fd, stderr_fd})
      if (fd >= 0) ::close(fd);
  }
  bool try_reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::uint32_t Child::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

std::optional<int> Child::wait(std::optional<double> timeout_seconds) {
  if (!timeout_seconds) {
    impl_->try_reap(true);
    return impl_->exit_code;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout_seconds);
  for (;;) {
    if (impl_->try_reap(false)) return impl_->exit_code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill() {
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

void Child::write_stdin_and_close(const std::string& data) {
  if (impl_->stdin_fd < 0) return;
  // A child that exits without reading must not kill us with SIGPIPE: block it on this thread
  // and swallow the one a failed write raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broken = false;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(impl_->stdin_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;  // the child closed its input; what it makes of that is its own business
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(impl_->stdin_fd);
  impl_->stdin_fd = -1;
  if (broken) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

bool Child::collect_output(std::string& out, std::string& err, double timeout_seconds,
                           const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  char buffer[65536];
  // One poll of the open pipes, waiting at most `wait_ms`, and one read of each ready pipe; a
  // pipe at its end is closed. Returns false when no pipe was ready.
  auto read_ready = [&](int wait_ms) {
    pollfd fds[2];
    int count = 0;
    if (impl_->stdout_fd >= 0) fds[count++] = {impl_->stdout_fd, POLLIN, 0};
    if (impl_->stderr_fd >= 0) fds[count++] = {impl_->stderr_fd, POLLIN, 0};
    if (count == 0) return false;
    int r = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (r < 0 && errno != EINTR) throw_errno("poll", {});
    bool ready = false;
    for (int i = 0; i < count && r > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ready = true;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      bool is_out = fds[i].fd == impl_->stdout_fd;
      if (n > 0) {
        (is_out ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (is_out ? impl_->stdout_fd : impl_->stderr_fd) = -1;
      }
    }
    return ready;
  };
  for (;;) {
    if (impl_->stdout_fd < 0 && impl_->stderr_fd < 0) return true;
    // Asked before reading: whatever the writers wrote before they ended is in the pipes now.
    if (done && done()) {
      while (read_ready(0) && std::chrono::steady_clock::now() < deadline) {
      }
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_ready(static_cast<int>(std::min<long long>(left.count(), done ? 100 : 1000)));
  }
}

Child spawn(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args{options.program.string()};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::set<std::string> drop(options.remove_environment.begin(), options.remove_environment.end());
  for (const auto& [k, v] : options.set_environment) drop.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!drop.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : options.set_environment) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto impl = std::make_unique<Child::Impl>();
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto make_pipe = [](int p[2]) {
    if (::pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe", {});
  };
  if (options.stdin_mode == Stdio::kPipe) make_pipe(in_pipe);
  if (options.stdout_mode == Stdio::kPipe) make_pipe(out_pipe);
  if (options.stderr_mode == Stdio::kPipe) make_pipe(err_pipe);
  make_pipe(exec_pipe);  // reports a failed exec back to the parent
  std::string cwd = options.working_directory ? options.working_directory->string() : std::string();
  std::string program = options.program.string();
  const int open_max = descriptor_limit();

  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork", options.program);
  if (pid == 0) {
    auto setup = [&](Stdio mode, int pipe_end, int target, int flags) {
      if (mode == Stdio::kPipe) {
        ::dup2(pipe_end, target);
      } else if (mode == Stdio::kNull) {
        int fd = ::open("/dev/null", flags);
        if (fd >= 0) {
          ::dup2(fd, target);
          ::close(fd);
        }
      }
    };
    setup(options.stdin_mode, in_pipe[0], 0, O_RDONLY);
    setup(options.stdout_mode, out_pipe[1], 1, O_WRONLY);
    setup(options.stderr_mode, err_pipe[1], 2, O_WRONLY);
    keep_only_standard_streams(open_max);
    // The child must not die of a signal the parent ignores or blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1], exec_pipe[1]})
    if (fd >= 0) ::close(fd);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  impl->pid = pid;
  impl->stdin_fd = in_pipe[1];
  impl->stdout_fd = out_pipe[0];
  impl->stderr_fd = err_pipe[0];
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    impl->try_reap(true);
    throw_errno("start process", options.program, child_errno);
  }
  return Child(std::move(impl));
}

RunResult run_capture(SpawnOptions options, double timeout_seconds, const std::string& input) {
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Child child = spawn(options);
  // Input is small (a JSON object); writing it before reading cannot fill both pipes.
  std::thread writer([&] { child.write_stdin_and_close(input); });
  RunResult result;
  auto start = std::chrono::steady_clock::now();
  bool done = child.collect_output(result.out, result.err, timeout_seconds);
  double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<int> code = done ? child.wait(std::max(0.0, timeout_seconds - used)) : std::nullopt;
  if (!code) {
    child.kill();
    code = child.wait();
    result.timed_out = true;
  }
  writer.join();
  result.exit_code = *code;
  return result;
}

std::filesystem::path current_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

void run_detached(const std::function<int()>& task) {
  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork", {});
  if (pid == 0) {
    // The intermediate process only makes the second one and leaves, so the task's process is
    // no child of the caller and never waits as a zombie for it.
    ::setsid();
    pid_t inner = ::fork();
    if (inner != 0) ::_exit(inner < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    // Nor does it keep what the caller had open: a pipe that someone reads until it closes, or a
    // lock, would otherwise stay held for as long as the task runs.
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3, end = descriptor_limit(); fd < end; ++fd) ::close(fd);
    int code = 1;
    try {
      code = task();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kivo::platform
