#include "core/foundation/paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/sha256_lanes.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

const std::regex APP_EXE{std::string(APP_EXE_PATTERN), std::regex::ECMAScript};

#ifdef _WIN32
static constexpr bool kIgnoreCase = true;
#else
static constexpr bool kIgnoreCase = false;
#endif

namespace {

constexpr std::size_t kHashBuffer = 1 << 17;  // fits in L2: the bytes read are still hot when hashed
constexpr double kRenameRetryInterval = 0.3;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to 3 ASCII digits at `pos`.
bool digits_1_to_3(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && pos - start < 3 && is_ascii_digit(s[pos])) ++pos;
  return pos > start && !(pos < s.size() && is_ascii_digit(s[pos]));
}

// Windows opens a device whatever extension follows and whatever spaces stand before it: the
// name up to its first dot, without trailing spaces, is what counts ("nul .txt" is NUL). The
// superscript digits one to three are reserved after COM and LPT like the plain ones.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower;
  for (char c : base) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view three : {"con", "prn", "aux", "nul"})
    if (lower == three) return true;
  for (std::string_view three : {"com", "lpt"}) {
    if (lower.compare(0, 3, three) != 0) continue;
    const std::string_view digit = std::string_view(lower).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    for (std::string_view superscript : {"\u00b9", "\u00b2", "\u00b3"})
      if (digit == superscript) return true;
  }
  return false;
}

[[noreturn]] void unsafe_name() { throw ValidationError("更新包路径不安全"); }

}  // namespace

bool is_app_exe(std::string_view name) {
  // Hand-written equivalent of APP_EXE as a full match; the regex object stays for callers that
  // want the pattern itself.
  constexpr std::string_view kPrefix = "栗栗助手";
  constexpr std::string_view kSuffix = ".exe";
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (middle.empty()) return true;
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= middle.size() || middle[pos] != '.') return false;
      ++pos;
    }
    if (!digits_1_to_3(middle, pos)) return false;
  }
  return pos == middle.size();
}

namespace {

// `buffer` holds kHashBuffer bytes. It is the caller's, so that hashing many files reuses one
// buffer per thread instead of allocating and clearing one per file.
std::array<std::uint8_t, 32> sha256_with(const fs::path& path, char* buffer) {
  pf::File file = pf::File::open(path, pf::File::Mode::kRead);
  pf::Sha256 hash;
  for (;;) {
    std::size_t n = file.read(buffer, kHashBuffer);
    if (n == 0) break;
    hash.update(buffer, n);
  }
  return hash.finish();
}

}  // namespace

std::string FileDigest::hex() const { return to_hex(sha256.data(), sha256.size()); }

std::string sha256(const fs::path& path) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  auto digest = sha256_with(path, buffer.get());
  return to_hex(digest.data(), digest.size());
}

std::vector<FileDigest> sha256_each(const std::vector<fs::path>& paths) {
  return sha256_each(paths.size(), [&](std::size_t i) { return paths[i]; });
}

std::vector<FileDigest> sha256_each(std::size_t count, const std::function<fs::path(std::size_t)>& path_of) {
  std::vector<FileDigest> results(count);
  std::atomic<std::size_t> next{0};
  const bool lanes = detail::lanes_available();
  auto worker = [&] {
    if (lanes && detail::hash_files_in_lanes(next, count, path_of, results)) return;
    std::unique_ptr<char[]> buffer;
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
        results[i].sha256 = sha256_with(path_of(i), buffer.get());
      } catch (...) {
        results[i].error = std::current_exception();
      }
    }
  };
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (count < 8) threads = 1;
  std::vector<std::thread> pool;
  // Threads are only a speed-up: when one cannot be made, the ones already running and this
  // thread finish the work instead of the process ending on a joinable thread.
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (auto& t : pool) t.join();
  return results;
}

std::vector<std::string> sha256_files(const std::vector<fs::path>& paths) {
  std::vector<std::string> digests;
  digests.reserve(paths.size());
  for (auto& result : sha256_each(paths)) {
    if (result.error) std::rethrow_exception(result.error);
    digests.push_back(result.hex());
  }
  return digests;
}

void collect_file_names(const fs::path& directory, const std::string& prefix, std::vector<std::string>& out) {
  for (const pf::DirectoryEntry& entry : pf::list_directory_entries(directory)) {
    const pf::EntryKind kind = detail::entry_kind(directory, entry);
    if (kind == pf::EntryKind::kRedirect) throw ValidationError("更新目录不能是链接或重定向目录");
    std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (kind == pf::EntryKind::kDirectory)
      collect_file_names(directory / pf::path_from_text(entry.name), relative, out);
    else if (kind == pf::EntryKind::kRegular)
      out.push_back(std::move(relative));
  }
}

bool same_names(std::vector<std::string>& names, const Json& files) {
  std::vector<std::string_view> expected;
  expected.reserve(files.size());
  for (const auto& item : files.items()) expected.push_back(item.key());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  return std::equal(names.begin(), names.end(), expected.begin(), expected.end());
}

std::optional<std::string> read_record(const fs::path& path, std::uint64_t limit) {
  return pf::read_bounded(path, limit);
}

std::string read_bytes(const fs::path& path, std::uint64_t limit) {
  std::optional<std::string> bytes = pf::read_bounded(path, limit);
  if (!bytes) throw ValidationError("记录文件过大：" + pf::path_text(path));
  return std::move(*bytes);
}

fs::path json_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension(".tmp");
  return temp;
}

