/*
 * Implements keygen, publish and check-update over one shared argument parser. parse splits flags,
 * options with values and positional arguments, and each command then checks the counts and
 * required options it needs before doing any work. keygen writes a new key pair. publish either
 * adds a release to a feed folder or renews the feed's signature and expiry through the
 * release-feed functions. check-update runs check_feed and maps its own failures to status 3,
 * while exceptions thrown in keygen and publish are left to the caller.
 */
#include "tools/kivo/feed_commands.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/feed_source.h"
#include "core/release_feed/publish.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

namespace pf = kivo::platform;
namespace rf = kivo::release_feed;

constexpr const char* kKeygenHelp =
    "usage: kivo keygen [--json] PRIVATE_KEY PUBLIC_KEY\n"
    "\n"
    "Write a new ECDSA P-256 signing key pair: the private key to PRIVATE_KEY, readable by you\n"
    "alone, and the public key to PUBLIC_KEY, which the main application is built with. Neither\n"
    "file may exist yet: a key is never overwritten. Keep the private key off the web server.\n"
    "\n"
    "  --json   print the paths and the public key as JSON\n"
    "\n"
    "Exit status: 0 when both files were written, 1 on failure, 2 on a usage error.\n";

constexpr const char* kPublishHelp =
    "usage: kivo publish [--json] [--notes TEXT] [--valid-days N] FEED_DIR ARCHIVE DESCRIPTOR\n"
    "                    --sign PRIVATE_KEY\n"
    "       kivo publish [--json] [--valid-days N] FEED_DIR --sign PRIVATE_KEY\n"
    "\n"
    "Add the release ARCHIVE, described by the descriptor file DESCRIPTOR (as kivo pack-release\n"
    "prints it), to the feed folder FEED_DIR, which any static web server or network share can\n"
    "serve: the archive and the descriptor are copied in, the release's descriptor is signed, and\n"
    "the feed (kivo-feed.json) is signed again under the next sequence number. The folder and its\n"
    "feed are created when missing; an existing feed must verify with the same key.\n"
    "Without ARCHIVE and DESCRIPTOR the feed is only signed again with a new expiry: run this\n"
    "before it expires, since clients refuse an expired feed.\n"
    "\n"
    "  --sign PRIVATE_KEY  the private key file from kivo keygen (required)\n"
    "  --notes TEXT        the release's notes\n"
    "  --valid-days N      how long the new feed stays valid (default 14)\n"
    "  --json              print the new feed as JSON\n"
    "\n"
    "Exit status: 0 when the feed was published, 1 on failure, 2 on a usage error.\n";

constexpr const char* kCheckHelp =
    "usage: kivo check-update [--json] [--state FILE] FEED --key PUBLIC_KEY --version V\n"
    "\n"
    "Check the release feed FEED (the feed folder's path or its http(s) URL) as the main\n"
    "application does: the feed's signature and expiry, then the descriptor signature of the\n"
    "newest release newer than V. Prints that release, or that there is none. A release older\n"
    "than or equal to V is never offered.\n"
    "\n"
    "  --key PUBLIC_KEY  the public key file from kivo keygen (required)\n"
    "  --version V       the running version, three numbers such as 2.1.0 (required)\n"
    "  --state FILE      remember the newest feed accepted in FILE and refuse an older one\n"
    "                    (a replayed feed) from then on\n"
    "  --json            print the release as JSON (null when there is none)\n"
    "\n"
    "Exit status: 0 when a newer release is offered, 1 when none is, 2 on a usage error,\n"
    "3 when the feed or the release fails its checks or cannot be read.\n";

// Formats seconds since the epoch as a UTC time, rounded down to the whole second; when gmtime
// cannot represent the value, the seconds are printed as an integer instead.
std::string utc_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm* tm = std::gmtime(&t);
  if (!tm) return std::to_string(static_cast<long long>(seconds));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", tm);
  return text;
}

// Options with a value, flags, and the positional arguments; false on a usage error.
struct Parsed {
  bool help = false;
  bool json = false;
  // Pairs are kept in the order given; parse refuses a second value for the same option, so each
  // name appears at most once.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> positional;
  // Holds only the last error found; a non-empty error makes the command stop with a usage error.
  std::string error;
  // Linear search for an option's value; returns nullopt when the option is absent.
  std::optional<std::string> get(const std::string& name) const {
    for (const auto& [key, value] : values)
      if (key == name) return value;
    return std::nullopt;
  }
};

