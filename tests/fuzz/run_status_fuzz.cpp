// The run-status files of a run directory as read_run_status picks the newest valid record of its
// four slots. An input holds the slots' contents in the order status.json, status-fallback.json,
// summary.json, summary-fallback.json, separated by kSeparator; a slot beyond the last part is
// absent.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/errors.h"
#include "common/json.h"
#include "core/status_io/status_io.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

// For example, "A\n@@SLOT@@\nB" writes "A" to status.json and "B" to status-fallback.json, and
// removes both summary slots.
constexpr std::string_view kSeparator = "\n@@SLOT@@\n";
// The input's parts are assigned to the slots in this order.
constexpr const char* kSlots[] = {"status.json", "status-fallback.json", "summary.json", "summary-fallback.json"};

fs::path directory;

void write_seeds() {
  status_io::StatusChannel channel(directory, [] { return 5.0; });
  Json running = {{"message", "正在钓鱼"}, {"heartbeat", 1800000000.5}, {"terminal", false}};
  channel.publish(running);
  Json done = {{"message", "已完成"}, {"heartbeat", 1800000002}, {"terminal", true}};
  channel.publish(done);
  channel.finish(Json{{"message", "运行结束"}, {"heartbeat", 1800000003}, {"terminal", true}, {"status_sequence", 2}});
  std::string joined;
  // Only the first three slots go into the joined seed. A slot the channel did not write stays an
  // empty part, so the slots after it keep their positions.
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) joined += kSeparator;
    std::error_code ec;
    if (fs::exists(directory / kSlots[i], ec)) joined += read_file(directory / kSlots[i]);
  }
  seed("published-and-finished", joined);
  // A seed with status.json alone, which leaves the other three slots absent.
  seed("one-status", read_file(directory / kSlots[0]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory = scratch("run_status") / "run";
  fs::create_directories(directory);
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t at = 0;
  for (const char* slot : kSlots) {
    std::error_code ignored;
    // `at` passes the end only after the last part has been taken. An input ending exactly in the
    // separator leaves at == size, so the next slot is written empty rather than removed.
    if (at > input.size()) {
      fs::remove(directory / slot, ignored);
      continue;
    }
    std::size_t end = input.find(kSeparator, at);
    if (end == std::string::npos) end = input.size();
    write_file(directory / slot, std::string_view(input).substr(at, end - at));
    at = end + kSeparator.size();
  }
  // Only OsError is allowed, so a ValidationError over bad slot contents is a finding; any record
  // returned must carry a string message.
  only<OsError>([&] {
    Json record = status_io::read_run_status(directory);
    check(record.is_object() && record.contains("message") && record["message"].is_string(),
          "a chosen run status carries its message");
  });
  return 0;
}
