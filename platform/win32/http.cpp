// One HTTP exchange through WinHTTP, with the user's proxy settings and the system's certificate
// store. Redirects are followed by the shared code above it, so WinHTTP is told never to follow one.
#include "platform/win32/win_error.h"

#include <winhttp.h>

#include <memory>
#include <vector>

#include "platform/http.h"

namespace kivo::platform::detail {

namespace {

using win32::message_for;
using win32::narrow;
using win32::wide;

// Owns one WinHTTP handle and closes it on scope exit; copying is deleted so that no handle is
// closed twice. In http_exchange the request, the connection and then the session close, the
// reverse of their creation.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// Invalid URLs, unknown schemes and certificate failures become ValidationError, and every other
// code becomes NetworkError. Each message carries the URL, the code and the system's text for that
// code.
[[noreturn]] void fail(const std::string& url, DWORD code) {
  const std::string text = "（" + std::to_string(code) + " " + message_for(code) + "）";
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      throw ValidationError("下载地址无法使用：" + url + text);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      throw ValidationError("服务器的证书无法验证：" + url + text);
    default:
      throw NetworkError("网络请求失败：" + url + text);
  }
}

// A header of the answer as UTF-8, empty when absent.
std::string header(HINTERNET request, DWORD query) {
  // The first query passes no buffer only to learn the size; any result but
  // ERROR_INSUFFICIENT_BUFFER means the header is missing.
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  // The size is in bytes, and one extra character leaves room for the terminator.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
    return {};
  // On success, bytes holds the value's length without the terminator, so a three-character value
  // gives 6 and a string of 3.
  value.resize(bytes / sizeof(wchar_t));
  return narrow(value);
}

HINTERNET open_session() {
  // The automatic type takes the user's proxy settings, script and detection included (Windows 8.1
  // on); an older system or Wine falls back to the settings WinHTTP keeps.
  constexpr DWORD kAutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
  HINTERNET session = ::WinHttpOpen(L"kivo", kAutomaticProxy, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // When the automatic type is refused, the session is opened again with the default proxy type.
  if (!session)
    session = ::WinHttpOpen(L"kivo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

}  // namespace

HttpResponse http_exchange(const HttpRequest& request, const HttpHandlers& handlers, std::string& location) {
  const std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Lengths of -1 make WinHttpCrackUrl return pointers into url itself, so host and object are
  // copied from them while url is still alive.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) fail(request.url, ::GetLastError());
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A URL with neither a path nor a query still needs the object name "/".
  if (object.empty()) object = L"/";

  InternetHandle session(open_session());
  if (!session.h) fail(request.url, ::GetLastError());
  const int connect_ms = static_cast<int>(request.connect_timeout_seconds * 1000);
  const int idle_ms = static_cast<int>(request.idle_timeout_seconds * 1000);
  ::WinHttpSetTimeouts(session.h, connect_ms, connect_ms, idle_ms, idle_ms);
  InternetHandle connection(::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) fail(request.url, ::GetLastError());
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle req(::WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req.h) fail(request.url, ::GetLastError());
  // With redirects off, a 3xx status comes back with its Location header in location, for the
  // caller to follow.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));

  std::wstring extra;
  // A resume from byte 1000 asks for bytes=1000-. Given a validator, it also sends If-Range, so a
  // file that has changed comes back whole.
  if (request.range_start > 0) {
    extra += L"Range: bytes=" + std::to_wstring(request.range_start) + L"-\r\n";
    if (!request.if_range.empty()) extra += L"If-Range: " + wide(request.if_range) + L"\r\n";
  }
  // A length of -1 tells WinHTTP that the header text is null-terminated.
  if (!::WinHttpSendRequest(req.h, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(req.h, nullptr))
    fail(request.url, ::GetLastError());

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
    fail(request.url, ::GetLastError());
  response.status = static_cast<int>(status);
  response.etag = header(req.h, WINHTTP_QUERY_ETAG);
  response.last_modified = header(req.h, WINHTTP_QUERY_LAST_MODIFIED);
  location = header(req.h, WINHTTP_QUERY_LOCATION);
  const std::string length = header(req.h, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length.empty()) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(length.c_str(), &end, 10);
    // The value counts only when strtoull consumes all of it: "12x" leaves content_length unset.
    if (end != length.c_str() && *end == '\0') response.content_length = v;
  }
  std::uint64_t first = 0, total = 0;
  if (parse_content_range(header(req.h, WINHTTP_QUERY_CONTENT_RANGE), first, total)) {
    response.range_first = first;
    response.range_total = total;
  }
  // A status outside 2xx returns before any handler runs and before the body is read.
  if (status < 200 || status >= 300) return response;
  // A handler that returns false ends the exchange with HttpStopped.
  if (handlers.on_headers && !handlers.on_headers(response)) throw HttpStopped();

  // One 256 KiB buffer is reused for every read, and on_body sees only the bytes that read filled.
  std::vector<char> buffer(256 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(req.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) fail(request.url, ::GetLastError());
    if (got == 0) break;
    // The running total is checked against Content-Length after the loop.
    received += got;
    if (handlers.on_body && !handlers.on_body(buffer.data(), got)) throw HttpStopped();
  }
  // WinHTTP ends a body quietly when the connection closes early; a short body is a drop.
  if (response.content_length && received < *response.content_length)
    throw NetworkError("网络连接在下载中途断开：" + request.url + "（收到 " + std::to_string(received) + " / " +
                       std::to_string(*response.content_length) + " 字节）");
  return response;
}

}  // namespace kivo::platform::detail