// --help and --json are flags for every command. Any other argument longer than one character that
// starts with a dash must be listed in with_value and takes the next argument as its value, so a
// lone dash is positional. Parsing continues after an error, so a later error replaces an earlier
// one.
Parsed parse(const std::vector<std::string>& args, const std::vector<std::string>& with_value) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      bool known = false;
      // An option is known only when it matches an entry of with_value exactly; keygen passes
      // none, so every option except the two flags is unknown there.
      for (const std::string& name : with_value) known = known || name == arg;
      if (!known) {
        parsed.error = "unknown option " + arg;
      } else if (i + 1 >= args.size()) {
        parsed.error = arg + " needs a value";
      } else if (parsed.get(arg)) {
        parsed.error = arg + " given twice";
      } else {
        // The value is taken even when it starts with a dash: --notes -x stores -x.
        parsed.values.emplace_back(arg, args[++i]);
      }
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// Writes the public key into a file opened in File's exclusive-create mode, syncing before
// closing.
void write_public_file(const pf::fs::path& path, const std::string& text) {
  pf::File file = pf::File::open(path, pf::File::Mode::kCreateExclusive);
  file.write_all(text.data(), text.size());
  file.sync();
  file.close();
}

pf::PrivateKey read_private_key(const std::string& path) {
  // The private key file is read with a 4096-byte limit and then parsed.
  return pf::parse_private_key(update_install::read_bytes(pf::path_from_text(path), 4096));
}

}  // namespace

int keygen_command(const std::vector<std::string>& args) {
  Parsed parsed = parse(args, {});
  // Help wins over any error found in the same arguments; the comma operator prints first and then
  // returns 0.
  if (parsed.help) return print(kKeygenHelp), 0;
  if (!parsed.error.empty()) return usage("keygen", parsed.error, kKeygenHelp);
  if (parsed.positional.size() != 2) return usage("keygen", "expected PRIVATE_KEY and PUBLIC_KEY", kKeygenHelp);
  const pf::fs::path private_path = pf::path_from_text(parsed.positional[0]);
  const pf::fs::path public_path = pf::path_from_text(parsed.positional[1]);
  // Both paths are checked before a key is generated, so an existing file at either path leaves
  // both untouched; the thrown ValidationError is not caught here.
  for (const pf::fs::path& path : {private_path, public_path})
    if (pf::status_nofollow(path).exists) throw ValidationError(pf::path_text(path) + " exists; a key is never overwritten");
  const pf::PrivateKey key = pf::generate_private_key();
  // The private key is written first, then the public one.
  pf::write_private_file(private_path, pf::private_key_text(key));
  write_public_file(public_path, pf::public_key_text(key.public_key));
  if (parsed.json) {
    Json report = Json::object();
    report["private_key"] = pf::path_text(private_path);
    report["public_key"] = pf::path_text(public_path);
    // The JSON report carries the public key text without its last character.
    report["public"] = pf::public_key_text(key.public_key).substr(0, pf::public_key_text(key.public_key).size() - 1);
    print(dump_indented(report) + "\n");
  } else {
    print("private key " + pf::path_text(private_path) + " (readable by you alone)\npublic key  " +
          pf::path_text(public_path) + "\n");
  }
  return 0;
}

