#include "core/update_install/release.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/update_install/zip_reader.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {

constexpr std::size_t kReadChunk = ZipReader::kChunk;

[[noreturn]] void refuse(const char* message) { throw ValidationError(message); }

std::string hex_digest(pf::Sha256& hash) {
  auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

// Size first, so a short download is refused without reading it; then the digest. The same
// handle then serves every entry, so the bytes extracted are the bytes checked.
void check_archive_identity(pf::File& file, std::uint64_t size, const std::string& expected) {
  if (file.size() != size) refuse("安装包校验失败");
  pf::Sha256 hash;
  std::vector<char> buffer(kReadChunk);
  std::uint64_t offset = 0;
  for (std::size_t n; (n = file.read_at(offset, buffer.data(), buffer.size())) > 0; offset += n)
    hash.update(buffer.data(), n);
  if (offset != size || hex_digest(hash) != expected) refuse("安装包校验失败");
}

// An entry accepted by the first pass.
struct Planned {
  const ZipEntry* entry;
  std::vector<std::string> below_root;  // components below the root folder
  std::string relative;                 // those components joined by "/"
};

fs::path join(const fs::path& root, const std::vector<std::string>& components) {
  fs::path path = root;
  for (const auto& c : components) path /= pf::path_from_text(c);
  return path;
}

void ensure_directory(const fs::path& root, const std::vector<std::string>& components) {
  fs::path path = root;
  for (const auto& c : components) {
    path /= pf::path_from_text(c);
    if (!pf::status_nofollow(path).is_directory) pf::create_directory(path);
  }
}

// Each extracted file's digest is taken from the very bytes written to it, never read back from
// the stage, so nothing that changes the stage afterwards can change the manifest; later checks of
// the stage compare against these digests. The hashing runs on a second thread while the next
// bytes are inflated; the queue is bounded, so memory stays a few chunks.
class DigestPipeline {
 public:
  explicit DigestPipeline(std::size_t count) : digests_(count) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a second thread the bytes are hashed where they are produced.
    }
  }
  ~DigestPipeline() { stop(); }

  // The next bytes of file `index`; the files come one after another, each one whole.
  void add(std::size_t index, const char* data, std::size_t size) {
    if (!thread_.joinable()) return hash(index, std::string_view(data, size), false);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kDepth; });
    queue_.push_back({index, std::string(data, size), false});
    lock.unlock();
    wake_.notify_one();
  }
  void end(std::size_t index) {
    if (!thread_.joinable()) return hash(index, {}, true);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({index, {}, true});
    }
    wake_.notify_one();
  }
  // Waits until every file ended so far has its digest.
  void finish() { stop(); }
  const std::string& digest(std::size_t index) const { return digests_[index]; }

 private:
  static constexpr std::size_t kDepth = 16;
  struct Piece {
    std::size_t index;
    std::string bytes;
    bool last;
  };

  void hash(std::size_t index, std::string_view bytes, bool last) {
    if (!current_) current_.emplace();
    current_->update(bytes.data(), bytes.size());
    if (last) {
      digests_[index] = hex_digest(*current_);
      current_.reset();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      hash(piece.index, piece.bytes, piece.last);
    }
  }

  std::vector<std::string> digests_;
  std::optional<pf::Sha256> current_;
  std::deque<Piece> queue_;
  std::mutex mutex_;
  std::condition_variable wake_, room_;
  bool done_ = false;
  std::thread thread_;
};

// Keeps the permission bits that a Unix-made archive records, so an extracted program can run.
// The owner always keeps read and write access: the stage must stay readable for its digests and
// movable and removable by the system later. Windows has no such bits to keep.
void apply_unix_mode([[maybe_unused]] const fs::path& path, [[maybe_unused]] const ZipEntry& entry) {
#ifndef _WIN32
  constexpr std::uint16_t kUnixHost = 3;
  std::uint32_t mode = entry.unix_mode() & 0777;
  if ((entry.creator >> 8) != kUnixHost || mode == 0) return;
  fs::permissions(path, static_cast<fs::perms>(mode | 0600), fs::perm_options::replace);
#endif
}

void write_entry(ZipReader& reader, const ZipEntry& entry, const fs::path& target, DigestPipeline& digests,
                 std::size_t index) {
  pf::File file = pf::File::open(target, pf::File::Mode::kCreateExclusive);
  reader.read(entry, [&](const char* data, std::size_t size) {
    file.write_all(data, size);
    digests.add(index, data, size);
  });
  digests.end(index);
  file.close();
  apply_unix_mode(target, entry);
}

}  // namespace

std::string release_root_name(std::string_view version) { return "栗栗助手" + std::string(version) + "-联网版"; }
std::string release_executable_name(std::string_view version) { return "栗栗助手" + std::string(version) + ".exe"; }

