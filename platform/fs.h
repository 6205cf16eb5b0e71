// File-system operations of the platform layer: task-level, one implementation per OS.
// Every failure raises kivo::OsError carrying the OS's own number (the Windows code from
// GetLastError together with its C-runtime equivalent, or errno) and naming the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

namespace fs = std::filesystem;

// Path text conversion: the only way paths become UTF-8 text and back.
std::string path_text(const fs::path& path);
fs::path path_from_text(const std::string& utf8);

// Absolute, lexically normalised path (Windows full-path rules on Windows; "." and ".."
// resolved and separators collapsed elsewhere). Never resolves links.
fs::path absolute_path(const fs::path& path);

// Attributes read without following a link.
struct FileStatus {
  bool exists = false;       // something, possibly a dangling link, is there
  bool is_link = false;      // a symbolic link
  bool is_reparse = false;   // FILE_ATTRIBUTE_REPARSE_POINT (junctions, mount points); Windows only
  // POSIX only: the root of another mounted file system (a bind mount included), or a directory
  // whose device differs from its parent's. Windows shows mount points as reparse points instead.
  bool is_mount_point = false;
  bool is_directory = false; // a real directory (not a link to one)
  bool is_regular = false;   // a real regular file
  std::uint32_t attributes = 0;  // raw Windows attributes; 0 elsewhere
  std::uint64_t size = 0;
};
// Raises OsError when an existing item cannot be examined; a missing item is {exists=false}.
FileStatus status_nofollow(const fs::path& path);

// Names of the entries of a directory (not "." or ".."), in the order the system gives.
std::vector<std::string> list_directory(const fs::path& path);

// The same with each entry's kind as the listing itself reports it, so that a walk over thousands
// of files need not examine each one again. kRedirect is a symbolic link, on Windows any reparse
// point, and elsewhere a directory on which another file system is mounted (status_nofollow's
// is_mount_point, judged against the listed directory); kOther anything but a regular file, a
// directory or a redirect; kUnknown where the system did not say, and the caller must ask
// status_nofollow().
enum class EntryKind { kUnknown, kRegular, kDirectory, kRedirect, kOther };
struct DirectoryEntry {
  std::string name;
  EntryKind kind;
};
std::vector<DirectoryEntry> list_directory_entries(const fs::path& path);

