// kivo.hpp: a header-only C++17 wrapper over kivo.h. It adds no behaviour: text and objects that
// the library hands out are owned by RAII handles and released with kivo_free(), and a failed call
// becomes a kivo::Error exception carrying the library's error object (kind, message, Windows code,
// errno). Text in and out is UTF-8 in std::string; records are JSON text, as in the C interface.
//
//   if (argc == 3 && std::string(argv[1]) == "--update-probe") {
//     kivo::answer_probe(argv[2], kVersion);
//     return 0;
//   }
//   kivo::require_compatible_library();
//   ... open the window ...
//   kivo::startup_ack(kVersion);
//
//   if (auto release = kivo::check_update(feed, public_key, kVersion)) {
//     std::string downloaded = kivo::download_release(*release, cache, [](auto done, auto total) { return true; });
//     ... prepare_update() with its "archive" and "descriptor", start_helper(), exit ...
//   }
#ifndef KIVO_HPP
#define KIVO_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kivo.h"

namespace kivo {

// Releases what the library handed out; usable as a unique_ptr deleter for any of its objects.
struct Free {
  void operator()(void* pointer) const noexcept { kivo_free(pointer); }
};
using ErrorHandle = std::unique_ptr<kivo_error, Free>;
using TextHandle = std::unique_ptr<char, Free>;

// A failed call. kind() is the library's kind name ("ValidationError", "OSError", ...) and what()
// its message, which for a refusal is the text meant for the user.
class Error : public std::runtime_error {
 public:
  Error(kivo_status status, std::string kind, const std::string& message, std::optional<std::uint32_t> winerror = {},
        std::optional<int> errnum = {})
      : std::runtime_error(message), status_(status), kind_(std::move(kind)), winerror_(winerror), errno_(errnum) {}

