// kivo-updater: applies a prepared update or setup, runs an explicit recovery, and, under the
// uninstaller's name, uninstalls. See update_helper.h for the roles and exit codes.
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "updater/update_helper.h"

namespace {

int guarded(const std::vector<std::string>& args) {
  try {
    // The running file's own name matters only without arguments (the uninstaller's shape).
    std::string name;
    if (args.empty()) name = kivo::platform::path_text(kivo::platform::current_executable().filename());
    return kivo::update_helper::run(args, name, kivo::update_helper::Operations());
  } catch (const std::exception& error) {
    // Only an error of the recovery operation itself gets here; it has no dialog of its own.
    std::fprintf(stderr, "kivo-updater: %s: %s\n", kivo::error_kind(error).c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "kivo-updater: unknown error\n");
  }
  return kivo::update_helper::EXIT_RECOVERY_ERROR;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  try {
    args = kivo::platform::utf8_arguments(argc, argv);
  } catch (const std::exception&) {
    // An argument that is not valid UTF-16 cannot name a plan.
    return kivo::update_helper::EXIT_UNEXPECTED;
  }
  return guarded(args);
}
#else
int main(int argc, char** argv) { return guarded(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
