// The download of a release archive into a download cache directory: resumable, checked against
// the signed release descriptor while the bytes arrive, and recorded in the cache only once the
// copy in place is the published one.
//
// Files in the cache directory for a copy named N.zip (the names that pruning knows to leave a
// copy alone for while they exist):
//   N.part        the bytes received so far, always a prefix of what the server sent
//   N.part.json   what N.part is a prefix of: the location, size, digest and the server's
//                 validator, written before the first byte of an answer is kept
//   N.reuse.part  present only while a copy already in place is checked to be used again
// N.zip appears by one rename, after its bytes have been forced to the disk, and is then recorded
// through record_verified. A partial file never turns into a copy any other way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace kivo::release_feed {

namespace fs = std::filesystem;

// The download was cancelled through its progress callback; the partial files stay, and the next
// download of the same release continues from them.
class DownloadCancelled : public Error {
 public:
  DownloadCancelled() : Error("下载已取消，已下载的部分会在下次继续使用。") {}
  const char* kind() const noexcept override { return "DownloadCancelled"; }
};

struct DownloadOptions {
  // Bytes of the archive in place so far (a resumed part counts) and its size; false cancels.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // Attempts in a row that end in a network failure without bringing a single new byte; an
  // attempt that brought bytes starts the count again. Between attempts the wait doubles from
  // `first_backoff_seconds` up to `max_backoff_seconds`.
  int attempts = 5;
  double first_backoff_seconds = 1;
  double max_backoff_seconds = 30;
  double connect_timeout_seconds = 30;
  double idle_timeout_seconds = 60;
  // How a wait between attempts is spent; the default sleeps.
  std::function<void(double seconds)> wait;
};

struct DownloadResult {
  fs::path archive;            // the recorded copy in the cache directory
  bool reused = false;         // it was there already and still matched
  std::uint64_t received = 0;  // archive bytes fetched by this call
  bool resumed = false;        // the fetch continued a partial file of an earlier attempt or call
};

// Brings the archive that `descriptor` ({filename, version, size, sha256}, already verified by the
// caller) describes into `cache_directory` under its `filename`, from `location`: an http:// or
// https:// URL, or the path of a file. A copy already there that still matches is used as it is.
// Returns once the copy is in place and recorded.
//
// Raises DownloadCancelled when the progress callback asks; ValidationError for a descriptor that
// names no download copy, a cache directory owned by another program, an answer that is not the
// described archive (more bytes, another size or digest, a redirect loop, a 4xx status) or a
// refused https certificate; NetworkError when the attempts ran out; OsError for the disk (a full
// disk included); RuntimeError when another process is downloading the same release into the same
// directory. Apart from a cancellation, a failure leaves no partial file that would mislead a
// later call: what is known to be wrong is removed, what was merely interrupted is continued.
DownloadResult download_release(const std::string& location, const Json& descriptor, const fs::path& cache_directory,
                                const DownloadOptions& options = {});

}  // namespace kivo::release_feed