Json extract_release(const fs::path& archive_path, const Json& release, const fs::path& stage_path,
                     const ExtractOptions& options) {
  const fs::path archive = plain_path(archive_path);
  const fs::path stage = plain_path(stage_path);
  const std::string& version = member_string(release, "version");
  pf::File archive_file = pf::File::open_read_deny_writers(archive);
  check_archive_identity(archive_file, member_uint(release, "size"), member_string(release, "sha256"));
  const std::string root = release_root_name(version);
  const std::string executable = release_executable_name(version);

  // The declared count is tested before a single entry is built.
  std::optional<ZipReader> opened;
  try {
    opened.emplace(file_source(std::move(archive_file)), MAX_ENTRIES);
  } catch (const ZipEntryLimit&) {
    refuse("更新包展开大小异常");
  }
  ZipReader& reader = *opened;
  const auto& entries = reader.entries();
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.uncompressed_size > MAX_EXPANDED_BYTES - total) refuse("更新包展开大小异常");
    total += entry.uncompressed_size;
  }
  if (entries.size() > MAX_ENTRIES) refuse("更新包展开大小异常");
  const std::uint64_t required = 2 * total + SPACE_RESERVE;
  if ((options.free_space ? options.free_space(stage) : pf::free_space(stage)) < required)
    refuse("磁盘空间不足，原程序未改变");

  // First pass: every rule, over every entry, before anything is written.
  std::vector<Planned> planned;
  planned.reserve(entries.size());
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    std::vector<std::string> parts = relative_name(entry.name);
    if (parts.front() != root) refuse("更新包版本目录不匹配");
    std::uint32_t type = entry.file_type();
    if (type != 0 && type != 0x8000 && type != 0x4000) refuse("更新包含特殊文件");
    if (parts.size() == 1) {
      if (!entry.is_directory()) refuse("无效的更新包根目录");
      continue;
    }
    Planned item{&entry, std::vector<std::string>(parts.begin() + 1, parts.end()), {}};
    for (const auto& part : item.below_root) item.relative += (item.relative.empty() ? "" : "/") + part;
    if (!seen.insert(casefold(item.relative)).second) refuse("更新包含重复路径");
    const std::string& top = item.below_root.front();
    bool allowed = top == "_internal" || top == executable;
    for (auto doc : DOCUMENTS) allowed = allowed || top == doc;
    if (!allowed) refuse("更新包包含非程序文件");
    planned.push_back(std::move(item));
  }

  // Second pass: the writing starts here.
  std::vector<std::size_t> files;
  DigestPipeline digests(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Planned& item = planned[i];
    if (item.entry->is_directory()) {
      ensure_directory(stage, item.below_root);
      continue;
    }
    ensure_directory(stage, std::vector<std::string>(item.below_root.begin(), item.below_root.end() - 1));
    write_entry(reader, *item.entry, join(stage, item.below_root), digests, i);
    files.push_back(i);
  }
  digests.finish();

  Json manifest = Json::object();
  for (std::size_t i : files) manifest[planned[i].relative] = digests.digest(i);
  if (!manifest.contains(executable)) refuse("新版缺少必要运行文件");
  for (auto name : REQUIRED_RUNTIME_FILES)
    if (!manifest.contains(std::string(name))) refuse("新版缺少必要运行文件");
  return manifest;
}

void verify_stage(const Json& plan) { verify_stage(pf::path_from_text(member_string(plan, "stage")), member_object(plan, "files")); }

void verify_stage(const fs::path& stage_path, const Json& files) {
  const fs::path stage = plain_path(stage_path);
  {
    std::vector<std::string> found;
    collect_file_names(stage, "", found);
    if (!same_names(found, files)) refuse("待安装文件清单变化");
  }
  std::vector<const std::string*> hashed;
  for (const auto& item : files.items())
    if (item.value().is_string()) hashed.push_back(&item.key());
  // Hashed in parallel, judged in manifest order: the first file that fails decides, as if each
  // had been checked in turn.
  for (const std::string* name : hashed) relative_name(*name);
  const std::vector<FileDigest> results =
      sha256_each(hashed.size(), [&](std::size_t k) { return join(stage, relative_name(*hashed[k])); });
  std::size_t i = 0;
  for (const auto& [name, digest] : files.items()) {
    if (!digest.is_string()) refuse("待安装文件校验失败");
    const FileDigest& result = results[i++];
    if (result.error) std::rethrow_exception(result.error);
    if (result.hex() != digest.get_ref<const std::string&>()) refuse("待安装文件校验失败");
  }
}

}  // namespace kivo::update_install
