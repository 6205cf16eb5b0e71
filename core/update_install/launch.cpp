#include "core/update_install/launch.h"

#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/startup_answers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {

// Every child starts hidden, in its own folder, with no standard streams of ours.
pf::SpawnOptions child_options(const fs::path& executable) {
  pf::SpawnOptions options;
  options.program = pf::absolute_path(executable);
  options.working_directory = options.program.parent_path();
  options.hidden_window = true;
  options.stdin_mode = pf::Stdio::kNull;
  options.stdout_mode = pf::Stdio::kNull;
  options.stderr_mode = pf::Stdio::kNull;
  return options;
}

using pf::remove_if_present;


// "75" rather than "75.0" for whole seconds.
std::string seconds_text(double seconds) {
  double whole = static_cast<double>(static_cast<long long>(seconds));
  return whole == seconds ? std::to_string(static_cast<long long>(seconds)) : format_double(seconds);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string detail::first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_blank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_blank(text[end])) ++end;
  return std::string(text.substr(start, end - start));
}

std::string detail::take_environment(std::string_view name) {
  std::optional<std::string> value = pf::get_environment(std::string(name));
  if (!value) return {};
  pf::unset_environment(std::string(name));
  return *value;
}

void probe_program(const fs::path& executable, const fs::path& work, const std::string& version,
                   const ProbeOptions& options) {
  const fs::path answer = pf::absolute_path(work) / std::string(PROBE_NAME);
  // An answer left by an earlier attempt must not pass for this run's.
  remove_if_present(answer);

  pf::SpawnOptions spawn = child_options(executable);
  spawn.arguments = {std::string(PROBE_ARGUMENT), pf::path_text(answer)};
  spawn.remove_environment = {std::string(ACK_VARIABLE)};
  // A probe is worth nothing once its updater is gone; left running it would only keep the staged
  // program busy and write an answer nobody reads.
  spawn.end_with_owner = true;
  pf::Child child = pf::spawn(spawn);
  std::optional<int> code = child.wait(options.seconds);
  if (!code) {
    child.kill();
    child.wait();
    throw TimeoutError("\"" + pf::path_text(spawn.program) + "\" " + std::string(PROBE_ARGUMENT) + " \"" +
                       pf::path_text(answer) + "\" did not finish within " + seconds_text(options.seconds) +
                       " seconds");
  }
  if (*code != 0 || !pf::status_nofollow(answer).is_regular) throw ValidationError("新版启动检查失败");
  if (!probe_answer_matches(read_answer(answer), version)) throw ValidationError("新版版本检查失败");
}

pf::Child start_program(const fs::path& executable, const fs::path& work, const std::string& version) {
  pf::SpawnOptions spawn = child_options(executable);
  const fs::path started = pf::absolute_path(work) / std::string(STARTED_NAME);
  // Only an acknowledgement written after this start may ever be seen.
  remove_if_present(started);
  if (!version.empty())
    spawn.set_environment[std::string(ACK_VARIABLE)] = pf::path_text(started);
  else
    spawn.remove_environment = {std::string(ACK_VARIABLE)};
  return pf::spawn(spawn);
}

void startup_ack(std::string_view version) noexcept {
  // The application starts normally whatever happens to its acknowledgement.
  best_effort([&] {
    // Taken out first, whatever follows, so that no later child of the application inherits it.
    std::string value = detail::take_environment(ACK_VARIABLE);
    if (value.empty()) return;
    fs::path target = plain_path(pf::path_from_text(value));
    if (pf::path_text(target.filename()) != STARTED_NAME || !is_work_dir_name(pf::path_text(target.parent_path().filename())))
      return;
    std::string word = detail::first_word(version);
    if (word.empty()) return;
    Json ack;
    ack["version"] = word;
    ack["pid"] = pf::current_pid();
    ack["ready"] = true;
    write_json(target, ack);
  });
}

void write_probe_answer(const fs::path& answer_path, std::string_view version) {
  std::string word = detail::first_word(version);
  if (word.empty()) throw ValidationError("无效版本号");
  Json answer;
  answer["version"] = word;
  answer["ready"] = true;
  write_json(plain_path(answer_path), answer);
}

}  // namespace kivo::update_install
