/*
 * Confirms that no copy of the main application is running, by gathering the image names of
 * running processes and testing each one with is_app_exe. The names come from a lister program's
 * CSV output, parsed by csv_first_fields; the lister is the one given in the options or, on
 * Windows, the system's tasklist. On other systems with no lister given, they come from the
 * platform's process snapshot. A lister that times out or exits with a non-zero code raises an
 * error instead of yielding an empty list, so a failed listing cannot let a setup go ahead.
 */
#include "core/setup_install/assistant_check.h"

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace kivo::setup_install {

namespace detail {

// Rows are split on line feeds, a trailing carriage return is dropped and blank rows are skipped.
// The row `"x""y.exe","12"` gives x"y.exe, and the unquoted row `foo,bar` gives foo.
std::vector<std::string> csv_first_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    // On the last row without a line feed, i becomes size + 1, which ends the loop.
    i = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string field;
    if (line.front() == '"') {
      for (std::size_t k = 1; k < line.size(); ++k) {
        if (line[k] != '"') {
          field.push_back(line[k]);
        } else if (k + 1 < line.size() && line[k + 1] == '"') {
          field.push_back('"');
          ++k;
        } else {
          // A closing quote ends the field and the rest of the row is ignored; with no closing
          // quote, the field runs to the end of the row.
          break;
        }
      }
    } else {
      field = std::string(line.substr(0, line.find(',')));
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace detail

namespace {

#ifdef _WIN32
platform::SpawnOptions tasklist() {
  // From the system folder by full path: a tasklist.exe planted in the working directory or on
  // PATH must not decide whether the setup goes ahead.
  auto windir = platform::get_environment("WINDIR");
  if (!windir || windir->empty()) windir = platform::get_environment("SystemRoot");
  if (!windir || windir->empty()) throw OsError("the Windows folder is not known (WINDIR is not set)", 2u, 2);
  platform::SpawnOptions options;
  options.program = platform::path_from_text(*windir) / "System32" / "tasklist.exe";
  options.arguments = {"/FO", "CSV", "/NH"};
  return options;
}
#endif

std::vector<std::string> listed_images(const platform::SpawnOptions& lister, double timeout_seconds) {
  platform::SpawnOptions options = lister;
  // The window is hidden and stdin is null, so the lister cannot show a console or wait for input
  // until the timeout.
  options.hidden_window = true;
  options.stdin_mode = platform::Stdio::kNull;
  platform::RunResult result = platform::run_capture(options, timeout_seconds);
  if (result.timed_out)
    throw TimeoutError("the process list (" + platform::path_text(lister.program.filename()) + ") took longer than " +
                       std::to_string(static_cast<int>(timeout_seconds)) + " seconds");
  if (result.exit_code != 0)
    throw ChildProcessError("the process list (" + platform::path_text(lister.program.filename()) +
                            ") ended with exit code " + std::to_string(result.exit_code));
  // The console's bytes are decoded to text before the CSV is parsed.
  return detail::csv_first_fields(platform::decode_console_output(result.out));
}

}  // namespace

void ensure_no_assistant(const AssistantCheckOptions& options) {
  std::vector<std::string> images;
  if (options.lister) {
    images = listed_images(*options.lister, options.timeout_seconds);
  } else {
#ifdef _WIN32
    images = listed_images(tasklist(), options.timeout_seconds);
#else
    for (const auto& entry : platform::process_snapshot()) images.push_back(entry.name);
#endif
  }
  // The first image that matches is enough to refuse; the order of the list does not matter.
  for (const auto& image : images)
    if (update_install::is_app_exe(image)) throw ValidationError(std::string(ASSISTANT_RUNNING_MESSAGE));
}

}  // namespace kivo::setup_install
