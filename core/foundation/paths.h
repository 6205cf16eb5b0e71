// Safe paths, program entries and file primitives that every other module relies on.
//
// Two rules rest on this file. Every path about to be read, written, moved or deleted inside an
// installation, work, cache or uninstall directory first passes plain_path(), so nothing ever
// follows a link out of the directory it was meant for. Every relative name that comes from an
// archive, a manifest or a record first passes relative_name(), so no such name can climb out of
// its root or address a device.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

// Executable names of the main application, always matched against a whole file name and
// case-sensitively: "栗栗助手.exe" and versioned names such as "栗栗助手2.02.4.exe".
extern const std::regex APP_EXE;
inline constexpr std::string_view APP_EXE_PATTERN = "栗栗助手(?:\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})?\\.exe";
bool is_app_exe(std::string_view name);

// Documentation names a release carries at its root, compared exactly.
inline constexpr std::array<std::string_view, 5> DOCUMENTS = {"第三方许可", "先看这里.txt", "本次更新.txt",
                                                              "组件版本.txt", "第三方组件说明.txt"};

inline constexpr std::string_view RECEIPT_NAME = ".kivo-installation.json";
inline constexpr std::string_view UNINSTALLER_NAME = "卸载栗栗助手.exe";

// 64 lowercase hex digits of the SHA-256 of the file's bytes, streamed. Raises OsError.
std::string sha256(const fs::path& path);

// sha256() of each file, in the order given, computed on up to four threads, each of which hashes
// sixteen files at once where the processor allows (core/foundation/sha256_lanes.h). A file that could
// not be read has its error instead of a digest; callers raise those in their own order, so the
// outcome does not depend on thread timing.
// The digest is kept as its 32 bytes: a list of 40,000 results then needs no allocation per file.
struct FileDigest {
  std::array<std::uint8_t, 32> sha256{};
  std::exception_ptr error;
  std::string hex() const;  // 64 lowercase hex digits
};
std::vector<FileDigest> sha256_each(const std::vector<fs::path>& paths);
// The same over `count` files whose paths are made one at a time by `path_of(i)`, on the hashing
// threads: a list of 40,000 ready-made paths would hold more memory than the hashing itself. An
// error that `path_of` raises is that file's error.
std::vector<FileDigest> sha256_each(std::size_t count, const std::function<fs::path(std::size_t)>& path_of);
// The same, raising the error of the first file in order that failed.
std::vector<std::string> sha256_files(const std::vector<fs::path>& paths);

// Appends to `out` the name of every regular file below `directory`: its path below it joined by
// "/", after `prefix` and a "/" when `prefix` is not empty. A link or redirect anywhere below
// raises "更新目录不能是链接或重定向目录".
void collect_file_names(const fs::path& directory, const std::string& prefix, std::vector<std::string>& out);
// True iff `names`, in any order (they are sorted here), are exactly the member names of the
// object `files`. Sorted lists rather than sets: the same comparison in a fraction of the memory.
bool same_names(std::vector<std::string>& names, const Json& files);

// A record's bytes, read through platform::read_bounded(): one open that does not follow a link
// and refuses anything but a regular file, the size of that open file tested, then the read.
// nullopt when the file holds more than `limit` bytes. Raises OsError.
std::optional<std::string> read_record(const fs::path& path, std::uint64_t limit);
// The same, with a file over `limit` raised as ValidationError.
std::string read_bytes(const fs::path& path, std::uint64_t limit);

// Size limits of the work directory's records: a plan lists at most 20,000 files; an
// acknowledgement or a probe answer is a few dozen bytes.
inline constexpr std::uint64_t PLAN_SIZE_LIMIT = 16u << 20;
inline constexpr std::uint64_t SMALL_RECORD_LIMIT = 65536;

// Atomic JSON write: one-line text through "<stem>.tmp" beside the target, flushed to the disk,
// then one replace (not itself forced to the disk). A replace refused because another handle has
// the target open (Windows) is tried again for up to JSON_READER_WAIT_SECONDS.
// On failure the target keeps its previous content; the temporary file may remain.
inline constexpr double JSON_READER_WAIT_SECONDS = 2.0;
void write_json(const fs::path& path, const Json& value);

// Renames `temp` over `target` (`durable`: the replacement itself forced to the disk), trying
// again for up to JSON_READER_WAIT_SECONDS while Windows refuses it because a reader has the
// target open. Records are polled by other processes (the progress window, an installer's
// discovery, a scanner), and one short read must not fail the write that follows it.
void replace_past_readers(const fs::path& temp, const fs::path& target, bool durable);

// The temporary file name write_json() uses for `path`.
fs::path json_temp_path(const fs::path& path);

// Returns the absolute normalised path after checking that neither it nor any existing
// ancestor is a symbolic link or reparse point; raises ValidationError
// "更新目录不能是链接或重定向目录" otherwise. Missing items are skipped. A POSIX mount point
// passes: see plain_path_below().
fs::path plain_path(const fs::path& path);

// plain_path() of `path`, which lies inside the directory `root`, where moreover nothing from
// `path` up to `root` (`root` excluded) is a redirect of any kind, mount points included: an
// operation meant for `root` never reaches another file system mounted inside it.
fs::path plain_path_below(const fs::path& root, const fs::path& path);

namespace detail {
// The link check's decision for one item: a symbolic link, anything whose attributes carry
// FILE_ATTRIBUTE_REPARSE_POINT (junctions and mount points included), or a POSIX mount point
// (another file system mounted there, or a device other than its parent's).
bool is_redirect(const platform::FileStatus& status);
// The kind of `entry` of `directory`: as its listing reported it, or else as status_nofollow()
// finds it (any redirect as kRedirect); kUnknown when it is no longer there.
platform::EntryKind entry_kind(const fs::path& directory, const platform::DirectoryEntry& entry);
}  // namespace detail

// The components of a safe relative name; raises ValidationError "更新包路径不安全".
std::vector<std::string> relative_name(std::string_view name);

// Creation stamp of a live process, or nullopt (see platform/process.h).
std::optional<std::uint64_t> process_stamp(std::uint32_t pid);

struct RenameOptions {
  double seconds = 12;
  SleepFn sleep = sleep_seconds;
  ClockFn clock = monotonic_seconds;
};

// Renames without replacing, retrying sharing (32) and lock (33) violations every 0.3 s until
// `seconds` have passed. Every other error, and the last violation, is raised unchanged.
void rename_released(const fs::path& source, const fs::path& destination, const RenameOptions& options = {});

// True iff `name`, a root name of an installation directory, belongs to the program rather
// than to the user.
bool program_entry(std::string_view name);

// Path equality and containment of safe paths, component by component: ignoring letter case on
// Windows, exactly elsewhere.
bool same_path(const fs::path& a, const fs::path& b);
// True iff `path` is `root` or lies below it.
bool path_within(const fs::path& path, const fs::path& root);
// A comparison key: equal keys mean equal paths.
std::string path_key(const fs::path& path);

}  // namespace kivo::update_install
