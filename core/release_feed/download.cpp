#include "core/release_feed/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/locks.h"

namespace kivo::release_feed {

namespace pf = kivo::platform;
using update_install::plain_path;

namespace {

// Received bytes wait in a few buffers of this size for the thread that writes and hashes them.
constexpr std::size_t kChunk = 2 << 20;
constexpr std::size_t kChunks = 4;
// Bytes written between two requests to the system to start writing them to the disk, so that the
// final force to the disk finds little left to do.
constexpr std::uint64_t kWritebackStep = 8 << 20;
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::uint64_t kPartRecordLimit = 16384;

struct Expected {
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};

bool lower_hex_digest(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Expected expected_of(const Json& descriptor) {
  const char* bad = "发布说明中的下载文件信息无效，无法下载。";
  if (!descriptor.is_object()) throw ValidationError(bad);
  const Json* filename = descriptor.contains("filename") ? &descriptor["filename"] : nullptr;
  const Json* version = descriptor.contains("version") ? &descriptor["version"] : nullptr;
  const Json* size = descriptor.contains("size") ? &descriptor["size"] : nullptr;
  const Json* digest = descriptor.contains("sha256") ? &descriptor["sha256"] : nullptr;
  if (!filename || !filename->is_string() || !version || !version->is_string() || !size ||
      !(size->is_number_unsigned() || size->is_number_integer()) || !digest || !lower_hex_digest(*digest))
    throw ValidationError(bad);
  Expected e;
  e.filename = filename->get<std::string>();
  const auto name_version = release_cache::copy_version(e.filename);
  if (!name_version || *name_version != version->get<std::string>()) throw ValidationError(bad);
  if (size->is_number_integer() && size->get<std::int64_t>() <= 0) throw ValidationError(bad);
  e.size = size->get<std::uint64_t>();
  if (e.size == 0 || e.size > release_cache::MAX_ARCHIVE_SIZE) throw ValidationError(bad);
  e.sha256 = digest->get<std::string>();
  return e;
}

fs::path with_suffix(const fs::path& copy, const std::string& suffix) {
  std::string name = pf::path_text(copy.filename());
  return copy.parent_path() / pf::path_from_text(name.substr(0, name.size() - 4) + suffix);
}

using pf::present;
using pf::remove_if_present;

bool disk_full(const OsError& error) {
  return error.has_winerror({39, 112}) || (!error.winerror() && error.errnum() == ENOSPC);
}

std::string hex(const std::array<std::uint8_t, 32>& digest) { return to_hex(digest.data(), digest.size()); }

void default_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Writes the bytes of a partial file and hashes them on a thread of its own, so that the thread
// receiving them from the network only copies them into one of a few buffers and never waits for
// the disk or the digest unless all buffers are taken. The file and the digest are the caller's;
// it does not touch them between its first put() and the next drain() or drop(). A failure of the
// writing thread reaches the caller at its next put() or drain(); nothing is written after it.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    drop();
    stop();
  }

  void target(pf::File* file, std::unique_ptr<pf::Sha256>* hash, const fs::path* path) {
    file_ = file;
    hash_ = hash;
    path_ = path;
  }

  void put(const char* data, std::size_t size) {
    while (size > 0) {
      if (!current_) current_ = take_free();
      const std::size_t n = std::min(size, kChunk - current_size_);
      std::memcpy(current_.get() + current_size_, data, n);
      current_size_ += n;
      data += n;
      size -= n;
      if (current_size_ == kChunk) hand_over();
    }
  }

  // Returns once every byte put is written and hashed.
  void drain() {
    if (current_size_ > 0) hand_over();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    raise_error(lock);
  }

  // Forgets the bytes not yet written, and a failure; returns once the thread is idle.
  void drop() noexcept {
    std::unique_lock lock(mutex_);
    if (current_) {
      free_.push_back(std::move(current_));
      current_size_ = 0;
    }
    while (!queue_.empty()) {
      free_.push_back(std::move(queue_.front().first));
      queue_.pop_front();
    }
    idle_.wait(lock, [&] { return !busy_; });
    error_ = nullptr;
  }

  // Ends the thread after the bytes handed over; what put() still holds stays.
  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  using Buffer = std::unique_ptr<char[]>;

