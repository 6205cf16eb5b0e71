// Run-status exchange files: one process publishes the live status of a long-running task of the
// main application, another reads it, through small JSON files that neither side ever blocks.
//
// Slots of a run's directory: "status.json" and "status-fallback.json" (live status, written by
// StatusChannel::publish), "summary.json" and "summary-fallback.json" (final summary, written by
// StatusChannel::finish). A fallback slot takes the record when something holds the first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "platform/fs.h"

namespace kivo::status_io {

namespace fs = std::filesystem;

// Opens a file for reading so that a writer can still replace or delete it meanwhile (share mode
// read|write|delete on Windows). Raises OsError.
platform::File open_shared_read(const fs::path& path);

// Reads the whole file through platform::read_bounded() (the same sharing as open_shared_read(), a
// link not followed, the size tested on the open file first); raises OsError, or ValidationError
// when it holds more than `limit` bytes.
// Largest run-status record read; a slot holding more counts as unreadable.
inline constexpr std::uint64_t RUN_STATUS_LIMIT = 1u << 20;
std::string read_shared(const fs::path& path, std::uint64_t limit = RUN_STATUS_LIMIT);

// Whole-file JSON write (two-space indentation) through an exclusive hidden temporary file
// "." + name + "." + uuid + ".tmp" and an atomic replace. The temporary file never remains.
void atomic_json(const fs::path& path, const Json& value);

// Writes `value` into the first slot of `directory` that takes it and returns that slot's name.
// OS errors move on to the next slot; the last one is raised when all fail. Other errors are
// raised at once.
std::string write_slots(const fs::path& directory, const std::vector<std::string>& slots, const Json& value);

// Publisher of one run's status. Not for concurrent callers.
class StatusChannel {
 public:
  explicit StatusChannel(fs::path directory, ClockFn clock = monotonic_seconds);

  // Numbers `record` (its "status_sequence" is set in place) and writes it. Returns false when
  // no status slot took it; raises RuntimeError (the stall error) when that keeps happening for
  // 3 seconds after the last success and the record is not terminal.
  bool publish(Json& record);
  // Writes the final summary; false when no summary slot took it.
  bool finish(const Json& record);

  const fs::path& directory() const { return directory_; }
  std::int64_t sequence() const { return sequence_; }
  double last_success() const { return last_success_; }

 private:
  fs::path directory_;
  ClockFn clock_;
  std::int64_t sequence_ = 0;
  double last_success_;
};

// The newest valid record of the four slots; raises OsError "还没有可读取的运行状态" when none.
Json read_run_status(const fs::path& directory);

// A writable directory for the main application's run records: LOCALAPPDATA/KivoFishing/runtime,
// then <installation>/data, then <temp>/KivoFishing-runtime. Raises OsError when none works.
fs::path runtime_data_dir(const fs::path& installation);

}  // namespace kivo::status_io
