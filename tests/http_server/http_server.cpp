/*
 * This is the test HTTP server. The constructor binds a loopback listener and starts an acceptor
 * thread, and that thread gives each accepted connection its own thread running State::serve.
 * serve reads one request head, answers it once and closes the connection. All shared data lives
 * in one State held by shared_ptr; the threads use a raw pointer to it, which stays valid because
 * stop, which the destructor calls, joins every thread first. serve reads the HttpFaults switches
 * on each request, so a test can change them between requests.
 */
#include "tests/http_server/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

void close_socket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

void shutdown_socket(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// The data goes out in pieces of at most 1 MiB so that each count fits an int. The method returns
// false at the first send that fails or sends nothing, leaving the rest unsent. On POSIX,
// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
bool send_all(Socket s, const char* data, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
#ifdef _WIN32
    const int n = ::send(s, data, chunk, 0);
#else
    const int n = static_cast<int>(::send(s, data, static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
#endif
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A '%' is decoded only when two characters follow it; otherwise it is kept as is. For example,
// "/a%20b" becomes "/a b", and a trailing "%4" is copied unchanged. '+' is not treated as a space.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Request {
  std::string method, path;
  std::string range, if_range;
};

// Reads one request's head; false when the client went away first.
bool read_request(Socket s, Request& request) {
  std::string head;
  char c;
  // Reading one byte per recv stops exactly at the blank line that ends the head. A head that
  // reaches 65536 bytes without that line is parsed as far as it goes.
  while (head.size() < 65536) {
    const int n = static_cast<int>(::recv(s, &c, 1, 0));
    if (n <= 0) return false;
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // The path lies between the first and the last space, so "GET /a b HTTP/1.1" gives the path "/a
  // b".
  const std::size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b <= a) return false;
  request.method = line.substr(0, a);
  request.path = line.substr(a + 1, b - a - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    // Parsing stops at the empty line that ends the head, or at a last line that has no CRLF.
    // Header names are compared in lower case, and only Range and If-Range are kept.
    if (end == std::string::npos || end == pos) break;
    const std::string header = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(header.substr(0, colon));
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "range") request.range = value;
    else if (name == "if-range") request.if_range = value;
  }
  return true;
}

// The ETag joins the size and the last-write time, so rewriting the file usually changes it, and a
// client's If-Range then no longer matches.
std::string etag_of(const fs::path& file, std::uint64_t size) {
  std::error_code ec;
  const auto stamp = fs::last_write_time(file, ec).time_since_epoch().count();
  return "\"" + std::to_string(size) + "-" + std::to_string(stamp) + "\"";
}

}  // namespace

// The counters are atomic because connection threads update them while tests read them. mutex
// guards clients and threads, which both the acceptor and the connection threads change.
struct HttpServer::State {
  fs::path root;
  Socket listener = kNoSocket;
  int port = 0;
  HttpFaults faults;
  std::atomic<int> requests{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<Socket> clients;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Every reply states its body length and Connection: close, because each connection serves
  // exactly one request.
  void respond(Socket s, const std::string& status, const std::string& headers, const std::string& body = {}) {
    const std::string text = "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    send_all(s, text.data(), text.size());
  }

  void serve(Socket s) {
    Request request;
    if (!read_request(s, request)) return;
    ++requests;
    std::string path = url_decode(request.path.substr(0, request.path.find('?')));
    // The loop fault comes before the method and path checks, so every request is sent back to its
    // own raw path, query included.
    if (faults.redirect_loop) return respond(s, "302 Found", "Location: " + request.path + "\r\n");
    // The prefix "/redirect/" has ten characters, and substr(9) keeps its last slash, so
    // "/redirect/a/f.bin" answers with Location "/a/f.bin".
    if (path.rfind("/redirect/", 0) == 0) return respond(s, "302 Found", "Location: " + path.substr(9) + "\r\n");
    if (request.method != "GET") return respond(s, "405 Method Not Allowed", "");
    // Any path containing ".." is refused, which keeps requests inside root but also refuses names
    // such as "a..b".
    if (path.find("..") != std::string::npos || path.empty() || path[0] != '/')
      return respond(s, "404 Not Found", "", "not found");
    const fs::path file = root / fs::u8path(path.substr(1));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return respond(s, "404 Not Found", "", "not found");
    std::ifstream in(file, std::ios::binary);
    const std::uint64_t size = fs::file_size(file, ec);
    const std::string etag = etag_of(file, size);
    std::uint64_t first = 0;
    bool partial = false;
    // A range is honoured only when it is present, the ignore fault is off, and If-Range is absent
    // or equals the current ETag; otherwise the whole file is sent with 200. Only the "bytes=N-"
    // form is parsed, so "bytes=-5" also gets the whole file.
    if (!request.range.empty() && !faults.ignore_range && (request.if_range.empty() || request.if_range == etag)) {
      unsigned long long start = 0;
      if (std::sscanf(request.range.c_str(), "bytes=%llu-", &start) == 1) {
        // For example, with size 100, "bytes=100-" gets 416, and "bytes=99-" gets the last byte.
        if (start >= size)
          return respond(s, "416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        first = start;
        partial = true;
      }
    }
    const std::uint64_t extra = faults.extra_bytes;
    // For example, a 100-byte file requested from 40 with 5 extra bytes gives length 65: 60 bytes
    // from the file, then 5 'X' bytes.
    const std::uint64_t length = size - first + extra;
    std::string head = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") + "\r\nETag: " + etag +
                       "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    // Content-Range still ends at size-1, so the extra bytes are never covered by it.
    if (partial)
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    if (!faults.no_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    if (!send_all(s, head.data(), head.size())) return;

    std::uint64_t drop_at = 0;
    // Only answers given while drops is positive are cut, and each one uses up one drop, so with
    // drops 2 the next two answers are cut.
    if (faults.drop_after > 0 && faults.drops > 0) {
      --faults.drops;
      drop_at = faults.drop_after;
    }
    in.seekg(static_cast<std::streamoff>(first));
    std::vector<char> buffer(64 * 1024);
    std::uint64_t sent = 0;
    while (sent < length && !stopping) {
      if (const int delay = faults.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - sent));
      // File bytes come first and padding follows. If the file yields fewer bytes than its
      // recorded size, the loop ends early.
      if (sent < size - first) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - first - sent));
        in.read(buffer.data(), static_cast<std::streamsize>(n));
        n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
      } else {
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 'X');
      }
      // For example, with drop_after 1000 and a first chunk of 65536 bytes, exactly 1000 bytes are
      // sent and after_drop runs. The thread then closes the connection, and the client sees a
      // short body.
      if (drop_at > 0 && sent + n >= drop_at) {
        const std::size_t last = static_cast<std::size_t>(drop_at - sent);
        send_all(s, buffer.data(), last);
        body_bytes += last;
        if (faults.after_drop) faults.after_drop();
        return;
      }
      if (!send_all(s, buffer.data(), n)) return;
      sent += n;
      body_bytes += n;
    }
  }
};

