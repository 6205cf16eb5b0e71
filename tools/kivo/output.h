// What every kivo subcommand writes the same way.
#pragma once

#include <cstdio>
#include <string>

namespace kivo::tools {

// Results go to standard output, flushed at once: a caller reading the pipe sees each line when
// it happens, not when the buffer fills.
inline void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A usage error: what is wrong, then the command's help, on standard error; exit status 2.
inline int usage(const char* command, const std::string& message, const char* help) {
  std::fprintf(stderr, "kivo %s: %s\n\n%s", command, message.c_str(), help);
  return 2;
}

}  // namespace kivo::tools
