/*
 * Publishes and reads run-status records as small JSON files, each written whole to a hidden
 * temporary file and then moved into place. StatusChannel numbers every record, writes it to the
 * first status slot that takes it and remembers when a write last worked, so a run of failures
 * turns into an error after a while. read_run_status reads all four slots and keeps the newest
 * acceptable record. runtime_data_dir picks the first candidate directory where a probe file can
 * be written twice and removed.
 */
#include "core/status_io/status_io.h"

#include <cerrno>
#include <tuple>

#include "common/errors.h"
#include "platform/env.h"

namespace kivo::status_io {

namespace pf = kivo::platform;

namespace {

constexpr const char* kStatusSlots[] = {"status.json", "status-fallback.json"};
constexpr const char* kSummarySlots[] = {"summary.json", "summary-fallback.json"};
constexpr double kStallSeconds = 3.0;

// Numbers of any JSON kind (booleans as 0 and 1) compared without losing 64-bit integers.
long double numeric(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // The unsigned test comes first because is_number_integer also holds for unsigned values.
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
  return static_cast<long double>(value.get<double>());
}

// A record needs a string "message" and a numeric or boolean "heartbeat"; "status_sequence" may be
// absent (as in a summary) but must be an integer when present.
bool acceptable(const Json& record) {
  if (!record.is_object()) return false;
  auto message = record.find("message");
  if (message == record.end() || !message->is_string()) return false;
  auto heartbeat = record.find("heartbeat");
  if (heartbeat == record.end() || !(heartbeat->is_number() || heartbeat->is_boolean())) return false;
  auto sequence = record.find("status_sequence");
  return sequence == record.end() || is_integer(*sequence);
}

// Tuples compare left to right, so the sequence decides first, with a missing one counting as 0:
// {5, 10, false} beats {0, 99, true} because 5 > 0.
std::tuple<long double, long double, bool> order_key(const Json& record) {
  auto sequence = record.find("status_sequence");
  auto terminal = record.find("terminal");
  return {sequence == record.end() ? 0 : numeric(*sequence), numeric(record["heartbeat"]),
          terminal != record.end() && truthy(*terminal)};
}

// Used on failure paths, where the error that is rethrown is the one that matters.
void remove_quietly(const fs::path& path) {
  best_effort<OsError>([&] {
    if (pf::status_nofollow(path).exists) pf::remove_file(path);
  });
}

}  // namespace

pf::File open_shared_read(const fs::path& path) { return pf::File::open_shared_read(pf::absolute_path(path)); }

std::string read_shared(const fs::path& path, std::uint64_t limit) {
  std::optional<std::string> text = pf::read_bounded(pf::absolute_path(path), limit);
  if (!text) throw ValidationError("文件超过大小上限");
  return std::move(*text);
}

void atomic_json(const fs::path& path, const Json& value) {
  std::string text = dump_indented(value);  // encoding errors surface before anything is created
  // The temporary file sits in the target's own directory so the replace stays within one folder;
  // the uuid keeps concurrent writers from sharing a name, and exclusive create refuses one that
  // exists.
  fs::path temp = path.parent_path() / pf::path_from_text("." + pf::path_text(path.filename()) + "." + uuid4_hex() + ".tmp");
  try {
    pf::File file = pf::File::open(temp, pf::File::Mode::kCreateExclusive);
    file.write_all(text.data(), text.size());
    file.close();
    pf::replace_file(temp, path, false);
  } catch (...) {
    // Any failure, not only OsError, removes the temporary file before the same error is rethrown.
    remove_quietly(temp);
    throw;
  }
}

// Only OsError moves on to the next slot; an empty list raises the ENOENT error.
std::string write_slots(const fs::path& directory, const std::vector<std::string>& slots, const Json& value) {
  std::optional<OsError> last;
  for (const std::string& slot : slots) {
    try {
      atomic_json(directory / pf::path_from_text(slot), value);
      return slot;
    } catch (const OsError& error) {
      last = error;
    }
  }
  if (last) throw *last;
  throw OsError("没有可写入的记录位置", std::nullopt, ENOENT);
}

// clock_ is declared before last_success_, so it is set before it is called here; the stall time
// counts from construction.
StatusChannel::StatusChannel(fs::path directory, ClockFn clock)
    : directory_(std::move(directory)), clock_(std::move(clock)), last_success_(clock_()) {}

bool StatusChannel::publish(Json& record) {
  // The number goes up even when no slot takes the record, so readers may see gaps but never a
  // smaller number later.
  record["status_sequence"] = ++sequence_;
  try {
    write_slots(directory_, {kStatusSlots[0], kStatusSlots[1]}, record);
  } catch (const OsError&) {
    auto terminal = record.find("terminal");
    bool is_terminal = terminal != record.end() && truthy(*terminal);
    // With the last success at t=10, a failure at t=12.9 returns false and one at t=13.0 raises;
    // terminal records only return false.
    if (!is_terminal && clock_() - last_success_ >= kStallSeconds)
      throw RuntimeError("运行记录连续无法写入，已停止；请重新解压到可写目录后重试。");
    return false;
  }
  last_success_ = clock_();
  return true;
}

bool StatusChannel::finish(const Json& record) {
  try {
    write_slots(directory_, {kSummarySlots[0], kSummarySlots[1]}, record);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

Json read_run_status(const fs::path& directory) {
  std::optional<Json> best;
  // Status slots come before summary slots, so on a full tie a status record wins.
  for (const char* slot : {kStatusSlots[0], kStatusSlots[1], kSummarySlots[0], kSummarySlots[1]}) {
    Json record;
    try {
      record = parse_json(read_shared(directory / slot, RUN_STATUS_LIMIT));
    } catch (const OsError&) {
      continue;
    } catch (const ValidationError&) {
      continue;
    }
    if (!acceptable(record)) continue;
    // Strictly greater: on a full tie the earlier slot keeps its place.
    if (!best || order_key(record) > order_key(*best)) best = std::move(record);
  }
  if (!best) throw OsError("还没有可读取的运行状态", std::nullopt, ENOENT);
  return *best;
}

// An unset or empty LOCALAPPDATA drops the first candidate.
fs::path runtime_data_dir(const fs::path& installation) {
  std::vector<fs::path> candidates;
  auto local = pf::get_environment("LOCALAPPDATA");
  if (local && !local->empty()) candidates.push_back(pf::path_from_text(*local) / "KivoFishing" / "runtime");
  candidates.push_back(installation / "data");
  candidates.push_back(pf::temp_directory() / "KivoFishing-runtime");
  for (const fs::path& candidate : candidates) {
    fs::path probe = candidate / (".probe-" + uuid4_hex() + ".json");
    try {
      std::error_code ignored;
      // Errors here are ignored; a directory that cannot be made shows up as the OsError from the
      // probe write.
      fs::create_directories(candidate, ignored);
      atomic_json(probe, Json::object({{"check", 1}}));
      // The second write replaces an existing file, which the first one did not test.
      atomic_json(probe, Json::object({{"check", 2}}));
      pf::remove_file(probe);
      return candidate;
    } catch (const OsError&) {
      // Cleans up the probe and tries the next candidate.
      remove_quietly(probe);
    }
  }
  throw OsError("找不到可写的运行记录目录，请将软件完整解压到本地可写文件夹。", std::nullopt, EACCES);
}

}  // namespace kivo::status_io