  Buffer take_free() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !free_.empty() || allocated_ < kChunks || error_; });
    raise_error(lock);
    if (!free_.empty()) {
      Buffer buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
    ++allocated_;
    return std::make_unique_for_overwrite<char[]>(kChunk);
  }

  void hand_over() {
    std::pair<Buffer, std::size_t> chunk(std::move(current_), current_size_);
    current_size_ = 0;
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Without a second thread the same work is done on this one.
        inline_ = true;
      }
    }
    if (inline_) {
      std::exception_ptr error;
      write(chunk.first.get(), chunk.second, error);
      std::unique_lock lock(mutex_);
      free_.push_back(std::move(chunk.first));
      if (error) error_ = error;
      raise_error(lock);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      if (error_) free_.push_back(std::move(chunk.first));
      raise_error(lock);
      queue_.push_back(std::move(chunk));
    }
    work_.notify_one();
  }

  void raise_error(std::unique_lock<std::mutex>& lock) {
    if (!error_) return;
    std::exception_ptr error = error_;
    lock.unlock();
    std::rethrow_exception(error);
  }

  void write(const char* data, std::size_t size, std::exception_ptr& error) noexcept {
    try {
      file_->write_all(data, size);
      (*hash_)->update(data, size);
      unflushed_ += size;
      if (unflushed_ >= kWritebackStep) {
        pf::start_writeback(*path_);
        unflushed_ = 0;
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      std::pair<Buffer, std::size_t> chunk = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = error_ != nullptr;
      busy_ = true;
      lock.unlock();
      std::exception_ptr error;
      if (!skip) write(chunk.first.get(), chunk.second, error);
      lock.lock();
      busy_ = false;
      if (error) error_ = error;
      free_.push_back(std::move(chunk.first));
      idle_.notify_all();
    }
  }

  pf::File* file_ = nullptr;
  std::unique_ptr<pf::Sha256>* hash_ = nullptr;
  const fs::path* path_ = nullptr;
  Buffer current_;
  std::size_t current_size_ = 0;
  std::uint64_t unflushed_ = 0;
  std::size_t allocated_ = 0;
  bool inline_ = false;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::pair<Buffer, std::size_t>> queue_;
  std::vector<Buffer> free_;
  std::exception_ptr error_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// One download in progress: the partial file, its record, and the digest of what it holds.
class Transfer {
 public:
  Transfer(std::string location, Expected expected, fs::path copy, const DownloadOptions& options)
      : location_(std::move(location)),
        expected_(std::move(expected)),
        part_(with_suffix(copy, ".part")),
        record_(with_suffix(copy, ".part.json")),
        options_(options) {
    sink_.target(&file_, &hash_, &part_);
  }

  const fs::path& part() const { return part_; }
  std::uint64_t done() const { return done_; }
  std::uint64_t received() const { return received_; }
  bool resumed() const { return resumed_; }

  // Takes up what an earlier attempt or call left when it is a prefix of this very archive, and
  // starts afresh otherwise. Returns the offset to continue from.
  std::uint64_t open() {
    close_file();
    // The attempt before this one in the same call left the part as it knew it: the digest so far
    // carries on without reading the part again.
    if (warm_) {
      warm_ = false;
      const pf::FileStatus status = pf::status_nofollow(part_);
      if (status.is_regular && status.size == done_ && present(record_)) {
        if (done_ > 0) resumed_ = true;
        file_ = pf::File::open(part_, pf::File::Mode::kAppend);
        return done_;
      }
    }
    hash_ = std::make_unique<pf::Sha256>();
    done_ = 0;
    validator_.clear();
    if (present(part_) && present(record_)) {
      std::optional<Json> record;
      try {
        record = release_cache::detail::read(record_, kPartRecordLimit);
      } catch (const ValidationError&) {
      }
      const pf::FileStatus status = pf::status_nofollow(part_);
      if (record && record->value("location", Json()) == location_ && record->value("size", Json()) == expected_.size &&
          record->value("sha256", Json()) == expected_.sha256 && record->value("validator", Json()).is_string() &&
          status.is_regular && status.size <= expected_.size) {
        validator_ = (*record)["validator"].get<std::string>();
        hash_existing(status.size);
        if (done_ > 0) resumed_ = true;
        file_ = pf::File::open(part_, pf::File::Mode::kAppend);
        return done_;
      }
    }
    restart();
    return 0;
  }

  // Drops what the partial file holds and begins it again, empty.
  void restart() {
    close_file();
    remove_if_present(record_);
    hash_ = std::make_unique<pf::Sha256>();
    done_ = 0;
    validator_.clear();
    file_ = pf::File::open(part_, pf::File::Mode::kCreateTruncate);
  }

  // The partial record names the answer whose bytes follow; it is written before the first of
  // them is kept, so the partial file is never continued against a validator it did not come from.
  void begin_answer(const std::string& validator) {
    if (validator == validator_ && present(record_)) return;
    flush();
    validator_ = validator;
    Json record = Json::object();
    record["location"] = location_;
    record["size"] = expected_.size;
    record["sha256"] = expected_.sha256;
    record["validator"] = validator_;
    release_cache::detail::write(record_, record);
  }

  // Takes bytes that continue the partial file; false when the caller cancelled.
  bool take(const char* data, std::size_t size) {
    if (size > expected_.size - done_)
      throw ValidationError("服务器发送的数据多于发布说明中的大小（" + std::to_string(expected_.size) + " 字节）。");
    sink_.put(data, size);
    done_ += size;
    received_ += size;
    return !options_.progress || options_.progress(done_, expected_.size);
  }

  void flush() {
    if (file_.is_open()) sink_.drain();
  }

  // Ends the partial file: forced to the disk and closed; returns its digest.
  std::string finish() {
    flush();
    sink_.stop();
    file_.sync();
    file_.close();
    return hex(hash_->finish());
  }

  // Keeps what arrived for the next attempt; never raises.
  void suspend() noexcept {
    try {
      flush();
      warm_ = file_.is_open();
    } catch (...) {
      warm_ = false;
    }
    close_file();
  }

  // Removes the partial file and its record; never raises.
  void discard() noexcept {
    warm_ = false;
    close_file();
    try {
      remove_if_present(part_);
    } catch (...) {
    }
    try {
      remove_if_present(record_);
    } catch (...) {
    }
  }

  const std::string& validator() const { return validator_; }

 private:
  // What was not written yet is forgotten.
  void close_file() noexcept {
    sink_.drop();
    try {
      if (file_.is_open()) file_.close();
    } catch (...) {
    }
    file_ = pf::File();
  }

  void hash_existing(std::uint64_t size) {
    pf::File in = pf::File::open(part_, pf::File::Mode::kRead);
    std::vector<char> chunk(kReadBuffer);
    while (done_ < size) {
      const std::size_t n = in.read(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done_)));
      if (n == 0) break;
      hash_->update(chunk.data(), n);
      done_ += n;
    }
  }

  std::string location_;
  Expected expected_;
  fs::path part_;
  fs::path record_;
  const DownloadOptions& options_;
  pf::File file_;
  std::unique_ptr<pf::Sha256> hash_;
  std::string validator_;
  std::uint64_t done_ = 0;
  std::uint64_t received_ = 0;
  bool resumed_ = false;
  bool warm_ = false;
  // Last, so that its thread has ended before the file and the digest go.
  Sink sink_;
};

