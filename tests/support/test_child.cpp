// A small child program for process tests. Commands, run in order:
//   exit N           exit with code N
//   sleep SECONDS    sleep
//   print TEXT       write TEXT and a newline to standard output
//   eprint TEXT      write TEXT and a newline to standard error
//   env NAME         print the variable's value, or <unset>
//   cwd              print the working directory
//   cat              copy standard input to standard output
//   pid              print the process id
//   hexout HEX       write the bytes HEX (two hex digits each) to standard output as they are
//   start owned|free|heir SECONDS FILE
//                    start a copy of this program that sleeps SECONDS, owned (end_with_owner) or
//                    not, and write its process id to FILE; an heir is not owned and gets this
//                    one's standard streams
//   orphan SECONDS   leave behind a process that holds this one's standard streams and sleeps
//   tasklist         (Windows) list the running processes as "tasklist /FO CSV /NH" does, in the
//                    OEM code page: Wine's own tasklist lists nothing
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/spawn.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

// The variable's value as UTF-8, whatever the system's code page.
const char* env_utf8(const std::string& name) {
#ifdef _WIN32
  static std::string value;
  const wchar_t* w = _wgetenv(std::wstring(name.begin(), name.end()).c_str());
  if (!w) return nullptr;
  std::wstring ws(w);
  value = kivo::utf16_to_utf8(std::u16string(ws.begin(), ws.end()));
  return value.c_str();
#else
  return std::getenv(name.c_str());
#endif
}

#ifdef _WIN32
void list_processes() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) std::exit(1);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::string out;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    std::wstring row = L"\"" + std::wstring(entry.szExeFile) + L"\",\"" + std::to_wstring(entry.th32ProcessID) +
                       L"\",\"Console\",\"1\",\"1,024 K\"\r\n";
    const UINT page = ::GetOEMCP();
    int n = ::WideCharToMultiByte(page, 0, row.data(), static_cast<int>(row.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(page, 0, row.data(), static_cast<int>(row.size()), bytes.data(), n, nullptr, nullptr);
    out += bytes;
  }
  ::CloseHandle(snapshot);
  std::cout << out << std::flush;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (cmd == "exit") return std::atoi(next().c_str());
    if (cmd == "sleep") std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(next().c_str())));
    else if (cmd == "print") std::cout << next() << std::endl;
    else if (cmd == "eprint") std::cerr << next() << std::endl;
    else if (cmd == "env") {
      const char* v = env_utf8(next());
      std::cout << (v ? v : "<unset>") << std::endl;
    } else if (cmd == "cwd") std::cout << std::filesystem::current_path().string() << std::endl;
    else if (cmd == "cat") std::cout << std::string(std::istreambuf_iterator<char>(std::cin), {}) << std::flush;
    else if (cmd == "pid") std::cout << getpid() << std::endl;
    else if (cmd == "orphan") {
      const std::string seconds = next();
      std::cout << std::flush;
#ifdef _WIN32
      _spawnl(_P_NOWAIT, argv[0], argv[0], "sleep", seconds.c_str(), nullptr);
#else
      if (fork() == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(seconds.c_str())));
        _exit(0);
      }
#endif
    }
    else if (cmd == "hexout") {
      std::string hex = next(), bytes;
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      std::cout << bytes << std::flush;
    } else if (cmd == "start") {
      kivo::platform::SpawnOptions options;
      options.program = kivo::platform::current_executable();
      const std::string kind = next();
      options.end_with_owner = kind == "owned";
      options.arguments = {"sleep", next()};
      if (kind != "heir") options.stdin_mode = options.stdout_mode = options.stderr_mode = kivo::platform::Stdio::kNull;
      std::cout << std::flush;
      std::cerr << std::flush;
      // Held on purpose until this process ends, so that an owned copy lives as long as it does.
      static kivo::platform::Child started = kivo::platform::spawn(options);
      const std::filesystem::path file = std::filesystem::u8path(next());
      std::ofstream(file.string() + ".tmp") << started.pid() << std::endl;
      std::filesystem::rename(file.string() + ".tmp", file);
    }
#ifdef _WIN32
    else if (cmd == "tasklist") list_processes();
#endif
  }
  return 0;
}
