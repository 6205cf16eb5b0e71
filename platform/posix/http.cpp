// One HTTP exchange through libcurl. Redirects are followed by the shared code above it, so curl
// is told never to follow one itself.
#include <curl/curl.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>

#include "platform/http.h"

namespace kivo::platform::detail {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

struct Exchange {
  const HttpHandlers* handlers = nullptr;
  HttpResponse response;
  std::string location;
  std::string content_range;
  bool headers_done = false;
  bool body_allowed = false;
  bool stopped = false;
  std::exception_ptr error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string line = trim(std::string(data, n));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 100 Continue, say) starts its headers afresh.
    ex->response = HttpResponse{};
    ex->location.clear();
    ex->content_range.clear();
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) ex->response.status = std::atoi(line.c_str() + space + 1);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "etag") ex->response.etag = value;
  else if (name == "last-modified") ex->response.last_modified = value;
  else if (name == "location") ex->location = value;
  else if (name == "content-range") ex->content_range = value;
  else if (name == "content-length") {
    char* end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0') ex->response.content_length = v;
  }
  return n;
}

// The headers of the final answer are complete once its first body byte arrives, or once the
// transfer ends without a body.
bool finish_headers(Exchange& ex) {
  if (ex.headers_done) return ex.body_allowed;
  ex.headers_done = true;
  const int status = ex.response.status;
  if (status < 200 || status >= 300) return false;
  std::uint64_t first = 0, total = 0;
  if (!ex.content_range.empty() && parse_content_range(ex.content_range, first, total)) {
    ex.response.range_first = first;
    ex.response.range_total = total;
  }
  if (ex.handlers->on_headers && !ex.handlers->on_headers(ex.response)) {
    ex.stopped = true;
    return false;
  }
  ex.body_allowed = true;
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  try {
    if (!finish_headers(*ex)) return ex->response.status >= 200 && ex->response.status < 300 ? 0 : n;
    if (ex->handlers->on_body && !ex->handlers->on_body(data, n)) {
      ex->stopped = true;
      return 0;
    }
    return n;
  } catch (...) {
    ex->error = std::current_exception();
    return 0;
  }
}

}  // namespace

HttpResponse http_exchange(const HttpRequest& request, const HttpHandlers& handlers, std::string& location) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw NetworkError("无法开始网络请求");
  Exchange ex;
  ex.handlers = &handlers;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(request.connect_timeout_seconds * 1000)));
  // "Idle" is less than one byte a second over the whole idle time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(request.idle_timeout_seconds))));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kivo");
  // The bytes as the server stores them: a digest is taken of them.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  struct curl_slist* headers = nullptr;
  if (request.range_start > 0) {
    // A plain Range header rather than curl's resume, which refuses a whole-file answer: that
    // answer is how a server says the file changed.
    const std::string range = std::to_string(request.range_start) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (!request.if_range.empty()) headers = curl_slist_append(headers, ("If-Range: " + request.if_range).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(h);
  if (ex.error) std::rethrow_exception(ex.error);
  if (ex.stopped) throw HttpStopped();
  if (code != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
      throw ValidationError("下载地址无法使用：" + request.url + "（" + text + "）");
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
      throw ValidationError("服务器的证书无法验证：" + request.url + "（" + text + "）");
    throw NetworkError("网络请求失败：" + request.url + "（" + text + "）");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  // An answer without a body reaches no write callback; its headers are complete now.
  if (!ex.headers_done) {
    finish_headers(ex);
    if (ex.stopped) throw HttpStopped();
  }
  location = ex.location;
  return ex.response;
}

}  // namespace kivo::platform::detail
