#include "platform/spawn.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "platform/win32/win_error.h"

namespace kivo::platform {

using win32::Handle;
using win32::throw_last;
using win32::wide;

struct Child::Impl {
  Handle process;
  DWORD pid = 0;
  Handle stdin_write;
  Handle stdout_read;
  Handle stderr_read;
  Handle job;  // with end_with_owner: the job whose closing ends the child
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::uint32_t Child::pid() const { return impl_->pid; }

std::optional<int> Child::wait(std::optional<double> timeout_seconds) {
  DWORD ms = INFINITE;
  if (timeout_seconds) ms = static_cast<DWORD>(std::clamp(*timeout_seconds * 1000.0, 0.0, 4294967294.0));
  DWORD r = ::WaitForSingleObject(impl_->process.get(), ms);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) throw_last("WaitForSingleObject", {});
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) throw_last("GetExitCodeProcess", {});
  return static_cast<int>(code);
}

void Child::kill() {
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(impl_->process.get(), 1);
}

void Child::write_stdin_and_close(const std::string& data) {
  if (!impl_->stdin_write.valid()) return;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
    if (!::WriteFile(impl_->stdin_write.get(), p, chunk, &written, nullptr)) break;
    p += written;
    left -= written;
  }
  impl_->stdin_write.reset();
}

// Polled in this thread rather than read by blocking reader threads: a grandchild that inherited a
// pipe keeps it open after the child is gone, and a reader blocked on it could not be stopped, so
// the time-out would not hold. A pipe is read only as far as it has data, and is done once it is
// broken and empty.
bool Child::collect_output(std::string& out, std::string& err, double timeout_seconds,
                           const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  struct Stream {
    Handle* pipe;
    std::string* sink;
  };
  Stream streams[] = {{&impl_->stdout_read, &out}, {&impl_->stderr_read, &err}};
  char buffer[65536];
  DWORD pause = 1;
  bool writers_done = false;
  for (;;) {
    // Asked before reading: whatever the writers wrote before they ended is in the pipes now, and
    // is read until a round finds nothing more.
    writers_done = writers_done || (done && done());
    bool open = false;
    bool got = false;
    for (Stream& stream : streams) {
      if (!stream.pipe->valid()) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(stream.pipe->get(), nullptr, 0, nullptr, &available, nullptr)) {
        stream.pipe->reset();  // broken: every writer is gone and nothing is left
        continue;
      }
      open = true;
      if (available == 0) continue;
      DWORD n = 0;
      DWORD wanted = std::min<DWORD>(available, sizeof buffer);
      if (!::ReadFile(stream.pipe->get(), buffer, wanted, &n, nullptr)) {
        stream.pipe->reset();
        continue;
      }
      stream.sink->append(buffer, n);
      got = got || n > 0;
    }
    if (!open) break;
    if (writers_done && !got) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return false;
    }
    if (got) {
      pause = 1;
    } else {
      ::Sleep(pause);
      pause = std::min<DWORD>(pause * 2, 20);
    }
  }
  // The pipes closed; the child may still be finishing.
  double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  if (wait(std::max(0.0, left)).has_value()) return true;
  kill();
  return false;
}

namespace {

// Quotes one argument so that the child's C runtime parses it back unchanged.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(::towupper(c));
  return s;
}

std::wstring environment_block(const SpawnOptions& options) {
  std::set<std::wstring> drop;
  for (const auto& k : options.remove_environment) drop.insert(upper(wide(k)));
  for (const auto& kv : options.set_environment) drop.insert(upper(wide(kv.first)));
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries begin with '='
    if (!drop.count(upper(entry.substr(0, eq)))) {
      block += entry;
      block.push_back(L'\0');
    }
  }
  if (env) ::FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : options.set_environment) {
    block += wide(k) + L"=" + wide(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

bool set_limits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
}

// Closing the job's last handle ends every process in it.
bool kill_on_close(HANDLE job) { return set_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); }

// The job no longer ends anyone, and what its process starts leaves it (and the jobs above it that
// allow as much), so that a program started by a program started by ... after many updates does
// not sit in one more job for each of them.
bool let_go(HANDLE job) {
  return set_limits(job, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) || set_limits(job, 0);
}

HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

