/*
 * Reads, sets and removes process environment variables through the C library and names the
 * temporary directory through std::filesystem. Failures of setenv and unsetenv raise through
 * posix::throw_errno.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/posix/posix_error.h"

namespace kivo::platform {

std::optional<std::string> get_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives nullopt, distinct from one set to empty text.
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_environment(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) posix::throw_errno("setenv " + name, {});
}

void unset_environment(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) posix::throw_errno("unsetenv " + name, {});
}

std::filesystem::path temp_directory() { return std::filesystem::temp_directory_path(); }

}  // namespace kivo::platform
