// kivo cache: what a download cache directory holds, for support and integrators. Only reads.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

inline constexpr const char* CACHE_USAGE =
    "usage: kivo cache [--json] DIR\n"
    "\n"
    "List the download copies of the download cache directory DIR: version, size, whether the\n"
    "copy's sidecar record verifies (its digest is computed, which takes a moment for large\n"
    "copies), a partial download beside it, the transactions that pin it with their states, and\n"
    "why pruning would keep it. Changes nothing and takes no lock.\n"
    "\n"
    "  --json   print the exact record instead of text\n"
    "\n"
    "Exit status: 0 when DIR is an owned download cache and was listed, 1 when it is not one or\n"
    "cannot be read, 2 on a usage error.\n";

// Runs `kivo cache` with the arguments after the command name; returns the exit status.
int cache_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
