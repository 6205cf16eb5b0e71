/*
 * Implements the release engineer's subcommands as thin wrappers. Each one checks its arguments
 * and passes the paths to the packing, extraction or setup-writing code. It then prints the result
 * on standard output and returns 0. pack-release and check-release report a wrong argument count
 * by throwing std::invalid_argument for the caller to handle, while pack-setup prints its own
 * usage line and returns 2.
 */
#include "tools/kivo/release_commands.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/setup_install/setup_payload.h"
#include "core/update_install/release.h"
#include "platform/spawn.h"
#include "platform/fs.h"
#include "tools/kivo/output.h"
#include "tools/kivo/release_pack.h"

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;

}  // namespace

int pack_release(const std::vector<std::string>& args) {
  if (args.size() != 3) throw std::invalid_argument("pack-release takes DIR VERSION OUT");
  Json descriptor = pack_release_folder(pf::path_from_text(args[0]), args[1], pf::path_from_text(args[2]));
  print(dump_indented(descriptor) + "\n");
  return 0;
}

int check_release(const std::vector<std::string>& args) {
  if (args.size() != 2) throw std::invalid_argument("check-release takes ARCHIVE DESCRIPTOR");
  const fs::path archive = pf::path_from_text(args[0]);
  Json descriptor = parse_json(upd::read_bytes(pf::path_from_text(args[1]), 1 << 20));

  // A stage of its own in the temporary folder, removed whatever the outcome.
  const fs::path scratch = fs::temp_directory_path() / pf::path_from_text("kivo-check-" + uuid4_hex());
  pf::create_directory(scratch);
  const fs::path stage = scratch / "new";
  // The guard is declared right after the scratch folder exists and before extraction can throw,
  // so a failed extraction still removes the whole scratch tree; removal errors are swallowed so
  // the destructor never throws.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  pf::create_directory(stage);
  Json manifest = upd::extract_release(archive, descriptor, stage);
  print(dump_indented(manifest) + "\n");
  return 0;
}

int pack_setup(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::optional<fs::path> stub;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // "--stub" consumes the next argument only when one follows; a trailing "--stub" is kept as a
    // positional and so makes the count of three fail.
    if (args[i] == "--stub" && i + 1 < args.size()) stub = pf::path_from_text(args[++i]);
    else positional.push_back(args[i]);
  }
  if (positional.size() != 3) {
    std::fprintf(stderr, "kivo: pack-setup takes ARCHIVE DESCRIPTOR OUT [--stub STUB]\n");
    return 2;
  }
  // Without --stub the path is built beside the running tool and takes the tool's own extension,
  // e.g. /opt/bin/kivo.exe gives /opt/bin/kivo-setup.exe, and a tool with no extension gives plain
  // kivo-setup.
  if (!stub) {
    fs::path beside = pf::current_executable().parent_path() / kSetupStubName;
    beside += pf::current_executable().extension();
    stub = beside;
  }
  const fs::path out = pf::absolute_path(pf::path_from_text(positional[2]));
  setup_install::write_setup_program(*stub, pf::path_from_text(positional[0]), pf::path_from_text(positional[1]), out);
  print(pf::path_text(out) + ": " + std::to_string(fs::file_size(out)) + " bytes, sha256 " + upd::sha256(out) + "\n");
  return 0;
}

}  // namespace kivo::tools
