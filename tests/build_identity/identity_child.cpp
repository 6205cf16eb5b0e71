// Writes the identity of this program to the file OUT:
//   {"runtime": runtime_identity() or {"error": kind}, "producer": current_producer()}
// The tests copy it into folders of their own, beside identity files of their own.
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/build_identity/build_identity.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) return 1;
  kivo::Json result = kivo::Json::object();
  try {
    result["runtime"] = kivo::build_identity::runtime_identity();
  } catch (const std::exception& error) {
    result["runtime"] = kivo::Json{{"error", kivo::error_kind(error)}};
  }
  result["producer"] = kivo::diagnostic_identity::current_producer();
  std::string text = kivo::dump_line(result);
  kivo::platform::File out =
      kivo::platform::File::open(kivo::platform::path_from_text(args[0]), kivo::platform::File::Mode::kCreateTruncate);
  out.write_all(text.data(), text.size());
  out.close();
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(kivo::platform::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
