// The setup program's window (Windows only): its controls, layout, font, scaling and keyboard.
// What it shows and what its buttons do belong to the caller, which hands it whole views and
// hears its events; the window itself decides nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// The window's class name, by which it is found (a second setup program brings it forward).
inline constexpr const wchar_t* SETUP_WINDOW_CLASS = L"KivoAssistantSetup";

// Control identifiers. Install and cancel are the dialog identifiers IDOK and IDCANCEL, so Enter
// presses the one and Esc the other.
enum SetupControl : int {
  kSetupInstall = 1,
  kSetupCancel = 2,
  kSetupHeading = 100,
  kSetupChoiceLabel,
  kSetupChoice,
  kSetupFolderLabel,
  kSetupFolder,
  kSetupBrowse,
  kSetupStatus,
  kSetupSlotsLabel,
  kSetupDesktopText,
  kSetupDesktopBox,
  kSetupProgramsText,
  kSetupProgramsBox,
  kSetupRecoverNotice,
  kSetupRecover,
  kSetupProgressText,
  kSetupProgress,
};

struct SetupSlotView {
  std::string text;    // who the slot serves today
  bool offer = false;  // a box to take the slot over
};

// Everything the window shows. The caller hands over a whole new view whenever anything changed.
struct SetupView {
  std::string heading;
  std::string choice_label;
  std::vector<std::string> choices;  // installations to choose among; none: no choice shown
  std::string status;                // what will happen, or why not
  SetupSlotView desktop, programs;
  std::string recover_notice;  // empty: neither the notice nor the recovery button
  bool can_install = false;
  // Working: the inputs wait and only the progress speaks. `progress` from 0 to 1, or nullopt
  // for a wait of unknown length.
  bool busy = false;
  bool can_cancel = true;
  std::string progress_text;
  std::optional<double> progress;
};

struct SetupTexts {
  std::string title;
  std::string folder_label;
  std::string browse;
  std::string picker_title;
  std::string slots_label;
  std::string take_over;  // the take-over box
  std::string recover;
  std::string install;
  std::string cancel;
};

// What the window tells its caller, always on the window's thread.
struct SetupEvents {
  // The folder text after the user typed (once typing pauses), picked or chose an installation.
  std::function<void(const std::string&)> folder_changed;
  // The install button, with the state of the two take-over boxes (Desktop, Programs).
  std::function<void(bool, bool)> install;
  std::function<void()> recover;
  // Cancel, Esc or the close box; the window closes when this returns true.
  std::function<bool()> close;
};

// Calls into the window from any thread.
class SetupWindowPort {
 public:
  virtual ~SetupWindowPort() = default;
  virtual void show(const SetupView& view) = 0;
  virtual void set_folder(const std::string& folder) = 0;
  // Runs `task` on the window's thread (message boxes, the next step after a worker finished).
  virtual void post(std::function<void()> task) = 0;
  virtual void close() = 0;
  // A message box owned by the window; only on the window's thread.
  virtual void message(const std::string& title, const std::string& text, bool warning) = 0;
};

// Creates the window with `view` and the folder text `folder`, calls `started` on the window's
// thread once it is shown, and runs its message loop until it is closed. Raises OsError when the
// window cannot be made.
void run_setup_window(const SetupTexts& texts, const SetupView& view, const std::string& folder,
                      const SetupEvents& events, const std::function<void(SetupWindowPort&)>& started);

// Brings an open setup window of this session to the front; false when there is none.
bool raise_setup_window();

}  // namespace kivo::platform
