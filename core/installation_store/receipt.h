// The installation receipt and the install marker: the marks by which a directory is known to be
// an installation made by this system, and the list of files that its uninstaller may delete.
//
// Both are written into a stage and reach the installation with the rest of the program; they are
// never edited in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::installation_store {

namespace fs = std::filesystem;

inline constexpr std::string_view RECEIPT = ".kivo-installation.json";
inline constexpr std::string_view UNINSTALLER = "卸载栗栗助手.exe";
inline constexpr std::string_view MARKER = "_internal/kivo-install.json";
inline constexpr std::string_view PRODUCT = "KivoAssistant";

// Largest receipt read; a larger file is refused before it is parsed. A receipt lists at most
// the 20000 files of a release, well below this.
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 8388608;
// Largest install marker read; the marker holds two short members.
inline constexpr std::uint64_t MAX_MARKER_BYTES = 65536;

inline constexpr std::string_view kReceiptInvalid = "卸载信息无效，未删除任何文件。请重新安装后卸载。";
inline constexpr std::string_view kReceiptFilesInvalid = "卸载文件清单异常，未删除任何文件。";

// True iff `name` (which must pass relative_name, whose error it raises otherwise) is a file of
// the program rather than of the user: under "_internal" or a documentation entry, an
// application executable or the uninstaller at the top level.
bool program_file(std::string_view name);

// True iff `text` is a full match of \d{1,3}\.\d{1,3}\.\d{1,3}.
bool is_version(std::string_view text);

// The install marker {"schema": 1, "version": version}.
Json marker_record(const std::string& version);

// Writes the install marker into `stage` (creating "_internal" when missing) with the atomic JSON
// write and returns its digest, which belongs in the stage's manifest under MARKER.
std::string write_install_marker(const fs::path& stage, const std::string& version);

// Reads the install marker of `directory` (through the link check, at most MAX_MARKER_BYTES) and
// parses it. Raises OsError when it cannot be read, ValidationError when it is too large or not
// JSON; the content is not checked.
Json read_install_marker(const fs::path& directory);

// The marker's "version" when it is text matching is_version(), else nullopt.
std::optional<std::string> marker_version(const Json& marker);

// Reads and checks the receipt of `target` (validated with validate_target first). Returns the
// record as read. Raises OsError when it is missing or unreadable, ValidationError for text that
// is not JSON, kReceiptInvalid for a broken record (also for one larger than MAX_RECEIPT_BYTES,
// refused before parsing), the error of relative_name for an unsafe file name, and
// kReceiptFilesInvalid for a name that is no program file or a malformed digest. "version" is
// not checked.
Json read_receipt(const fs::path& target);

// Puts the uninstaller and the receipt into `stage` for the installation `target`: copies
// `updater` (default: the stage's "_internal/kivo-updater.exe") to the stage's UNINSTALLER, and
// writes the receipt listing the program files of `manifest` in order and then the uninstaller,
// keeping the identity of a receipt the target already holds (failing with read_receipt()'s error
// when that one is invalid). Returns {UNINSTALLER: digest, RECEIPT: digest}, in that order, for
// the caller to add to the plan's manifest.
Json stage_maintenance(const fs::path& stage, const fs::path& target, const std::string& version,
                       const Json& manifest, const std::optional<fs::path>& updater = std::nullopt);

}  // namespace kivo::installation_store
