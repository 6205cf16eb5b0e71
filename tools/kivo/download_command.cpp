/*
 * Implements kivo download. It parses the arguments, reads the public key, checks the feed with
 * check_feed, and picks either the newest release or, through release_of_version, a named one. It
 * then hands the archive location and the descriptor to download_release together with a progress
 * callback. Progress lines go to standard output, or to standard error under --json, so that
 * standard output carries only the one JSON record. Usage errors return through download_usage,
 * and any exception after parsing is printed with the command's prefix and returns 1.
 */
#include "tools/kivo/download_command.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/update_install/prepare.h"
#include "core/release_feed/download.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/feed_format.h"
#include "core/release_feed/feed_source.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

namespace rf = kivo::release_feed;

// Prints the message with the download usage text and returns whatever usage gives, which is the
// status the command returns for usage errors.
int download_usage(const std::string& message) { return usage("download", message, DOWNLOAD_USAGE); }

// The release `version` of the feed, with the same checks as the newest one got: the feed's
// signature and expiry are those check_feed just accepted, and the release's own descriptor
// signature is checked here.
rf::OfferedRelease release_of_version(const std::string& feed, const std::string& key_text, const std::string& version,
                                      const rf::OfferedRelease& newest) {
  // When the requested version is the newest one, the already checked offer is reused and nothing
  // is read again.
  if (newest.version == version) return newest;
  const platform::PublicKey key = platform::parse_public_key(key_text);
  // Otherwise the feed is read again within FEED_LIMIT, and its signature is verified with the key
  // before any row is used.
  const Json body = rf::detail::verified_feed(rf::read_feed_file(feed, rf::FEED_NAME, rf::FEED_LIMIT), key);
  for (const Json& row : body["releases"]) {
    if (row["version"] != version) continue;
    rf::OfferedRelease offer;
    offer.version = version;
    offer.descriptor_name = row["descriptor"].get<std::string>();
    offer.descriptor = rf::read_feed_file(feed, offer.descriptor_name, rf::DESCRIPTOR_LIMIT);
    // The row's descriptor is read within DESCRIPTOR_LIMIT and verified against the row and the
    // key; the size and the digest come from that verified descriptor, not from the row.
    const Json descriptor = rf::detail::verified_descriptor(offer.descriptor, row, key);
    offer.archive_name = row["archive"].get<std::string>();
    offer.archive = rf::feed_entry_location(feed, offer.archive_name);
    offer.size = descriptor["size"].get<std::uint64_t>();
    offer.sha256 = descriptor["sha256"].get<std::string>();
    // The sequence number is copied from the checked newest offer rather than taken from the body
    // read here.
    offer.feed_sequence = newest.feed_sequence;
    return offer;
  }
  // Reached when no row has the version, for example asking for 9.9.9 from a feed that lists only
  // 2.0.0 and 2.1.0.
  throw ValidationError("the feed offers no release " + version);
}

// Formats a byte count as mebibytes with one decimal: 5242880 bytes gives 5.0 and 1572864 gives
// 1.5.
std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

int download_command(const std::vector<std::string>& args) {
  std::optional<std::string> feed, key_file, cache, version;
  bool json = false;
  // Options may come in any order; the one argument that does not start with a dash is FEED, and a
  // second such argument is a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument as the option's value by advancing i; returns false when the
    // option is last, so the caller can report the missing value.
    auto value = [&](std::optional<std::string>& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(DOWNLOAD_USAGE, stdout);
      return 0;
    }
    if (a == "--json") json = true;
    else if (a == "--key") { if (!value(key_file)) return download_usage("--key needs a file"); }
    else if (a == "--cache") { if (!value(cache)) return download_usage("--cache needs a directory"); }
    else if (a == "--version") { if (!value(version)) return download_usage("--version needs a version"); }
    else if (!a.empty() && a[0] == '-') return download_usage("unknown option " + a);
    else if (!feed) feed = a;
    else return download_usage("unexpected argument " + a);
  }
  if (!feed || !key_file || !cache) return download_usage("FEED, --key and --cache are required");
  // The version's form is checked before any network or file access.
  if (version && !update_install::detail::is_version(*version)) return download_usage("invalid version " + *version);

  FILE* progress_out = json ? stderr : stdout;
  try {
    // The key file is read with a 65536-byte limit.
    const std::string key = update_install::read_bytes(platform::path_from_text(*key_file), 65536);
    // Passing 0.0.0 as the running version makes check_feed offer the newest release, after it has
    // verified the feed's signature and expiry.
    const std::optional<rf::OfferedRelease> newest = rf::check_feed(*feed, key, "0.0.0");
    if (!newest) throw ValidationError("the feed offers no release");
    const rf::OfferedRelease release = version ? release_of_version(*feed, key, *version, *newest) : *newest;
    std::fprintf(progress_out, "release %s: %s (%s MiB)\n", release.version.c_str(), release.archive.c_str(),
                 mib(release.size).c_str());
    std::fflush(progress_out);

    rf::DownloadOptions options;
    // The last percentage printed, or -1 before any line has been printed.
    int shown = -1;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      const int percent = total ? static_cast<int>(done * 100 / total) : 100;
      // A line is printed only when the percentage enters a new five-percent band, plus once at
      // 100. After 52 has been shown, 53 and 54 print nothing and 55 prints. Because -1/5 is 0,
      // percentages from 0 to 4 print nothing at first. A total of zero counts as 100 percent.
      if (percent / 5 != shown / 5 || (percent == 100 && shown != 100)) {
        shown = percent;
        std::fprintf(progress_out, "download %3d %%  %s / %s MiB\n", percent, mib(done).c_str(), mib(total).c_str());
        std::fflush(progress_out);
      }
      // Returning true lets the download continue.
      return true;
    };
    const rf::DownloadResult result =
        rf::download_release(release.archive, parse_json(release.descriptor), platform::path_from_text(*cache), options);
    // reused and received come from download_release's result; the other fields come from the
    // release offer.
    if (json) {
      Json record = Json::object();
      record["version"] = release.version;
      record["archive"] = platform::path_text(result.archive);
      record["descriptor"] = release.descriptor;
      record["size"] = release.size;
      record["sha256"] = release.sha256;
      record["reused"] = result.reused;
      record["received"] = result.received;
      const std::string line = dump_line(record) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
      if (result.reused) std::printf("the copy in the cache still matches; nothing was downloaded\n");
      std::printf("%s\n", platform::path_text(result.archive).c_str());
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo download: %s\n", e.what());
    return 1;
  }
}

}  // namespace kivo::tools