// An open file. Moves, never copies; closing on destruction ignores errors.
class File {
 public:
  // kCreateExclusive never follows a link at the last component (nor a reparse point on Windows):
  // it fails when any entry of that name exists. kAppend opens the file, created when missing, for
  // writing at its end, so that a partly written file can be continued; it does not follow a link
  // at the last component either, and other handles may read the file meanwhile.
  enum class Mode { kRead, kCreateExclusive, kCreateTruncate, kAppend };
  File() = default;
  static File open(const fs::path& path, Mode mode);
  // Read access that lets other processes read, write, rename and delete the file meanwhile.
  static File open_shared_read(const fs::path& path);
  // Read access that no other handle may write through while it is open: on Windows the file is
  // shared for reading only (an existing writer makes the open fail with the sharing violation,
  // and no writer, rename or delete can start later); elsewhere, where a writer cannot be refused,
  // only the close-on-exec descriptor. Never inherited by child processes.
  static File open_read_deny_writers(const fs::path& path);
  // Shared read access like open_shared_read(), but a link (or, on Windows, any reparse point) at
  // the last component is opened as itself and refused, and so is anything but a regular file,
  // all on this one open: nothing can be swapped in between a check and the open.
  static File open_regular_nofollow(const fs::path& path);
  // Shared read access to the regular file that `path` reaches, links followed; nullopt when
  // nothing is there or what it reaches is anything else (a directory, a device, a pipe). The
  // test is made on the opened handle, so the file tested is the file then read.
  static std::optional<File> open_regular_followed(const fs::path& path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Returns the number of bytes read, 0 at the end.
  std::size_t read(void* buffer, std::size_t size);
  // Reads at `offset`; returns the number of bytes read, 0 at the end. The position that read()
  // continues from afterwards is unspecified.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size);
  void write_all(const void* data, std::size_t size);
  // Forces written data to the disk.
  void sync();
  void close();
  bool is_open() const;
  std::uint64_t size() const;
  std::intptr_t native() const { return handle_; }

 private:
  explicit File(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  fs::path path_;
};

// A record's bytes, bounded before they are read: one open_regular_nofollow(), then the size of
// that open file, then the read. nullopt when the file holds more than `limit` bytes (by its size,
// or because it grew while being read); then no more than `limit` + 1 bytes were read.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit);
// The same read of a file already open, from its current position.
std::optional<std::string> read_bounded(File& file, std::uint64_t limit);

// Renames `source` over `destination`, replacing an existing file in one step.
// `write_through` asks the system to finish the rename on disk before returning.
void replace_file(const fs::path& source, const fs::path& destination, bool write_through);

// Replaces `destination` with `source` so that the replacement itself survives a power loss:
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows; elsewhere an
// atomic rename followed by forcing the containing directory to the disk.
void replace_durably(const fs::path& source, const fs::path& destination);

// Renames without ever replacing and without copying across volumes. Fails when the
// destination exists (on Windows: MoveFileExW with no flags, keeping the Windows code).
void rename_no_replace(const fs::path& source, const fs::path& destination);

// Forces a directory's entries to the disk (no-op where the system has no such operation).
void sync_directory(const fs::path& directory);

// Forces the data of an existing regular file to the disk.
void sync_file(const fs::path& path);

// Starts writing a regular file's data to the disk without waiting, so that a later sync_file()
// finds less to wait for. Best effort: it raises nothing and promises nothing. Where the system
// has no such call (Windows, whose cache manager starts writing by itself within seconds) it does
// nothing, and writeback_starts() says so.
void start_writeback(const fs::path& path) noexcept;
bool writeback_starts() noexcept;

void create_directory(const fs::path& path);  // fails if it exists

// Copies a regular file to a new `destination` (failing if it exists), keeping its modification
// time (and, on POSIX, its permission bits).
void copy_file_keep_times(const fs::path& source, const fs::path& destination);
// Removes a file, or an empty directory. The entry's read-only attribute does not stop the removal
// (Windows would refuse it); it is cleared on that entry alone, and only when it is in the way.
void remove_file(const fs::path& path);
void remove_empty_directory(const fs::path& path);

// True iff anything, a dangling link included, is at `path`.
inline bool present(const fs::path& path) { return status_nofollow(path).exists; }
// remove_file() of whatever is at `path`; nothing when nothing is there.
inline void remove_if_present(const fs::path& path) {
  if (present(path)) remove_file(path);
}
// The entry named by the UTF-8 `name` inside `directory`.
inline fs::path child(const fs::path& directory, std::string_view name) {
  return directory / path_from_text(std::string(name));
}

// Free bytes available to the caller on the volume holding `path`.
std::uint64_t free_space(const fs::path& path);

// Fault injection for tests: system calls of this layer are counted per operation, and a test
// can make the Nth call of one operation fail with a chosen OS error instead of running it.
enum class FsOp { kCreate, kWrite, kSync, kReplace, kRename, kSyncDirectory, kCount };
struct InjectedFault {
  FsOp op;
  int nth;  // 1-based: calls of `op` counted from the first arm_fault() after disarm_faults()
  std::optional<std::uint32_t> winerror;   // Windows code to report
  std::optional<int> errnum;               // errno to report
  // When set, only calls on files whose name begins with this text count for this fault.
  std::string name_prefix;
};
void arm_fault(const InjectedFault& fault);
void disarm_faults();

// Recording for power-loss tests: while a recorder is set, every call of this layer that changes
// the disk reports itself after it succeeded, in call order. Only the POSIX backend reports.
// With no recorder set a call costs one atomic load.
struct FsChange {
  enum class Kind {
    kCreate,           // a file opened for writing: `path`, `handle`, `truncate`
    kWrite,            // `data` appended through `handle` (opened as `path`)
    kSync,             // the data of `handle` (opened as `path`) forced to the disk
    kRename,           // `path` renamed to `destination`, which did not exist
    kReplace,          // `path` renamed over `destination`
    kRemoveFile,       // `path`
    kCreateDirectory,  // `path`
    kRemoveDirectory,  // `path`
    kSyncDirectory,    // the entries of the directory `path` forced to the disk
  };
  Kind kind;
  fs::path path;
  fs::path destination;
  std::intptr_t handle = -1;
  bool truncate = false;
  std::string data;
};
using FsRecorder = std::function<void(const FsChange&)>;
// Sets the recorder (an empty one stops recording). The recorder must not call this layer.
void set_fs_recorder(FsRecorder recorder);

namespace detail {
// Raises the armed fault when this call of `op` is the one chosen.
void check_fault(FsOp op, const fs::path& path);
bool recording();
void record_change(FsChange change);
}  // namespace detail

}  // namespace kivo::platform
