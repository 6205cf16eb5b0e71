// A child program for the lock tests. Usage:
//   hold-lock INSTALL READY RELEASE    hold the install lock file of INSTALL until RELEASE exists
//   hold-guard INSTALL READY RELEASE   hold the update mutex of INSTALL the same way
//   try-lock INSTALL              take and give back the install lock file: exit 0, or 3 if busy
//   try-guard INSTALL             the same for the update mutex
// Holders never wait more than 120 s, so a test that fails midway leaves nothing behind for long.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "platform/env.h"
#include "core/update_processes/locks.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
namespace up = kivo::update_processes;

constexpr int kBusy = 3;
constexpr auto kLimit = std::chrono::seconds(120);

fs::path arg_path(const std::string& text) { return kivo::platform::path_from_text(text); }

void touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "ready"; }

void wait_for(const fs::path& path) {
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int run(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  try {
    if ((mode == "hold-lock" || mode == "hold-guard") && args.size() == 4) {
      fs::path install = arg_path(args[1]);
      if (mode == "hold-lock") {
        up::InstallLock lock(install);
        touch(arg_path(args[2]));
        wait_for(arg_path(args[3]));
      } else {
        up::UpdateGuard guard(install);
        touch(arg_path(args[2]));
        wait_for(arg_path(args[3]));
      }
      return 0;
    }
    if (mode == "try-lock" && args.size() == 2) {
      try {
        up::InstallLock lock(arg_path(args[1]));
      } catch (const kivo::OsError& error) {
        return error.errnum() == EACCES && !error.winerror() ? kBusy : 4;
      }
      return 0;
    }
    if (mode == "try-guard" && args.size() == 2) {
      try {
        up::UpdateGuard guard(arg_path(args[1]));
      } catch (const kivo::ValidationError&) {
        return kBusy;
      }
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  std::fprintf(stderr, "usage: see the source\n");
  return 1;
}

}  // namespace

#ifdef _WIN32
// Entered through wmain so that paths arrive as UTF-16, whatever the code page.
int wmain(int argc, wchar_t** argv) {
  return run(kivo::platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
