// The part of the HTTP client that both backends share: following redirects, the byte limit,
// and the meaning of a status.
#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

namespace kivo::platform {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool starts_with_ci(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// Only these five codes are followed; 300 or 304 falls through to the error path at the end of
// http_get() and raises ValidationError.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

bool is_http_url(const std::string& location) {
  return starts_with_ci(location, "http://") || starts_with_ci(location, "https://");
}

std::string HttpResponse::validator() const {
  // A weak ETag does not promise the same bytes, so it cannot guard a range.
  if (!etag.empty() && !starts_with_ci(etag, "w/")) return etag;
  // With no strong ETag this is the Last-Modified value, empty when the server sent neither.
  return last_modified;
}

namespace detail {

std::string resolve_url(const std::string& base, const std::string& reference) {
  if (reference.empty()) return {};
  if (is_http_url(reference)) return reference;
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return {};
  // A scheme-relative "//x/y" takes the base's scheme including its colon: "https:" + "//x/y".
  if (reference.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + reference;
  const std::size_t authority_end = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, authority_end);
  if (reference[0] == '/') return origin + reference;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (reference[0] == '?') return origin + path + reference;
  return origin + path.substr(0, path.rfind('/') + 1) + reference;
}

// Accepts "bytes 0-99/1000" (any case, with spaces before and after), setting first 0 and total
// 1000; "*" in place of a number fails the digit test.
bool parse_content_range(const std::string& value, std::uint64_t& first, std::uint64_t& total) {
  std::string text = lower(value);
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos || text.compare(i, 6, "bytes ") != 0) return false;
  const char* p = text.c_str() + i + 6;
  auto number = [&p](std::uint64_t& out) {
    // Requiring a digit first stops strtoull from accepting a sign or whitespace; errno catches a
    // value too large for it.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    out = v;
    p = end;
    return true;
  };
  std::uint64_t last = 0;
  if (!number(first) || *p++ != '-' || !number(last) || *p++ != '/' || !number(total)) return false;
  while (*p == ' ') ++p;
  // "bytes 5-4/10" and "bytes 0-10/10" are refused here.
  return *p == '\0' && first <= last && last < total;
}

}  // namespace detail

HttpResponse http_get(const HttpRequest& request, const HttpHandlers& handlers) {
  HttpRequest current = request;
  std::uint64_t received = 0;
  HttpHandlers guarded;
  // The declared length is checked before any body arrives; without a caller handler the exchange
  // goes on.
  guarded.on_headers = [&](const HttpResponse& response) {
    if (response.content_length && *response.content_length > request.max_bytes)
      throw HttpTooLong("服务器发送的数据多于请求的大小（" + std::to_string(*response.content_length) + " 字节）");
    return !handlers.on_headers || handlers.on_headers(response);
  };
  guarded.on_body = [&](const char* data, std::size_t size) {
    // Written as a subtraction so received + size cannot overflow: with max 100 and received 90,
    // size 20 exceeds 10 and raises. received is shared by every hop of the loop.
    if (size > request.max_bytes - received)
      throw HttpTooLong("服务器发送的数据多于请求的大小（超过 " + std::to_string(request.max_bytes) + " 字节）");
    received += size;
    return !handlers.on_body || handlers.on_body(data, size);
  };
  // With max_redirects 2, hops at redirects 0 and 1 are followed and a third redirect raises.
  for (int redirects = 0;; ++redirects) {
    if (!is_http_url(current.url)) throw ValidationError("下载地址不是 http 或 https 地址：" + current.url);
    std::string location;
    HttpResponse response = detail::http_exchange(current, guarded, location);
    response.url = current.url;
    if (response.status >= 200 && response.status < 300) return response;
    // 416 is handed back rather than raised, so the caller can judge the range it asked for.
    if (response.status == 416) return response;
    if (is_redirect(response.status)) {
      if (redirects >= request.max_redirects)
        throw ValidationError("下载地址重定向次数过多（超过 " + std::to_string(request.max_redirects) + " 次）：" + request.url);
      std::string next = detail::resolve_url(current.url, location);
      if (next.empty()) throw ValidationError("服务器的重定向没有可用的地址：" + current.url);
      // A download that began over https never continues in the clear.
      if (starts_with_ci(current.url, "https://") && !starts_with_ci(next, "https://"))
        throw ValidationError("服务器把 https 下载重定向到了不加密的地址：" + next);
      current.url = next;
      continue;
    }
    const std::string text = "服务器回答 HTTP " + std::to_string(response.status) + "：" + current.url;
    // Server errors are NetworkError; every other status is ValidationError.
    if (response.status >= 500) throw NetworkError(text);
    throw ValidationError(text);
  }
}

}  // namespace kivo::platform