  kivo_status status() const noexcept { return status_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::optional<std::uint32_t>& winerror() const noexcept { return winerror_; }
  const std::optional<int>& error_number() const noexcept { return errno_; }

 private:
  kivo_status status_;
  std::string kind_;
  std::optional<std::uint32_t> winerror_;
  std::optional<int> errno_;
};

namespace detail {

// Turns a call's status and error object into nothing or an Error; the object is released either way.
inline void check(kivo_status status, kivo_error* raw) {
  ErrorHandle error(raw);
  if (status == KIVO_OK) return;
  if (!error) throw Error(status, "OutOfMemory", "the library ran out of memory");
  std::uint32_t code = 0;
  int number = 0;
  std::optional<std::uint32_t> winerror;
  std::optional<int> errnum;
  if (kivo_error_winerror(error.get(), &code)) winerror = code;
  if (kivo_error_errno(error.get(), &number)) errnum = number;
  throw Error(status, kivo_error_kind(error.get()), kivo_error_message(error.get()), winerror, errnum);
}

// Runs `call` with an error slot and then checks its outcome: the slot is read only once the call
// has returned, which passing both to check() in one expression would not guarantee.
template <class Call>
void invoke(Call&& call) {
  kivo_error* error = nullptr;
  kivo_status status = call(&error);
  check(status, error);
}

inline std::string take_text(char* raw) {
  TextHandle text(raw);
  return text ? std::string(text.get()) : std::string();
}

inline const char* optional_text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace detail

// ---- Version --------------------------------------------------------------------------------

// The loaded library's version, as KIVO_MAKE_VERSION forms it.
inline std::uint32_t library_version() noexcept { return kivo_version(); }

// Throws Error (kind "VersionError") when the loaded library is of another major version or older
// than the kivo.h this program was compiled with: a call the program relies on may be missing.
inline void require_compatible_library() {
  std::uint32_t loaded = kivo_version();
  if (!KIVO_VERSION_SERVES(loaded)) {
    throw Error(KIVO_FAILED, "VersionError",
                "the kivo library " + std::to_string(loaded / 1000000u) + "." + std::to_string(loaded / 1000u % 1000u) +
                    "." + std::to_string(loaded % 1000u) + " does not serve a program built with kivo.h " +
                    std::to_string(KIVO_VERSION_MAJOR) + "." + std::to_string(KIVO_VERSION_MINOR) + "." +
                    std::to_string(KIVO_VERSION_PATCH));
  }
}

// ---- Start-up -------------------------------------------------------------------------------

inline void answer_probe(const std::string& answer_path, const std::string& version) {
  detail::invoke([&](kivo_error** error) { return kivo_answer_probe(answer_path.c_str(), version.c_str(), error); });
}

inline void startup_ack(const std::string& version) {
  detail::invoke([&](kivo_error** error) { return kivo_startup_ack(version.c_str(), error); });
}

// "" or the text to show the user about an unfinished update.
inline std::string startup_notice(const std::string& installation) {
  char* notice = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_startup_notice(installation.c_str(), &notice, error); });
  return detail::take_text(notice);
}

inline bool installation_is_updating(const std::string& installation) {
  int updating = 0;
  detail::invoke(
      [&](kivo_error** error) { return kivo_installation_is_updating(installation.c_str(), &updating, error); });
  return updating != 0;
}

inline std::string client_installation_info(const std::string& executable,
                                            const std::optional<std::string>& options_json = std::nullopt) {
  char* overview = nullptr;
  detail::invoke([&](kivo_error** error) {
    return kivo_client_installation_info(executable.c_str(), detail::optional_text(options_json), &overview, error);
  });
  return detail::take_text(overview);
}

// ---- Update preparation and hand-over -------------------------------------------------------

// Returns the path of the new plan.json.
inline std::string prepare_update(const std::string& archive, const std::string& release_json,
                                  const std::string& installation, const std::string& executable,
                                  const std::string& current_version,
                                  const std::optional<std::string>& options_json = std::nullopt) {
  char* plan = nullptr;
  detail::invoke([&](kivo_error** error) {
    return kivo_prepare_update(archive.c_str(), release_json.c_str(), installation.c_str(), executable.c_str(),
                               current_version.c_str(), detail::optional_text(options_json), &plan, error);
  });
  return detail::take_text(plan);
}

inline std::string load_plan(const std::string& plan_path, const std::string& digest) {
  char* plan = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_load_plan(plan_path.c_str(), digest.c_str(), &plan, error); });
  return detail::take_text(plan);
}

// Returns the updater's process id; the caller should then exit.
inline std::uint32_t start_helper(const std::string& plan_path) {
  std::uint32_t pid = 0;
  detail::invoke([&](kivo_error** error) { return kivo_start_helper(plan_path.c_str(), &pid, error); });
  return pid;
}

// Returns the retired plan's path.
inline std::string cancel_prepared_update(const std::string& plan_path, const std::string& installation,
                                          const std::string& version) {
  char* retired = nullptr;
  detail::invoke([&](kivo_error** error) {
    return kivo_cancel_prepared_update(plan_path.c_str(), installation.c_str(), version.c_str(), &retired, error);
  });
  return detail::take_text(retired);
}

// ---- Download cache and identity ------------------------------------------------------------

inline bool record_verified(const std::string& archive, const std::string& release_json, bool newly_created) {
  int recorded = 0;
  detail::invoke([&](kivo_error** error) {
    return kivo_record_verified(archive.c_str(), release_json.c_str(), newly_created ? 1 : 0, &recorded, error);
  });
  return recorded != 0;
}

inline std::string runtime_identity() {
  char* identity = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_runtime_identity(&identity, error); });
  return detail::take_text(identity);
}

inline std::string current_producer() {
  char* producer = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_current_producer(&producer, error); });
  return detail::take_text(producer);
}

inline std::string normalize_producer(const std::string& value_json) {
  char* producer = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_normalize_producer(value_json.c_str(), &producer, error); });
  return detail::take_text(producer);
}

