// HTTP(S) GET of the platform layer: WinHTTP on Windows (the system's proxy settings and
// certificate store), libcurl elsewhere. One call fetches one resource, following a bounded number
// of redirects, optionally from a byte offset guarded by the server's validator, and streams the
// body to the caller; nothing is buffered beyond what the transport itself holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"

namespace kivo::platform {

// A failure of the network or of the server that may pass if tried again later: no connection,
// a dropped connection, a time-out, a 5xx answer. Everything else the server does wrong (a 4xx
// answer, a redirect loop, more bytes than asked for, a range it was not asked for) is a
// ValidationError: trying again would meet the same answer.
class NetworkError : public OsError {
 public:
  explicit NetworkError(const std::string& message) : OsError(message, std::nullopt, std::nullopt, "http") {}
  const char* kind() const noexcept override { return "NetworkError"; }
};

struct HttpRequest {
  std::string url;  // http:// or https://; no other scheme is ever fetched, redirects included
  // Ask for the bytes from this offset on ("Range: bytes=N-"). With `if_range` (an ETag or a
  // Last-Modified date the server gave before), the server sends the whole resource instead when
  // it has changed since, so a changed file is never continued from the old one's bytes.
  std::uint64_t range_start = 0;
  std::string if_range;
  // The most body bytes accepted; a server that announces or sends more fails the request with
  // HttpTooLong once the limit is passed, and never a byte over it reaches `on_body`.
  std::uint64_t max_bytes = UINT64_MAX;
  int max_redirects = 5;
  double connect_timeout_seconds = 30;
  // The longest time without a single byte arriving before the request fails as NetworkError.
  double idle_timeout_seconds = 60;
};

struct HttpResponse {
  int status = 0;          // of the last answer, after redirects
  std::string url;         // the URL that answered
  std::string etag;        // the validator the server gave, empty when none
  std::string last_modified;
  std::optional<std::uint64_t> content_length;
  // For 206: the first byte and the resource's whole size ("Content-Range: bytes F-L/T").
  std::optional<std::uint64_t> range_first;
  std::optional<std::uint64_t> range_total;
  // The validator to put into If-Range on a later request: the ETag when it is strong, else the
  // Last-Modified date, else empty (the resource cannot be resumed safely).
  std::string validator() const;
};

struct HttpHandlers {
  // Called once with the final answer's status and headers, before any body byte. A 2xx answer
  // goes on to the body; any other status ends the request with the error it calls for.
  // Returning false stops the request (nothing more is read), as does an exception, which passes
  // to the caller.
  std::function<bool(const HttpResponse&)> on_headers;
  // Called with body bytes in arrival order; false or an exception stops the request the same way.
  std::function<bool(const char* data, std::size_t size)> on_body;
};

// The answer is longer than the request's byte limit (announced so, or by the bytes that came).
class HttpTooLong : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// Raised when a handler returned false; the request was ended on the caller's wish.
class HttpStopped : public Error {
 public:
  HttpStopped() : Error("request stopped") {}
  const char* kind() const noexcept override { return "HttpStopped"; }
};

// Performs the GET and returns the final answer. A 2xx answer has had its body delivered in full
// when this returns; a 416 answer is returned as it is (with no body delivered) so that a caller
// resuming a file can start over; every other status raises: 5xx as NetworkError, the rest as
// ValidationError.
HttpResponse http_get(const HttpRequest& request, const HttpHandlers& handlers);

// True iff `location` names an http:// or https:// URL (the letters of the scheme in any case).
bool is_http_url(const std::string& location);

namespace detail {

// One exchange without following redirects, done by the backend. `location` receives the raw
// Location header of a 3xx answer. The body is delivered only for 2xx answers.
HttpResponse http_exchange(const HttpRequest& request, const HttpHandlers& handlers, std::string& location);

// `reference` (a Location header's value) resolved against `base`; empty when it is not usable.
std::string resolve_url(const std::string& base, const std::string& reference);

// Parses "bytes F-L/T" into first and total; false when it is not that form.
bool parse_content_range(const std::string& value, std::uint64_t& first, std::uint64_t& total);

}  // namespace detail

}  // namespace kivo::platform
