// The process list that the setup reads before it replaces anything: "tasklist /FO CSV /NH"
// output, decoded as console output, reduced to its image names (detail::csv_first_fields), each
// tested against the application's program name. On Linux the decoding is the POSIX one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/setup_install/assistant_check.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (seed_directory()) {
    // As tasklist prints it, in the UTF-8 form its decoding yields.
    seed("tasklist", "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
                     "\"explorer.exe\",\"4120\",\"Console\",\"1\",\"96,512 K\"\r\n"
                     "\"栗栗助手2.0.0.exe\",\"5124\",\"Console\",\"1\",\"120,004 K\"\r\n"
                     "\"say \"\"hi\"\".exe\",\"6000\",\"Console\",\"1\",\"1,000 K\"\r\n");
    seed("empty-lines", "\r\n\r\nunquoted.exe,12,Console,1,10 K\n\"栗栗助手.exe\",\"7\"");
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  only<>([&] {
    const std::string text = platform::decode_console_output(bytes);
    check(valid_utf8(text), "decoded console output is UTF-8");
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    auto images = setup_install::detail::csv_first_fields(text);
    check(images.size() <= lines, "at most one image name per line");
    for (const auto& image : images) {
      check(image.size() <= text.size(), "an image name is no longer than the output");
      update_install::is_app_exe(image);
    }
  });
  return 0;
}
