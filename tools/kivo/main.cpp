// kivo: command-line tool for integrators, release engineers and support.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tools/kivo/cache_command.h"
#include "tools/kivo/feed_commands.h"
#include "tools/kivo/download_command.h"
#include "tools/kivo/info_command.h"
#include "tools/kivo/release_commands.h"
#include "tools/kivo/setup_command.h"
#include "tools/kivo/transactions_command.h"
#include "tools/kivo/uninstall_command.h"
#include "tools/kivo/update_command.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The overall usage text: run prints it for help, and usage_error appends it to every top-level
// usage error on standard error.
constexpr const char* kUsage =
    "usage: kivo <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  fingerprint PATH   print the tree fingerprint of PATH (a file or a directory), or null\n"
    "                     when nothing exists there\n"
    "  digest FILE        print the SHA-256 of FILE as 64 lowercase hexadecimal digits\n"
    "  canonical          read one JSON value on standard input and write its canonical bytes\n"
    "                     to standard output\n"
    "  pack-release DIR VERSION OUT\n"
    "                     write the release archive OUT from the program folder DIR (its program\n"
    "                     as 栗栗助手.exe or 栗栗助手VERSION.exe) and print its release descriptor\n"
    "  check-release ARCHIVE DESCRIPTOR\n"
    "                     extract ARCHIVE into a temporary stage as an update would, print the\n"
    "                     manifest and remove the stage; fails with the refusal's message\n"
    "  pack-setup ARCHIVE DESCRIPTOR OUT [--stub STUB]\n"
    "                     write the setup program OUT: the setup executable (STUB, by default the\n"
    "                     kivo-setup beside this tool) carrying the release and its descriptor,\n"
    "                     which it checks before it installs; sign OUT afterwards if you sign\n"
    "  info INSTALLATION [--json] [--version V] [--build-id ID] [--source]\n"
    "                     describe an installation: its kind, version, identity, the other\n"
    "                     registered installations and its newest update's outcome\n"
    "  installations [--json]\n"
    "                     list the current user's registered installations\n"
    "  cache DIR [--json] list the copies of a download cache directory: version, size, whether\n"
    "                     their records verify and the transactions that pin them (reads only)\n"
    "  download FEED --key PUBLIC_KEY --cache DIR [--version V] [--json]\n"
    "                     download the newest release of a signed feed (or release V) into a\n"
    "                     download cache, resuming a partial download, and print its path\n"
    "  setup ARCHIVE DESCRIPTOR [DIRECTORY]\n"
    "                     install the release into DIRECTORY (first-time setup, repair or\n"
    "                     upgrade) and report the outcome; --recover DIRECTORY finishes an\n"
    "                     unfinished transaction (see kivo setup --help)\n"
    "  update INSTALLATION ARCHIVE DESCRIPTOR\n"
    "                     apply a release as an in-app update would and print every phase and\n"
    "                     the outcome (see kivo update --help)\n"
    "  transactions INSTALLATION [--json]\n"
    "                     the transactions in work directories beside INSTALLATION: state and\n"
    "                     message; exit 1 while one is unfinished\n"
    "  uninstall INSTALLATION [--clear-data] [--yes] [--json]\n"
    "                     remove a managed installation as its uninstaller does, without a\n"
    "                     dialog, and print the result and its warnings (see uninstall --help)\n"
    "  keygen PRIVATE_KEY PUBLIC_KEY\n"
    "                     write a new signing key pair for a release feed (see keygen --help)\n"
    "  publish FEED_DIR ARCHIVE DESCRIPTOR --sign PRIVATE_KEY\n"
    "                     add a release to a feed folder and sign the feed again (see\n"
    "                     publish --help)\n"
    "  check-update FEED --key PUBLIC_KEY --version V\n"
    "                     the newest release that FEED offers over version V, after checking its\n"
    "                     signatures and expiry; exit 1 when there is none (see check-update --help)\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 on a usage error.\n";

