// A small HTTP/1.1 server for tests, the benchmark and the demonstration: it serves one folder on
// 127.0.0.1 with ranges and validators, and can be told to misbehave the ways real servers and
// networks do. Built for both targets, so a Windows test under Wine runs it in its own process and
// the Windows client meets it on the loopback address like any server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kivo::test {

struct HttpFaults {
  // Close the connection after this many body bytes of an answer (0: never), for the next `drops`
  // answers only; `after_drop` then runs once per drop, on the connection's thread, before the
  // connection closes (a test changes the file there).
  std::atomic<std::uint64_t> drop_after{0};
  std::atomic<int> drops{0};
  std::function<void()> after_drop;
  // Send this many bytes beyond the file's end, announced in Content-Length, or, with
  // `no_length`, with no length at all and the connection closed at the end.
  std::atomic<std::uint64_t> extra_bytes{0};
  std::atomic<bool> no_length{false};
  // Answer every request with a redirect to itself.
  std::atomic<bool> redirect_loop{false};
  // Answer a range request with the whole file.
  std::atomic<bool> ignore_range{false};
  // Wait this long before each 64 KiB of body.
  std::atomic<int> delay_ms{0};
};

class HttpServer {
 public:
  // Serves `root` on 127.0.0.1 at `port` (0: a free one); raises std::runtime_error when it cannot
  // listen. Paths under "/redirect/" answer 302 to the same path without that prefix.
  explicit HttpServer(std::filesystem::path root, int port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/" + path.
  std::string url(const std::string& path = "") const;
  HttpFaults& faults();
  // Requests answered so far, and body bytes sent.
  int requests() const;
  std::uint64_t body_bytes() const;
  // The most connections that were open at one time.
  int peak_connections() const;
  // Stops accepting, ends the open connections and waits for their threads.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kivo::test