HttpServer::HttpServer(fs::path root, int port) : state_(std::make_shared<State>()) {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
  state_->root = std::move(root);
  // Port 0 lets the system choose a port, and getsockname then reads the one it assigned.
  Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == kNoSocket) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
#ifndef _WIN32
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  state_->listener = listener;
  state_->port = ntohs(address.sin_port);
  State* state = state_.get();
  state_->acceptor = std::thread([state] {
    for (;;) {
      Socket client = ::accept(state->listener, nullptr, nullptr);
      // Once stop has closed the listener, accept fails and the thread returns. A failed accept
      // while the server is not stopping is retried.
      if (client == kNoSocket || state->stopping) {
        if (client != kNoSocket) close_socket(client);
        if (state->stopping) return;
        continue;
      }
      // Adding the client and its thread under one lock lets stop's swap see both or neither.
      std::lock_guard<std::mutex> lock(state->mutex);
      state->clients.insert(client);
      const int open = ++state->open;
      int peak = state->peak;
      // peak rises to open only when open is larger; a failed exchange reloads peak and tests
      // again.
      while (open > peak && !state->peak.compare_exchange_weak(peak, open)) {
      }
      state->threads.emplace_back([state, client] {
        state->serve(client);
        {
          std::lock_guard<std::mutex> guard(state->mutex);
          // The connection thread leaves clients before it closes its socket, so stop never shuts
          // down a socket that is already closed.
          state->clients.erase(client);
        }
        --state->open;
        shutdown_socket(client);
        close_socket(client);
      });
    }
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // exchange lets only the first call act; the destructor's later call returns at once.
  if (!state_ || state_->stopping.exchange(true)) return;
  // Shutting down and closing the listener makes the blocked accept return, so the acceptor can be
  // joined.
  shutdown_socket(state_->listener);
  close_socket(state_->listener);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Shutting down the client sockets ends their pending recv and send calls. The threads are
    // joined outside the lock because each one takes the lock as it finishes.
    for (Socket s : state_->clients) shutdown_socket(s);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

int HttpServer::port() const { return state_->port; }
std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + path;
}
HttpFaults& HttpServer::faults() { return state_->faults; }
int HttpServer::requests() const { return state_->requests; }
std::uint64_t HttpServer::body_bytes() const { return state_->body_bytes; }
int HttpServer::peak_connections() const { return state_->peak; }

}  // namespace kivo::test