// Prints the message and the overall usage to standard error and returns 2, the usage-error status
// shared with the subcommands.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "kivo: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// Writes exactly bytes.size() bytes, so embedded zero bytes survive, and flushes at once so the
// output is complete before the process exits.
void write_out(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Dispatches on the first argument and passes the remaining arguments to the command's function.
// fingerprint, digest and canonical are handled inline. Exceptions are left to guarded.
int run(const std::vector<std::string>& args) {
  namespace upd = kivo::update_install;
  namespace pf = kivo::platform;
  if (args.empty()) return usage_error("no command given");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The simple commands answer --help with the lines of the overall usage that describe them.
  static const char* const kSimple[] = {"fingerprint", "digest", "canonical", "pack-release", "check-release", "pack-setup"};
  // Only the exact form "command --help", with nothing else, prints the overall usage here; any
  // other arguments go on to the command's own argument check.
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h") &&
      std::find(std::begin(kSimple), std::end(kSimple), command) != std::end(kSimple)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "fingerprint") {
    if (args.size() != 2) return usage_error("fingerprint takes exactly one PATH");
    // When tree_hash finds nothing at the path, fingerprint prints null rather than failing, and
    // it exits 0 either way.
    auto fingerprint = kivo::update_recovery::tree_hash(pf::path_from_text(args[1]));
    write_out((fingerprint ? *fingerprint : std::string("null")) + "\n");
    return 0;
  }
  if (command == "digest") {
    if (args.size() != 2) return usage_error("digest takes exactly one FILE");
    write_out(upd::sha256(pf::path_from_text(args[1])) + "\n");
    return 0;
  }
  if (command == "canonical") {
    if (args.size() != 1) return usage_error("canonical takes no arguments; it reads standard input");
    // Reads all of standard input up to end of file as one JSON value; the canonical bytes are
    // written with no newline added, so the output is exactly those bytes.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_out(kivo::update_recovery::detail::canonical(kivo::parse_json(input)));
    return 0;
  }
  if (command == "download") return kivo::tools::download_command({args.begin() + 1, args.end()});
  if (command == "cache") return kivo::tools::cache_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "update") return kivo::tools::update_command({args.begin() + 1, args.end()});
  // This command name comes from a constant and does not appear in the usage text, but it is
  // dispatched like the others; the same holds for kHandoffCommand below.
  if (command == kivo::tools::kUpdateChildCommand)
    return kivo::tools::update_child_command({args.begin() + 1, args.end()});
  if (command == "pack-release" || command == "check-release") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // The argument counts for pack-release (3) and check-release (2) are checked here rather than
    // in the commands themselves.
    if (rest.size() != (command == "pack-release" ? 3u : 2u))
      return usage_error(command + (command == "pack-release" ? " takes DIR VERSION OUT" : " takes ARCHIVE DESCRIPTOR"));
    return command == "pack-release" ? kivo::tools::pack_release(rest) : kivo::tools::check_release(rest);
  }
  if (command == "keygen") return kivo::tools::keygen_command({args.begin() + 1, args.end()});
  if (command == "publish") return kivo::tools::publish_command({args.begin() + 1, args.end()});
  if (command == "check-update") return kivo::tools::check_update_command({args.begin() + 1, args.end()});
  if (command == "pack-setup") return kivo::tools::pack_setup({args.begin() + 1, args.end()});
  if (command == "info") return kivo::tools::info_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "installations")
    return kivo::tools::installations_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "setup") return kivo::tools::setup_command({args.begin() + 1, args.end()});
  if (command == "transactions") return kivo::tools::transactions_command({args.begin() + 1, args.end()});
  if (command == "uninstall") return kivo::tools::uninstall_command({args.begin() + 1, args.end()});
  if (command == kivo::tools::kHandoffCommand) return kivo::tools::uninstall_handoff({args.begin() + 1, args.end()});
  // Anything else is an unknown command, including an option given in the command's place, such as
  // --json.
  return usage_error("unknown command '" + command + "'");
}

// Turns any std::exception that escapes a command into exit status 1 with the error's kind and
// message. This includes keygen and publish, which do not catch their own exceptions.
int guarded(const std::vector<std::string>& args) {
  try {
    return run(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo: %s: %s\n", kivo::error_kind(error).c_str(), error.what());
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Standard input and output are switched to binary mode so that the C runtime does not translate
  // line endings, which would alter the bytes canonical reads and writes.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  // The arguments arrive as wide strings and are converted by utf8_arguments before dispatch.
  return guarded(kivo::platform::utf8_arguments(argc, argv));
}
#else
// argv[0], the program name, is dropped so that args[0] is the command.
int main(int argc, char** argv) { return guarded(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