// One attempt over HTTP from the transfer's current offset.
void fetch_http(Transfer& transfer, const std::string& url, const Expected& expected, const DownloadOptions& options) {
  std::uint64_t offset = transfer.open();
  if (offset == expected.size) return;
  pf::HttpRequest request;
  request.url = url;
  request.range_start = offset;
  request.if_range = offset > 0 ? transfer.validator() : std::string();
  // A resumed request without a validator could splice two versions of the file together.
  if (offset > 0 && request.if_range.empty()) {
    transfer.restart();
    offset = 0;
    request.range_start = 0;
  }
  request.max_bytes = expected.size;
  request.connect_timeout_seconds = options.connect_timeout_seconds;
  request.idle_timeout_seconds = options.idle_timeout_seconds;
  bool cancelled = false;
  pf::HttpHandlers handlers;
  handlers.on_headers = [&](const pf::HttpResponse& response) {
    if (response.status == 206) {
      if (!response.range_first || *response.range_first != offset || response.range_total != expected.size)
        throw ValidationError("服务器返回的范围与请求不符：" + url);
    } else {
      // The whole file: the server has none of the range, or the file changed since the part.
      if (offset > 0) transfer.restart();
      offset = 0;
      if (response.content_length && *response.content_length != expected.size)
        throw ValidationError("服务器上的文件大小（" + std::to_string(*response.content_length) +
                              " 字节）与发布说明中的大小（" + std::to_string(expected.size) + " 字节）不符：" + url);
    }
    transfer.begin_answer(response.validator());
    return true;
  };
  handlers.on_body = [&](const char* data, std::size_t size) {
    if (!transfer.take(data, size)) cancelled = true;
    return !cancelled;
  };
  try {
    const pf::HttpResponse response = pf::http_get(request, handlers);
    if (response.status == 416) {
      // The server has fewer bytes than the part: the part is not a prefix of its file.
      transfer.restart();
      throw pf::NetworkError("服务器不接受续传的范围，重新开始下载：" + url);
    }
  } catch (const pf::HttpStopped&) {
    if (cancelled) throw DownloadCancelled();
    throw;
  }
  if (transfer.done() < expected.size)
    throw pf::NetworkError("服务器提前结束了下载（收到 " + std::to_string(transfer.done()) + " / " +
                           std::to_string(expected.size) + " 字节）：" + url);
}

