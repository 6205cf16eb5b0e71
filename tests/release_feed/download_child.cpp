// A second process for the download tests. Usage:
//   download_child LOCATION DESCRIPTOR_FILE CACHE OUT
// Downloads like the library's caller would and writes {"ok": true, "reused", "received"} or
// {"ok": false, "kind", "message"} to OUT; exits 0 either way once OUT is written.
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/release_feed/download.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace {

int run(const std::vector<std::string>& args) {
  using kivo::Json;
  if (args.size() != 4) return 2;
  auto path = [](const std::string& text) { return kivo::platform::path_from_text(text); };
  Json out;
  try {
    const Json descriptor = kivo::parse_json(kivo::testing::read_file(path(args[1])));
    kivo::release_feed::DownloadOptions options;
    options.first_backoff_seconds = 0.05;
    const auto result = kivo::release_feed::download_release(args[0], descriptor, path(args[2]), options);
    out = Json{{"ok", true}, {"reused", result.reused}, {"received", result.received}};
  } catch (const std::exception& e) {
    out = Json{{"ok", false}, {"kind", kivo::error_kind(e)}, {"message", e.what()}};
  }
  kivo::testing::write_file(path(args[3]), kivo::dump_line(out));
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(kivo::platform::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
