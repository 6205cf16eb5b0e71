// The updater's progress window: shows what the install driver has written into the work
// directory's "status.json". It offers no way to cancel; closing it only hides it. It runs on a
// thread of its own that shares nothing with the working thread but that file and a stop signal.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/update_install/state_labels.h"

namespace kivo::update_progress {

namespace fs = std::filesystem;

// The text shown for each transaction state (shared with the installation overview).
inline constexpr const auto& LABELS = update_install::LABELS;
inline constexpr std::string_view kUnknownStateLabel = "正在处理更新";
inline constexpr std::string_view kFallbackText = "正在检查已验证的更新计划";

// The label of a state, or "正在处理更新" for a state without one.
std::string_view label_for(std::string_view state);

// The reason shown when Windows asks to log off or shut down while program files are out of place.
inline constexpr std::string_view kSessionBlockReason = "栗栗助手正在替换程序文件，请等待更新完成后再注销或关机。";

// Whether program files are out of place in this state of the status record: from just before the
// old program moves out until the new one is in place, and through a rollback.
bool program_out_of_place(std::string_view state);

// The progress text for the transaction of `plan_path` (its directory's "status.json").
// Never fails: every problem with the record gives "正在检查已验证的更新计划".
// With `state`, also the record's state as read (kept as it was when the record cannot be read).
std::string progress_text(const fs::path& plan_path, std::string* state = nullptr);

namespace detail {
// Remembers the text last shown and answers with a new text only when it differs.
class TextTracker {
 public:
  explicit TextTracker(std::string initial) : shown_(std::move(initial)) {}
  std::optional<std::string> update(std::string text);

 private:
  std::string shown_;
};
}  // namespace detail

class ProgressWindow {
 public:
  // Starts the window thread on Windows; elsewhere nothing is shown and no thread runs.
  explicit ProgressWindow(fs::path plan_path);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // Sets the stop signal and waits at most 2 seconds for the window thread to end.
  void close();

  const fs::path& path() const { return path_; }
  bool has_thread() const;
  // The kind name of the error that ended the window thread, if any. Nothing acts on it.
  std::optional<std::string> error() const;
  // The window thread's system identifier (0 without a thread).
  unsigned long thread_id() const;

  struct State;

 private:
  fs::path path_;
  std::shared_ptr<State> state_;
};

std::unique_ptr<ProgressWindow> start_progress(const fs::path& plan_path);

}  // namespace kivo::update_progress
