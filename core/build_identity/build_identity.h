// Which build of the program is running: constants of the build and the build identity file
// "assets/build-identity.json" that the build writes beside every packaged program.
//
// The file is looked up beside the module (executable or shared library) that this code is
// linked into, links resolved, so a program finds the identity of the package it came in, not
// of whatever directory it was started from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace kivo::build_identity {

inline constexpr std::string_view VERSION = "2.02.4";
inline constexpr bool AUTOMATIC_DISPLAY_PREPARE = false;
inline constexpr bool DELTA_UPDATES = true;

// The build id of a build that carries no identity file.
inline constexpr std::string_view DEFAULT_BUILD_ID = "unbuilt-stability-source";
// Relative to the directory of the module that holds this code.
inline constexpr std::string_view IDENTITY_FILE = "assets/build-identity.json";

// True iff this code was compiled by a release build (the KIVO_RELEASE build option). A program
// of such a build counts as the packaged release (`frozen`) only when its identity file lies
// beside it, which the build writes for packaged programs alone.
bool release_build();

// The module that holds this code and the identity file beside it.
std::filesystem::path entry();
std::filesystem::path identity_path();

// Largest identity file read; the build writes a few hundred bytes.
inline constexpr std::uint64_t IDENTITY_LIMIT = 65536;

// The JSON value of the identity file at `path`, unchecked; a link there is followed. Raises
// OsError when it cannot be read or is not a regular file, ValidationError when it is larger
// than IDENTITY_LIMIT or not JSON.
Json read_metadata(const std::filesystem::path& path);

// read_metadata() of identity_path(), or {version: VERSION, build_id: DEFAULT_BUILD_ID} when it
// is not a regular file. The test and the read are made on one open file.
Json metadata();

// Every member of metadata(), then `frozen`, `executable`, `entry`,
// `automatic_display_prepare`, `delta_updates` and, only when frozen, `exe_sha256`. Raises
// ValidationError when the identity file holds something other than an object; reading,
// parsing and hashing errors reach the caller.
Json runtime_identity();

}  // namespace kivo::build_identity
