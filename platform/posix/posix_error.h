/*
 * Raises an OsError naming the failed POSIX operation, its path and the errno text.
 */
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::platform::posix {

// Pass err explicitly when a later call, such as close, may already have changed errno.
[[noreturn]] inline void throw_errno(const std::string& operation, const std::filesystem::path& path,
                                     int err = errno) {
  throw OsError(operation + " failed for " + path_text(path) + ": [Errno " + std::to_string(err) + "] " +
                    std::strerror(err),
                std::nullopt, err, operation, path);
}

}  // namespace kivo::platform::posix
