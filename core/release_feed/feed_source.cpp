/*
 * Finds and reads the files of a release feed, whose location is either a folder path or an
 * http(s) URL. Every entry point first passes the file name through require_plain_name, so no name
 * taken from a feed can leave the feed's folder or add a query or fragment to a URL.
 * feed_entry_location joins that name to the location. read_feed_file then makes one bounded GET,
 * or opens the joined path as a regular file and reads it within the byte bound. Oversized,
 * unserved or non-regular files become ValidationError, and a missing local file becomes OsError.
 */
#include "core/release_feed/feed_source.h"

#include <optional>

#include "common/errors.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace kivo::release_feed {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A feed names its files by plain names only, so that no feed can make a client read or fetch
// anything outside the feed's folder, whatever the transport.
void require_plain_name(std::string_view name) {
  // The length cap of 255 is applied together with the empty, "." and ".." cases; the loop below
  // can only clear `plain`, never set it again.
  bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 255;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || c == '?' || c == '#' || c == '%') plain = false;
  if (!plain) throw ValidationError("invalid feed file name: " + std::string(name));
}

}  // namespace

bool is_web_location(std::string_view feed_location) {
  return starts_with_ignoring_case(feed_location, "http://") || starts_with_ignoring_case(feed_location, "https://");
}

std::string feed_entry_location(std::string_view feed_location, std::string_view name) {
  require_plain_name(name);
  if (is_web_location(feed_location)) {
    std::string url(feed_location);
    if (url.empty() || url.back() != '/') url += '/';
    return url + std::string(name);
  }
  return platform::path_text(platform::path_from_text(std::string(feed_location)) /
                             platform::path_from_text(std::string(name)));
}

std::string read_feed_file(std::string_view feed_location, std::string_view name, std::uint64_t max_bytes) {
  require_plain_name(name);
  if (is_web_location(feed_location)) {
    platform::HttpRequest request;
    request.url = feed_entry_location(feed_location, name);
    request.max_bytes = max_bytes;
    std::string bytes;
    platform::HttpHandlers handlers;
    handlers.on_body = [&bytes](const char* data, std::size_t size) {
      bytes.append(data, size);
      return true;
    };
    try {
      const platform::HttpResponse response = platform::http_get(request, handlers);
      // A 416 reply is refused here rather than returning whatever body bytes were appended.
      if (response.status == 416) throw ValidationError("feed file not served: " + std::string(name));
    } catch (const platform::HttpTooLong&) {
      throw ValidationError("feed file too large: " + std::string(name));
    }
    return bytes;
  }
  const platform::fs::path path = platform::path_from_text(feed_entry_location(feed_location, name));
  std::optional<platform::File> file = platform::File::open_regular_followed(path);
  if (!file) {
    // The two failures are told apart afterwards: only an absent path is an OsError (code 2,
    // "open"), while something present that cannot be opened as a regular file is a
    // ValidationError.
    if (!platform::status_nofollow(path).exists)
      throw OsError("feed file not found: " + platform::path_text(path), std::nullopt, 2, "open", path);
    throw ValidationError("feed file is not a regular file: " + std::string(name));
  }
  // read_bounded gives nullopt when the file holds more than max_bytes.
  std::optional<std::string> bytes = platform::read_bounded(*file, max_bytes);
  if (!bytes) throw ValidationError("feed file too large: " + std::string(name));
  return std::move(*bytes);
}

}  // namespace kivo::release_feed