void write_json(const fs::path& path, const Json& value) {
  std::string text = dump_line(value);
  fs::path temp = json_temp_path(path);
  {
    // The temporary name is fixed, so whatever stands there (a leftover of a failed write, or a
    // planted link) is removed as itself and the file is created new: opening it for truncation
    // would follow a link and truncate its target.
    pf::FileStatus left = pf::status_nofollow(temp);
    if (left.exists) {
      constexpr std::uint32_t kDirectory = 0x10;  // a directory link or junction is removed as a directory
      if (left.is_directory || (left.attributes & kDirectory) != 0) pf::remove_empty_directory(temp);
      else pf::remove_file(temp);
    }
    pf::File file = pf::File::open(temp, pf::File::Mode::kCreateExclusive);
    file.write_all(text.data(), text.size());
    // Without this a power loss can keep the rename and lose the data: an empty record where a
    // complete one stood. Flushed first, the name shows the previous record or the new one.
    file.sync();
    file.close();
  }
  replace_past_readers(temp, path, false);
}

void replace_past_readers(const fs::path& temp, const fs::path& target, bool durable) {
  // Windows refuses to rename over a file that any handle holds open, even a reader that shares
  // deletion. A reader holds a record for one short read, so the replace waits it out.
  const double deadline = monotonic_seconds() + JSON_READER_WAIT_SECONDS;
  for (;;) {
    try {
      if (durable) pf::replace_durably(temp, target);
      else pf::replace_file(temp, target, false);
      return;
    } catch (const OsError& error) {
      if (!error.has_winerror({kErrorAccessDenied, kErrorSharingViolation, kErrorLockViolation}) ||
          monotonic_seconds() >= deadline)
        throw;
    }
    sleep_seconds(0.01);
  }
}

namespace {

// A symbolic link, or anything whose attributes carry FILE_ATTRIBUTE_REPARSE_POINT.
bool links_elsewhere(const pf::FileStatus& status) {
  constexpr std::uint32_t kReparsePoint = 0x400;
  return status.exists && (status.is_link || status.is_reparse || (status.attributes & kReparsePoint) != 0);
}

}  // namespace

fs::path plain_path(const fs::path& path) {
  fs::path absolute = pf::absolute_path(path);
  // The walk stops below the root of the volume: a volume root cannot itself be a link or carry
  // a reparse point, and Wine reports its drive letters (links into the host file system) as
  // reparse points, which would refuse every path on such a drive.
  // A POSIX mount point among the ancestors is no redirect here: ordinary paths cross several
  // (/home, a data disk), and it is the tree walks that must not step onto another one.
  for (fs::path item = absolute; !item.empty() && item != item.root_path() && item.parent_path() != item;
       item = item.parent_path()) {
    if (links_elsewhere(pf::status_nofollow(item))) throw ValidationError("更新目录不能是链接或重定向目录");
  }
  return absolute;
}

fs::path plain_path_below(const fs::path& root, const fs::path& path) {
  const fs::path checked = plain_path(path);
  const fs::path top = pf::absolute_path(root);
  for (fs::path item = checked; path_within(item, top) && !same_path(item, top); item = item.parent_path()) {
    if (detail::is_redirect(pf::status_nofollow(item))) throw ValidationError("更新目录不能是链接或重定向目录");
  }
  return checked;
}

bool detail::is_redirect(const platform::FileStatus& status) {
  return links_elsewhere(status) || (status.exists && status.is_mount_point);
}

pf::EntryKind detail::entry_kind(const fs::path& directory, const pf::DirectoryEntry& entry) {
  if (entry.kind != pf::EntryKind::kUnknown) return entry.kind;
  const pf::FileStatus status = pf::status_nofollow(directory / pf::path_from_text(entry.name));
  if (!status.exists) return pf::EntryKind::kUnknown;
  if (is_redirect(status)) return pf::EntryKind::kRedirect;
  if (status.is_directory) return pf::EntryKind::kDirectory;
  return status.is_regular ? pf::EntryKind::kRegular : pf::EntryKind::kOther;
}

std::vector<std::string> relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) unsafe_name();
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') unsafe_name();
    for (unsigned char c : part)
      if (c < 0x20 || std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        unsafe_name();
    if (is_device_name(part)) unsafe_name();
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::uint64_t> process_stamp(std::uint32_t pid) { return pf::process_stamp(pid); }

void rename_released(const fs::path& source, const fs::path& destination, const RenameOptions& options) {
  const double deadline = options.clock() + options.seconds;
  for (;;) {
    try {
      pf::rename_no_replace(source, destination);
      return;
    } catch (const OsError& error) {
      if (!error.has_winerror({kErrorSharingViolation, kErrorLockViolation}) || options.clock() >= deadline) throw;
    }
    options.sleep(kRenameRetryInterval);
  }
}

bool program_entry(std::string_view name) {
  if (name == "_internal" || name == RECEIPT_NAME || name == UNINSTALLER_NAME) return true;
  for (auto doc : DOCUMENTS)
    if (name == doc) return true;
  return is_app_exe(name);
}

std::string path_key(const fs::path& path) {
  std::string text;
  for (const auto& part : path) {
    std::string piece = pf::path_text(part);
    if (piece.empty()) continue;
    if (piece == "/" || piece == "\\") {
      if (text.empty() || text.back() != '/') text.push_back('/');
      continue;
    }
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text += piece;
  }
  if constexpr (kIgnoreCase) {
    try {
      return simple_lower(text);
    } catch (const ValidationError&) {
      return text;
    }
  }
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

bool path_within(const fs::path& path, const fs::path& root) {
  std::string p = path_key(path);
  std::string r = path_key(root);
  if (p == r) return true;
  if (r.empty() || p.size() <= r.size() || p.compare(0, r.size(), r) != 0) return false;
  return r.back() == '/' || p[r.size()] == '/';
}

}  // namespace kivo::update_install
