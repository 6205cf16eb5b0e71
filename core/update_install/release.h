// Release archives: extraction into a stage directory and the later proof that the stage is
// unchanged.
//
// extract_release() refuses an archive whose identity, size, layout or entry kinds fall outside
// fixed rules before it writes a single byte, then extracts it and returns the manifest (relative
// name -> digest, in central-directory order). verify_stage() proves, just before a stage is used,
// that it holds exactly the manifest's files with exactly those contents.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/foundation/work_dir.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_ENTRIES = 20000;
inline constexpr std::uint64_t MAX_EXPANDED_BYTES = 2147483648ull;
inline constexpr std::uint64_t SPACE_RESERVE = 134217728ull;

// Files every release must carry below its root folder, besides the versioned executable.
inline constexpr std::array<std::string_view, 3> REQUIRED_RUNTIME_FILES = {
    RELEASE_UPDATER_NAME, "_internal/cloud-probe-profile.json", "_internal/assets/release-public.hex"};

// "栗栗助手" + version + "-联网版": the one top folder of a release archive.
std::string release_root_name(std::string_view version);
// "栗栗助手" + version + ".exe": the program's name inside a release.
std::string release_executable_name(std::string_view version);

struct ExtractOptions {
  // Free bytes on the volume holding the stage.
  std::function<std::uint64_t(const fs::path&)> free_space;
};

// Extracts `archive` into the existing, empty directory `stage` and returns the manifest.
// `release` is the release descriptor {version, size, sha256, filename}. Raises ValidationError
// with the user's message for every refusal, the link check's error for a redirected path,
// ZipError for a damaged archive and OsError for file-system failures. Refusals of the archive's
// identity, limits, space and layout come before anything is written; a failure while writing
// leaves the partly filled stage in place.
Json extract_release(const fs::path& archive, const Json& release, const fs::path& stage,
                     const ExtractOptions& options = {});

// Compares the plan's `stage` directory with its `files` manifest: the same set of regular files
// (every depth, hidden names included; directories not compared) and the same digests. Raises
// ValidationError "待安装文件清单变化" or "待安装文件校验失败", the link check's error for a link
// anywhere in the stage, OsError for unreadable files. Changes nothing.
void verify_stage(const Json& plan);
void verify_stage(const fs::path& stage, const Json& files);

}  // namespace kivo::update_install