// One attempt from a file (a folder feed on a disk or a share), continuing like a range request.
void fetch_file(Transfer& transfer, const fs::path& source, const Expected& expected) {
  pf::File in = pf::File::open_shared_read(source);
  const std::uint64_t size = in.size();
  if (size != expected.size)
    throw ValidationError("下载文件的大小（" + std::to_string(size) + " 字节）与发布说明中的大小（" +
                          std::to_string(expected.size) + " 字节）不符：" + pf::path_text(source));
  std::uint64_t offset = transfer.open();
  // A file has no validator; its size stands in, and the digest at the end catches the rest.
  transfer.begin_answer("size:" + std::to_string(size));
  std::vector<char> chunk(kReadBuffer);
  while (offset < size) {
    const std::size_t n = in.read_at(offset, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset)));
    if (n == 0) break;
    offset += n;
    if (!transfer.take(chunk.data(), n)) throw DownloadCancelled();
  }
  if (transfer.done() < expected.size) throw ValidationError("下载文件在读取时变短了：" + pf::path_text(source));
}

// record_verified answers false while the cache lock is busy (pruning, pinning, another download
// recording); that passes, so it is asked again a few times before the answer counts.
bool record(const fs::path& copy, const Json& descriptor, bool newly_created, const DownloadOptions& options) {
  double backoff = std::min(options.first_backoff_seconds, 0.5);
  for (int attempt = 0;; ++attempt) {
    if (release_cache::record_verified(copy, descriptor, newly_created)) return true;
    if (attempt + 1 >= std::max(options.attempts, 1)) return false;
    (options.wait ? options.wait : default_wait)(backoff);
    backoff = std::min(backoff * 2, options.max_backoff_seconds);
  }
}

std::string mutex_name(const fs::path& directory, const std::string& filename) {
  return "Local\\KivoDownload-" + pf::sha256_hex(pf::invariant_lower(pf::path_text(directory)) + "\n" + filename);
}

// Makes `copy`, already in the directory, the recorded copy when it still matches. Returns false
// when it does not and may be replaced.
bool reuse(const fs::path& copy, const Expected& expected, const Json& descriptor, const DownloadOptions& options) {
  const fs::path guard = with_suffix(copy, ".reuse.part");
  const bool recorded = present(release_cache::sidecar_path(copy));
  // While the copy is checked, the guard keeps pruning from taking it away underneath.
  pf::File::open(guard, pf::File::Mode::kCreateTruncate).close();
  struct RemoveGuard {
    const fs::path& path;
    ~RemoveGuard() {
      try {
        remove_if_present(path);
      } catch (...) {
      }
    }
  } remove_guard{guard};
  if (recorded && release_cache::record_verified(copy, descriptor, false)) return true;
  const pf::FileStatus status = pf::status_nofollow(copy);
  const bool matches = status.is_regular && status.size == expected.size && update_install::sha256(copy) == expected.sha256;
  if (!matches) {
    if (recorded)
      throw ValidationError("下载缓存中已有一个已登记的同名文件，但内容与发布说明不符：" + pf::path_text(copy) +
                            "。请删除它和同名的 .cache.json 后重试。");
    // An unrecorded file under a copy's name is no copy of ours yet; it gives way to the download.
    pf::remove_file(copy);
    return false;
  }
  if (!record(copy, descriptor, !recorded, options))
    throw RuntimeError("下载的文件已就位，但无法登记到下载缓存（缓存目录正被占用或无法写入）：" + pf::path_text(copy));
  return true;
}

}  // namespace

