// kivo download: a release of a feed into a download cache, as the main application's download
// does, for release engineers and support.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

inline constexpr const char* DOWNLOAD_USAGE =
    "usage: kivo download FEED --key PUBLIC_KEY --cache DIR [--version V] [--json]\n"
    "\n"
    "Check the release feed FEED (an http(s) URL of the feed folder, or the folder's path) with\n"
    "the public key file PUBLIC_KEY, and download its newest release, or the release V, into the\n"
    "download cache directory DIR under the cache's names and lock: a copy already there that\n"
    "still matches is used as it is, a partial download is continued, and the copy is recorded\n"
    "once its size and digest match the signed descriptor. Prints progress lines, then the\n"
    "archive's path.\n"
    "\n"
    "  --json   progress lines go to standard error; standard output gets one record: version,\n"
    "           archive, descriptor (the signed descriptor's text, as kivo_prepare_update takes\n"
    "           it), size, sha256, reused, received\n"
    "\n"
    "Exit status: 0 only when the copy is in place and recorded, 1 when the feed fails its checks,\n"
    "offers no such release or the download fails, 2 on a usage error.\n";

// Runs `kivo download` with the arguments after the command name; returns the exit status.
int download_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