// ---- Release feed and download --------------------------------------------------------------

// The release that the signed feed `feed` (an http(s) URL of the feed folder, or its path) offers
// over `current_version`, as JSON text, or nothing when it offers nothing newer. `public_key` is the
// text of the public key file the program was built with. A feed that fails a check throws.
inline std::optional<std::string> check_update(const std::string& feed, const std::string& public_key,
                                               const std::string& current_version,
                                               const std::optional<std::string>& options_json = std::nullopt) {
  char* release = nullptr;
  detail::invoke([&](kivo_error** error) {
    return kivo_check_update(feed.c_str(), public_key.c_str(), current_version.c_str(),
                             detail::optional_text(options_json), &release, error);
  });
  if (release == nullptr) return std::nullopt;
  return detail::take_text(release);
}

// Bytes of the archive in place so far and its size. Returning false cancels the download; its
// partial file stays for the next attempt.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Downloads the release `release_json` (as check_update gave it) into the download cache directory
// and returns {archive, descriptor, version, reused, received} as JSON text; `archive` and
// `descriptor` go to prepare_update as they are. A cancelled download throws Error with the kind
// "DownloadCancelled". An exception thrown by `progress` cancels the download and then leaves this
// call as it was thrown, since it cannot pass through the library.
inline std::string download_release(const std::string& release_json, const std::string& cache_directory,
                                    const Progress& progress = {}) {
  struct Context {
    const Progress* progress;
    std::exception_ptr thrown;
  } context{&progress, nullptr};
  kivo_progress_fn report = [](std::uint64_t done, std::uint64_t total, void* raw) noexcept -> int {
    Context& state = *static_cast<Context*>(raw);
    try {
      return (*state.progress)(done, total) ? 1 : 0;
    } catch (...) {
      state.thrown = std::current_exception();
      return 0;
    }
  };
  char* raw_result = nullptr;
  kivo_error* raw_error = nullptr;
  const kivo_status status = kivo_download_release(release_json.c_str(), cache_directory.c_str(),
                                                   progress ? report : nullptr, &context, &raw_result, &raw_error);
  TextHandle result(raw_result);
  if (context.thrown) {
    ErrorHandle ignored(raw_error);
    std::rethrow_exception(context.thrown);
  }
  detail::check(status, raw_error);
  return result ? std::string(result.get()) : std::string();
}

// ---- Run-status files -----------------------------------------------------------------------

// Publishes one run's status in a directory; one thread at a time.
class StatusChannel {
 public:
  explicit StatusChannel(const std::string& directory) {
    kivo_status_channel* channel = nullptr;
    detail::invoke([&](kivo_error** error) { return kivo_status_channel_open(directory.c_str(), &channel, error); });
    channel_.reset(channel);
  }

  // True when a slot took the record.
  bool publish(const std::string& record_json) {
    int written = 0;
    detail::invoke([&](kivo_error** error) {
      return kivo_status_channel_publish(channel_.get(), record_json.c_str(), &written, nullptr, error);
    });
    return written != 0;
  }

  bool finish(const std::string& record_json) {
    int written = 0;
    detail::invoke([&](kivo_error** error) {
      return kivo_status_channel_finish(channel_.get(), record_json.c_str(), &written, error);
    });
    return written != 0;
  }

 private:
  std::unique_ptr<kivo_status_channel, Free> channel_;
};

inline std::string read_run_status(const std::string& directory) {
  char* record = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_read_run_status(directory.c_str(), &record, error); });
  return detail::take_text(record);
}

inline std::string runtime_data_dir(const std::string& installation) {
  char* directory = nullptr;
  detail::invoke([&](kivo_error** error) { return kivo_runtime_data_dir(installation.c_str(), &directory, error); });
  return detail::take_text(directory);
}

}  // namespace kivo

#endif  // KIVO_HPP