Child spawn(const SpawnOptions& options) {
  auto impl = std::make_unique<Child::Impl>();
  std::wstring command = quote(options.program.wstring());
  for (const auto& a : options.arguments) command += L" " + quote(wide(a));
  std::wstring env = environment_block(options);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle child_in, child_out, child_err;
  auto setup = [&](Stdio mode, bool child_reads, Handle& child_end, Handle& parent_end, DWORD std_id) {
    if (mode == Stdio::kNull) {
      child_end.reset(open_null(!child_reads));
    } else if (mode == Stdio::kPipe) {
      HANDLE r, w;
      if (!::CreatePipe(&r, &w, &inherit, 0)) throw_last("CreatePipe", options.program);
      child_end.reset(child_reads ? r : w);
      parent_end.reset(child_reads ? w : r);
      ::SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0);
    } else {
      HANDLE h = ::GetStdHandle(std_id);
      HANDLE dup = nullptr;
      if (h && h != INVALID_HANDLE_VALUE)
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS);
      child_end.reset(dup);
    }
  };
  setup(options.stdin_mode, true, child_in, impl->stdin_write, STD_INPUT_HANDLE);
  setup(options.stdout_mode, false, child_out, impl->stdout_read, STD_OUTPUT_HANDLE);
  setup(options.stderr_mode, false, child_err, impl->stderr_read, STD_ERROR_HANDLE);

  // Only the three standard handles are inherited, whatever else this process has open.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {child_in.get(), child_out.get(), child_err.get()})
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);

  // CreateProcessW makes the child's first thread suspended and resumes it only at its very end
  // (under Wine after the child has loaded all its libraries). A starter killed in between leaves
  // a process that never runs and never ends, and keeps its program file and folder in use for
  // good: an installation whose recovery then answers "in use" for ever. So the child is created
  // inside a job that ends it when its last handle closes, which the death of this process does;
  // the job is handed over in the attribute list, so the child belongs to it before its thread
  // can run. Once the child runs, the job lets it go on alone (unless `end_with_owner`).
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && !kill_on_close(job.get())) job.reset();
  if (options.end_with_owner && !job.valid()) throw_last("CreateJobObjectW", options.program);
  HANDLE jobs[1] = {job.get()};

  PROCESS_INFORMATION pi{};
  std::wstring cwd = options.working_directory ? options.working_directory->wstring() : std::wstring();
  auto create = [&](bool in_job) {
    const DWORD count = (inherited.empty() ? 0 : 1) + (in_job ? 1 : 0);
    SIZE_T size = 0;
    std::vector<char> attr_buffer;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    if (count > 0) {
      ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
      attr_buffer.resize(size);
      attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
      if (!::InitializeProcThreadAttributeList(attributes, count, 0, &size)) return ::GetLastError();
    }
    bool listed = true;
    if (!inherited.empty())
      listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                           inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    if (listed && in_job)
      listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs,
                                           nullptr, nullptr);
    DWORD code = listed ? ERROR_SUCCESS : ::GetLastError();
    if (listed) {
      STARTUPINFOEXW si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = child_in.get();
      si.StartupInfo.hStdOutput = child_out.get();
      si.StartupInfo.hStdError = child_err.get();
      si.lpAttributeList = attributes;
      DWORD flags = (options.hidden_window ? CREATE_NO_WINDOW : 0) | CREATE_UNICODE_ENVIRONMENT | (attributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
      // A child that dies inside the loader before it has run any of its own code comes back as
      // ERROR_INTERNAL_ERROR (seen under Wine when the new process cannot reserve its address
      // space). Nothing of the program ran, so trying again is safe; any other failure is final.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) ::Sleep(100);
        BOOL ok = ::CreateProcessW(options.program.c_str(), command.data(), nullptr, nullptr, !inherited.empty(),
                                   flags, env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
        code = ok ? ERROR_SUCCESS : ::GetLastError();
        if (ok || code != ERROR_INTERNAL_ERROR) break;
      }
    }
    if (attributes) ::DeleteProcThreadAttributeList(attributes);
    return code;
  };
  DWORD code = create(job.valid());
  // A system that refuses the job (one that cannot nest jobs, say) still starts the child as
  // before, unless the child must not outlive its owner.
  if (code != ERROR_SUCCESS && job.valid() && !options.end_with_owner && code != ERROR_FILE_NOT_FOUND &&
      code != ERROR_PATH_NOT_FOUND) {
    job.reset();
    code = create(false);
  }
  if (code != ERROR_SUCCESS) win32::throw_code("CreateProcessW", options.program, code);
  if (job.valid() && !options.end_with_owner && !let_go(job.get())) {
    // Closing the job would now end the child: it cannot be left running, so it was not started.
    const DWORD error = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    win32::throw_code("SetInformationJobObject", options.program, error);
  }
  if (options.end_with_owner) impl->job.reset(job.release());
  ::CloseHandle(pi.hThread);
  impl->process.reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  return Child(std::move(impl));
}

RunResult run_capture(SpawnOptions options, double timeout_seconds, const std::string& input) {
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Child child = spawn(options);
  std::thread writer([&] { child.write_stdin_and_close(input); });
  RunResult result;
  bool finished = child.collect_output(result.out, result.err, timeout_seconds);
  writer.join();
  result.timed_out = !finished;
  result.exit_code = *child.wait();
  return result;
}

std::filesystem::path current_executable() {
  std::wstring buffer(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) throw_last("GetModuleFileNameW", {});
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

void run_detached(const std::function<int()>&) {
  throw OsError("run_detached: a process cannot be copied on Windows", ERROR_NOT_SUPPORTED, ENOSYS);
}

}  // namespace kivo::platform