DownloadResult download_release(const std::string& location, const Json& descriptor, const fs::path& cache_directory,
                                const DownloadOptions& options) {
  const Expected expected = expected_of(descriptor);
  const bool http = pf::is_http_url(location);
  if (location.empty()) throw ValidationError("下载地址为空。");

  fs::path directory = plain_path(cache_directory);
  if (!present(directory)) fs::create_directories(directory);
  directory = plain_path(directory);
  if (present(directory / pf::path_from_text(std::string(release_cache::MARKER_NAME)))) {
    try {
      release_cache::detail::owned(directory);
    } catch (const ValidationError&) {
      throw ValidationError("下载缓存目录不属于本程序，未下载：" + pf::path_text(directory));
    }
  }
  // One download of a release into one directory at a time, across processes; a second one
  // answers at once instead of waiting for the first to finish.
  std::optional<pf::NamedMutex> busy = pf::NamedMutex::try_acquire(mutex_name(directory, expected.filename));
  if (!busy) throw RuntimeError("另一个进程正在把这个版本下载到同一个下载缓存目录，请稍后再试。");

  const fs::path copy = plain_path(directory / pf::path_from_text(expected.filename));
  DownloadResult result;
  result.archive = copy;
  Transfer transfer(location, expected, copy, options);
  if (present(copy) && reuse(copy, expected, descriptor, options)) {
    transfer.discard();
    result.reused = true;
    if (options.progress) options.progress(expected.size, expected.size);
    return result;
  }

  const std::uint64_t free = pf::free_space(directory);
  std::uint64_t have = present(transfer.part()) ? pf::status_nofollow(transfer.part()).size : 0;
  if (have > expected.size) have = 0;
  if (free < expected.size - have)
    throw OsError("磁盘空间不足，无法下载（还需要 " + std::to_string(expected.size - have) + " 字节）：" +
                      pf::path_text(directory),
                  std::nullopt, ENOSPC, "download", directory);

  double backoff = options.first_backoff_seconds;
  int failures = 0;
  bool restarted_on_mismatch = false;
  for (;;) {
    const std::uint64_t before = transfer.received();
    try {
      if (http) fetch_http(transfer, location, expected, options);
      else fetch_file(transfer, pf::path_from_text(location), expected);
      const std::string digest = transfer.finish();
      if (digest != expected.sha256) {
        transfer.discard();
        // A resumed part that does not add up may have met a server that ignored its validator;
        // the whole file, fetched once more, settles it.
        if (transfer.resumed() && !restarted_on_mismatch) {
          restarted_on_mismatch = true;
          continue;
        }
        throw ValidationError("下载的文件与发布说明不符（SHA-256 不同），已删除：" + location);
      }
      break;
    } catch (const DownloadCancelled&) {
      transfer.suspend();
      throw;
    } catch (const pf::NetworkError&) {
      transfer.suspend();
      failures = transfer.received() > before ? 1 : failures + 1;
      if (failures >= std::max(options.attempts, 1)) throw;
      (options.wait ? options.wait : default_wait)(backoff);
      backoff = transfer.received() > before ? options.first_backoff_seconds : std::min(backoff * 2, options.max_backoff_seconds);
    } catch (const OsError& error) {
      transfer.discard();
      if (disk_full(error))
        throw error.reraised("磁盘空间不足，下载未完成，已删除未完成的部分：" + pf::path_text(directory));
      throw;
    } catch (...) {
      transfer.discard();
      throw;
    }
  }
  result.received = transfer.received();
  result.resumed = transfer.resumed();

  // The copy appears in one step, and only with its bytes already on the disk.
  try {
    pf::rename_no_replace(transfer.part(), copy);
    pf::sync_directory(directory);
  } catch (...) {
    transfer.discard();
    throw;
  }
  remove_if_present(with_suffix(copy, ".part.json"));
  if (!record(copy, descriptor, true, options))
    throw RuntimeError("下载的文件已就位，但无法登记到下载缓存（缓存目录正被占用或无法写入）：" + pf::path_text(copy));
  return result;
}

}  // namespace kivo::release_feed
