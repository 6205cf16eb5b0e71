// Stands in for the uninstaller in an installation, to see how `kivo uninstall` follows its
// worker. Started as the worker ("--uninstall-worker PLAN DIGEST QUIET"), it leaves behind a copy
// of itself that inherits its standard streams and outlives it, as a process started on the
// worker's behalf can (under Wine the desktop process its first window starts), writes that
// copy's process id to the file named by KIVO_STANDIN_HEIR, reports an uninstall result with
// the warning "stand-in" on standard output and ends. The copy ("--linger SECONDS") sleeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/json.h"
#include "core/foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spawn.h"

int main(int argc, char** argv) {
  namespace pf = kivo::platform;
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "--linger" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    return 0;
  }
  if (role != "--uninstall-worker") return 2;
  pf::SpawnOptions heir;
  heir.program = pf::current_executable();
  heir.arguments = {"--linger", "600"};
  heir.hidden_window = true;
  pf::Child started = pf::spawn(heir);
  if (auto file = pf::get_environment("KIVO_STANDIN_HEIR"))
    kivo::update_install::write_json(pf::path_from_text(*file), kivo::Json(started.pid()));
  const kivo::Json result = {{"state", "uninstalled"},
                             {"clear_data", false},
                             {"shared_data_cleared", false},
                             {"warnings", kivo::Json::array({"stand-in"})}};
  const std::string line = kivo::dump_line(result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}
