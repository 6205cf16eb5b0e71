// Serves a folder on 127.0.0.1 for the demonstration and the download benchmark. Usage:
//   kivo_http_server ROOT [--port N] [--url-file FILE] [--delay-ms N] [--until-stdin-closes]
// Prints the folder's URL on one line (and writes it to FILE when asked), then serves until it is
// ended, or with --until-stdin-closes until its standard input ends, so that a caller that dies
// takes the server with it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "tests/http_server/http_server.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "usage: kivo_http_server ROOT [--port N] [--url-file FILE] [--delay-ms N]\n";
    return 2;
  }
  int port = 0;
  int delay = 0;
  std::string url_file;
  bool until_stdin_closes = false;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--until-stdin-closes") {
      until_stdin_closes = true;
      --i;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::cerr << "missing value for " << args[i] << "\n";
      return 2;
    }
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
    else if (args[i] == "--url-file") url_file = args[i + 1];
    else if (args[i] == "--delay-ms") delay = std::stoi(args[i + 1]);
    else {
      std::cerr << "unknown option " << args[i] << "\n";
      return 2;
    }
  }
  kivo::test::HttpServer server(std::filesystem::u8path(args[0]), port);
  server.faults().delay_ms = delay;
  const std::string url = server.url();
  if (!url_file.empty()) {
    std::ofstream out(std::filesystem::u8path(url_file + ".tmp"), std::ios::binary);
    out << url << "\n";
    out.close();
    std::filesystem::rename(std::filesystem::u8path(url_file + ".tmp"), std::filesystem::u8path(url_file));
  }
  std::cout << url << std::endl;
  if (until_stdin_closes) {
    char c;
    while (std::cin.get(c)) {
    }
  } else {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "kivo_http_server: " << e.what() << "\n";
    return 1;
  }
}
