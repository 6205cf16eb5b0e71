/*
 * Turns the work directory's status record into the progress window's text, and runs that window
 * on a detached thread. progress_text reads the record through compose, which builds a state label
 * followed by optional message, version, installation and shortcut-warning parts; any failure
 * gives the fixed fallback text. ProgressWindow and its thread share one State through a
 * shared_ptr, guarded by its mutex. The thread hands the platform window a stop wait, a
 * change-only text source and a session-end veto. close sets stop and waits a bounded time for the
 * thread to report that it ended.
 */
#include "updater/update_progress.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "core/foundation/work_dir.h"
#include "core/status_io/status_io.h"
#include "platform/fs.h"
#include "platform/progress_ui.h"

namespace kivo::update_progress {

namespace {

constexpr std::uint64_t kStatusLimit = 16384;
// Both cuts count Unicode code points, not bytes, because first_chars counts UTF-32 characters.
constexpr std::size_t kMessageCut = 500;
constexpr std::size_t kWarningCut = 1200;
constexpr double kPollSeconds = 0.15;
constexpr auto kCloseWait = std::chrono::seconds(2);

// A member counts when present and true by JSON truth: not false, 0, null, "", [] or {}.
bool counts(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && truthy(*it);
}

// The text of a counted member; a member of another kind than text fails the whole reading.
const std::string& text_of(const Json& record, const char* key) {
  const Json& v = record.at(key);
  if (!v.is_string()) throw ValidationError("状态字段类型不符");
  return v.get_ref<const std::string&>();
}

// A 600-character message keeps its first 500 characters, and a multibyte character is never
// split.
std::string first_chars(const std::string& text, std::size_t count) {
  std::u32string chars = utf8_to_utf32(text);
  if (chars.size() <= count) return text;
  return utf32_to_utf8(std::u32string_view(chars).substr(0, count));
}

// A missing or non-text state gives kUnknownStateLabel and reports "" as the seen state. Because
// state_seen is written before the members are checked, a later type failure still updates the
// caller's state.
std::string compose(const fs::path& plan_path, std::string* state_seen) {
  fs::path status = update_install::work_file(plan_path.parent_path(), update_install::STATUS_NAME);
  Json record = parse_json(status_io::read_shared(status, kStatusLimit));
  if (!record.is_object()) throw ValidationError("状态记录不是对象");
  std::string text;
  auto state = record.find("state");
  if (state != record.end() && state->is_string()) text = label_for(state->get_ref<const std::string&>());
  else text = kUnknownStateLabel;
  if (state_seen) *state_seen = state != record.end() && state->is_string() ? state->get<std::string>() : "";
  if (counts(record, "message")) text += "\n" + first_chars(text_of(record, "message"), kMessageCut);
  // Version joins the line before it: label "A", message "m" and version "2" give "A\nm · 2".
  if (counts(record, "version")) text += " · " + text_of(record, "version");
  if (counts(record, "installation")) text += "\n安装目录：" + text_of(record, "installation");
  if (counts(record, "shortcut_warning"))
    text += "\n入口提醒：" + first_chars(text_of(record, "shortcut_warning"), kWarningCut);
  return text;
}

}  // namespace

std::string_view label_for(std::string_view state) {
  for (const auto& [name, label] : LABELS)
    if (name == state) return label;
  return kUnknownStateLabel;
}

bool program_out_of_place(std::string_view state) {
  return state == "replace_old" || state == "replace_new" || state == "rollback";
}

std::string progress_text(const fs::path& plan_path, std::string* state) {
  try {
    return compose(plan_path, state);
  } catch (...) {
    // An unreadable record changes nothing about where the program files are.
    return std::string(kFallbackText);
  }
}

// Repeated texts yield nothing, so the window redraws only on a change.
std::optional<std::string> detail::TextTracker::update(std::string text) {
  if (text == shown_) return std::nullopt;
  shown_ = text;
  return text;
}

// Shared by the window thread and its owner; the thread keeps it alive on its own, so the
// owner may go away (and the process may end) while the thread still runs.
struct ProgressWindow::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool ended = false;
  bool has_thread = false;
  unsigned long thread_id = 0;
  std::optional<std::string> error;
};

ProgressWindow::ProgressWindow(fs::path plan_path) : path_(std::move(plan_path)), state_(std::make_shared<State>()) {
  // Without platform support has_thread stays false, so close does not wait.
  if (!platform::progress_window_supported()) return;
  state_->has_thread = true;
  std::string notice = "关闭此面板不会中断安装。\n诊断记录：" + platform::path_text(path_.parent_path());
  // Copies go to the detached thread, which must never touch this object.
  auto state = state_;
  fs::path path = path_;
  std::thread([state, path, notice] {
    try {
      platform::ProgressWindowLayout layout{"栗栗助手 · 更新进度", "正在检查更新…", notice, kPollSeconds};
      // Starting from the initial text means a first read equal to it is not sent again.
      detail::TextTracker tracker(layout.initial_text);
      {
        std::lock_guard lock(state->mutex);
        // Written under the mutex because thread_id() reads it from the owner's thread.
        state->thread_id = platform::current_thread_id();
      }
      auto wait_stop = [&](double seconds) {
        std::unique_lock lock(state->mutex);
        // Returns true as soon as stop is set, so close's notify cuts the wait short.
        return state->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state->stop; });
      };
      std::string state_seen;
      platform::run_progress_window(
          layout, wait_stop, [&] { return tracker.update(progress_text(path, &state_seen)); },
          [&]() -> std::optional<std::string> {
            // state_seen holds the last state read, so an unreadable record keeps the block in
            // place while files are out of place.
            if (!program_out_of_place(state_seen)) return std::nullopt;
            return std::string(kSessionBlockReason);
          });
    } catch (const std::exception& e) {
      std::lock_guard lock(state->mutex);
      state->error = error_kind(e);
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->error = "UnknownError";
    }
    // ended is set after every outcome, including errors, so close's wait can finish.
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  }).detach();
}

ProgressWindow::~ProgressWindow() { close(); }

void ProgressWindow::close() {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  // wait_for releases the lock while waiting. After two seconds close returns anyway, and the
  // thread keeps its own copy of State.
  if (state_->has_thread) state_->changed.wait_for(lock, kCloseWait, [&] { return state_->ended; });
}

bool ProgressWindow::has_thread() const { return state_->has_thread; }

std::optional<std::string> ProgressWindow::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

unsigned long ProgressWindow::thread_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread_id;
}

std::unique_ptr<ProgressWindow> start_progress(const fs::path& plan_path) {
  return std::make_unique<ProgressWindow>(plan_path);
}

}  // namespace kivo::update_progress
