// A piece of work run in a child process of its own, so that the peak memory measured is the
// work's own and not the benchmark's (its test server, its files, its earlier runs).
#pragma once

#include <functional>
#include <string>

namespace kivo::bench {

struct ChildRun {
  std::string output;         // the text that the work returned
  long max_rss_kib = 0;       // the child's maximum resident set
  double cpu_seconds = 0;     // the child's user and system time, all of its threads
};

// Forks, runs `work` in the child and returns what it returned with the child's resource use.
// An exception in the child fails the call with its message.
ChildRun run_in_child(const std::function<std::string()>& work);

}  // namespace kivo::bench