int publish_command(const std::vector<std::string>& args) {
  Parsed parsed = parse(args, {"--sign", "--notes", "--valid-days"});
  if (parsed.help) return print(kPublishHelp), 0;
  if (!parsed.error.empty()) return usage("publish", parsed.error, kPublishHelp);
  if (!parsed.get("--sign")) return usage("publish", "--sign PRIVATE_KEY is required", kPublishHelp);
  // One positional argument means renewing the feed, three mean publishing a release, and any
  // other count is a usage error.
  if (parsed.positional.size() != 1 && parsed.positional.size() != 3)
    return usage("publish", "expected FEED_DIR, or FEED_DIR ARCHIVE DESCRIPTOR", kPublishHelp);
  const bool renew = parsed.positional.size() == 1;
  // Notes belong to a release, so they are refused when only renewing.
  if (renew && parsed.get("--notes")) return usage("publish", "--notes needs a release to publish", kPublishHelp);
  rf::PublishOptions options;
  if (auto days = parsed.get("--valid-days")) {
    char* end = nullptr;
    // The whole text must parse as a number greater than 0, which also rejects NaN, and at most
    // 3650. For example, 14 days gives 14 * 24 * 3600 = 1209600 seconds, and 0.5 gives 43200.
    double value = std::strtod(days->c_str(), &end);
    if (days->empty() || *end != '\0' || !(value > 0) || value > 3650)
      return usage("publish", "--valid-days takes a number of days between 0 and 3650", kPublishHelp);
    options.validity_seconds = value * 24 * 3600;
  }
  if (auto notes = parsed.get("--notes")) options.notes = *notes;

  // The key is read only after every argument has been validated.
  const pf::PrivateKey key = read_private_key(*parsed.get("--sign"));
  const pf::fs::path feed_dir = pf::path_from_text(parsed.positional[0]);
  Json body = renew ? rf::renew_feed(feed_dir, key, options)
                    : rf::publish_release(feed_dir, pf::path_from_text(parsed.positional[1]),
                                          pf::path_from_text(parsed.positional[2]), key, options);
  if (parsed.json) {
    print(dump_indented(body) + "\n");
    return 0;
  }
  // Starts with the renewal text; when a release was published, this is replaced by a line naming
  // the version read back from the descriptor file.
  std::string text = "renewed the feed " + pf::path_text(feed_dir) + "\n";
  if (!renew) {
    const Json descriptor = parse_json(update_install::read_bytes(pf::path_from_text(parsed.positional[2]), rf::DESCRIPTOR_LIMIT));
    text = "published " + descriptor["version"].get<std::string>() + " in the feed " + pf::path_text(feed_dir) + "\n";
  }
  text += "  sequence  " + std::to_string(body["sequence"].get<std::uint64_t>()) + "\n";
  // The feed body's expires field holds seconds and is shown through utc_text.
  text += "  expires   " + utc_text(body["expires"].get<double>()) + " (publish again before then)\n";
  text += "  releases  ";
  // Lists every release version of the new feed, separated by commas.
  for (std::size_t i = 0; i < body["releases"].size(); ++i)
    text += (i ? ", " : "") + body["releases"][i]["version"].get<std::string>();
  print(text + "\n");
  return 0;
}

int check_update_command(const std::vector<std::string>& args) {
  Parsed parsed = parse(args, {"--key", "--version", "--state"});
  if (parsed.help) return print(kCheckHelp), 0;
  if (!parsed.error.empty()) return usage("check-update", parsed.error, kCheckHelp);
  if (parsed.positional.size() != 1) return usage("check-update", "expected exactly one FEED", kCheckHelp);
  if (!parsed.get("--key")) return usage("check-update", "--key PUBLIC_KEY is required", kCheckHelp);
  if (!parsed.get("--version")) return usage("check-update", "--version V is required", kCheckHelp);

  std::optional<rf::OfferedRelease> offer;
  try {
    // Reading the key, setting up the options and checking the feed share one try, so any failure,
    // including an unreadable key file, exits with 3 instead of 1.
    const std::string key = update_install::read_bytes(pf::path_from_text(*parsed.get("--key")), 4096);
    rf::CheckOptions options;
    if (auto state = parsed.get("--state")) options.state_file = pf::path_from_text(*state);
    offer = rf::check_feed(parsed.positional[0], key, *parsed.get("--version"), options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo check-update: %s: %s\n", error_kind(error).c_str(), error.what());
    return 3;
  }
  if (parsed.json) {
    // JSON output prints null when no release is offered.
    print(dump_indented(offer ? rf::offered_release_json(*offer) : Json(nullptr)) + "\n");
  } else if (!offer) {
    print("no update: the feed offers nothing newer than " + *parsed.get("--version") + "\n");
  } else {
    std::string text = "update available: " + offer->version + "\n";
    text += "  archive    " + offer->archive + "\n";
    text += "  size       " + std::to_string(offer->size) + " bytes\n";
    text += "  sha256     " + offer->sha256 + "\n";
    text += "  published  " + utc_text(offer->published) + "\n";
    if (!offer->notes.empty()) text += "  notes      " + offer->notes + "\n";
    print(text);
  }
  // Exits 0 only when a newer release is offered and 1 when none is, in both output modes.
  return offer ? 0 : 1;
}

}  // namespace kivo::tools
