// The setup program's window: what it shows for the folder being chosen and what its buttons do.
// The decisions are the installer logic's; slow work (the check of what the program carries, the
// preparation, a recovery) runs on a worker thread so that the window always answers.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "core/installation_store/registration.h"
#include "core/installation_store/shortcuts.h"
#include "core/installation_store/targets.h"
#include "core/setup_install/installer.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/setup_ui.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tools/setup/setup_program.h"

namespace kivo::setup_program {

namespace {

namespace pf = kivo::platform;
namespace store = kivo::installation_store;
namespace si = kivo::setup_install;

constexpr const char* kTitle = "栗栗助手 安装程序";
constexpr const char* kChoiceLabel = "请选择要修复或更新的那一份";
constexpr const char* kChecking = "正在校验安装程序……";
constexpr const char* kPreparing = "正在准备安装，完成后由更新程序接着安装并打开助手……";
constexpr const char* kRecoverFirst = "这个目录有未完成的更新，恢复之后才能安装。";
constexpr const char* kRecovering = "正在恢复未完成更新，请按更新程序的提示操作……";

// Thrown out of the check's progress report when the window was closed meanwhile.
struct Cancelled {};

std::string slot_text(const si::SlotView& view) {
  const std::string name = view.slot == "Desktop" ? "桌面" : "开始菜单";
  switch (view.holder) {
    case si::SlotHolder::kNone: return name + "：还没有入口，安装后创建。";
    case si::SlotHolder::kThis: return name + "：已指向这个目录中的助手，安装后更新。";
    case si::SlotHolder::kOther: return name + "：目前指向另一份（" + view.target + "），勾选才改为指向本次安装。";
    case si::SlotHolder::kKept:
      return name + "：" + (view.warning.empty() ? "现有入口没有可核对的目标，保留不动。" : view.warning);
  }
  return name;
}

class Controller {
 public:
  int run() {
    pf::SetupView view;
    view.heading = kTitle;
    // Several registered installations: the user chooses; no folder is proposed.
    try {
      store::DefaultTarget proposal = store::default_target();
      folder_ = proposal.directory ? pf::path_text(*proposal.directory) : "";
      view.status = proposal.message;
    } catch (const ValidationError& error) {
      view.status = error.what();
    }
    try {
      const auto registered = store::registered_targets();
      if (registered.size() > 1)
        for (const auto& directory : registered) choices_.push_back(pf::path_text(directory));
    } catch (const std::exception&) {
      // Without the list the user still types or picks the folder.
    }
    view.choice_label = kChoiceLabel;
    view.choices = choices_;
    view.busy = true;
    view.progress = 0.0;
    view.progress_text = kChecking;
    base_ = view;

    pf::SetupTexts texts{kTitle,          "安装位置：", "浏览", "选择安装文件夹", "入口：", "改为指向本次安装",
                         "恢复未完成更新", "安装并打开", "取消"};
    pf::SetupEvents events;
    events.folder_changed = [this](const std::string& folder) {
      folder_ = folder;
      if (release_) refresh();
    };
    events.install = [this](bool desktop, bool programs) { install(desktop, programs); };
    events.recover = [this] { recover(); };
    events.close = [this] {
      cancelled_ = true;
      detach();
      return true;
    };
    pf::run_setup_window(texts, view, folder_, events, [this](pf::SetupWindowPort& port) {
      {
        std::lock_guard lock(port_mutex_);
        port_ = &port;
      }
      check();
    });
    detach();
    if (worker_.joinable()) worker_.join();
    return code_;
  }

 private:
  // A worker reaches the window only while it is open.
  template <class F>
  void to_window(F&& f) {
    std::lock_guard lock(port_mutex_);
    if (port_) f(*port_);
  }
  void detach() {
    std::lock_guard lock(port_mutex_);
    port_ = nullptr;
  }
  void close_window() {
    to_window([](pf::SetupWindowPort& port) { port.close(); });
    detach();
  }

  // The check of what this program carries, before anything else can be done.
  void check() {
    worker_ = std::thread([this] {
      std::unique_ptr<CarriedRelease> release;
      std::string failure;
      try {
        double shown = -1;
        release = std::make_unique<CarriedRelease>(pf::current_executable(), [&](std::uint64_t done, std::uint64_t total) {
          if (cancelled_) throw Cancelled{};
          const double part = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
          if (part - shown < 0.01 && part < 1.0) return;
          shown = part;
          pf::SetupView view = base_;
          view.progress = part;
          to_window([&](pf::SetupWindowPort& port) { port.show(view); });
        });
      } catch (const Cancelled&) {
        return;
      } catch (const std::exception& error) {
        failure = error.what();
      }
      std::shared_ptr<CarriedRelease> carried(std::move(release));
      to_window([&](pf::SetupWindowPort& port) { port.post([this, failure, carried] {
        worker_.join();
        if (!port_) return;
        if (!carried) {
          // Nothing was written; a damaged program is of no further use.
          port_->message(kTitle, failure, true);
          close_window();
          return;
        }
        release_ = std::move(carried);
        base_.heading = "安装栗栗助手 " + release_->version();
        try {
          inventory_ = store::shortcut_inventory();
        } catch (const std::exception&) {
          inventory_ = Json::array();  // unknown slots: nothing is offered, links of other copies stay
        }
        refresh();
      }); });
    });
  }

  // Judges the folder as it now stands and shows what would happen.
  void refresh() {
    if (!port_) return;
    assessment_ = si::assess_target(folder_, release_->version());
    pf::SetupView view = base_;
    view.busy = false;
    view.progress.reset();
    view.status = folder_.empty() && !choices_.empty() ? "发现多份已登记安装，请选择要修复或更新的那一份；不会自动覆盖其他目录。"
                                                       : assessment_.message;
    view.can_install = assessment_.can_install();
    slots_.clear();
    if (assessment_.directory) {
      slots_ = si::slot_views(inventory_, *assessment_.directory);
      for (const auto& slot : slots_) {
        pf::SetupSlotView& shown = slot.slot == "Desktop" ? view.desktop : view.programs;
        shown.text = slot_text(slot);
        shown.offer = slot.offers_take_over();
      }
    }
    if (assessment_.action == si::SetupAction::kRecover) {
      // The notice beside the button says what to do; the status says why installing waits.
      view.status = kRecoverFirst;
      const std::size_t count = assessment_.unfinished.size();
      view.recover_notice = assessment_.message + (count > 1 ? "（共 " + std::to_string(count) + " 项，将依次恢复）" : "");
    }
    port_->show(view);
  }

  void busy(const std::string& text) {
    if (!port_) return;
    pf::SetupView view = base_;
    view.busy = true;
    view.can_cancel = false;
    view.progress.reset();
    view.progress_text = text;
    view.status = assessment_.message;
    port_->show(view);
  }

  void install(bool desktop, bool programs) {
    if (!release_ || !assessment_.can_install() || worker_.joinable()) return;
    std::vector<std::string> chosen;
    if (desktop) chosen.push_back("Desktop");
    if (programs) chosen.push_back("Programs");
    si::InstallRequest request;
    request.directory = *assessment_.directory;
    request.selection = si::take_over_selection(slots_, chosen);
    busy(kPreparing);
    worker_ = std::thread([this, request]() mutable {
      std::string failure;
      try {
        // Every copy shares the user's data and the emulator connection: none may run.
        si::ensure_no_assistant(si::installer_assistant_check());
        std::tie(request.archive, request.descriptor) = release_->files();
        // This process owns the plan; the updater goes on once it has exited.
        si::prepare_and_start(request);
      } catch (const ValidationError& error) {
        failure = error.what();
      } catch (const std::exception& error) {
        failure = std::string("安装未能准备，原目录没有改变：") + error.what();
      }
      to_window([&](pf::SetupWindowPort& port) { port.post([this, failure] {
        worker_.join();
        if (!port_) return;
        if (failure.empty()) {
          code_ = 0;
          close_window();
          return;
        }
        port_->message(kTitle, failure, true);
        refresh();
      }); });
    });
  }

  void recover() {
    if (!release_ || assessment_.action != si::SetupAction::kRecover || worker_.joinable()) return;
    const fs::path directory = *assessment_.directory;
    busy(kRecovering);
    worker_ = std::thread([this, directory] {
      std::string failure;
      try {
        // Each unfinished transaction in order; the updater reports each outcome itself.
        si::recover_unfinished(directory);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      to_window([&](pf::SetupWindowPort& port) { port.post([this, failure] {
        worker_.join();
        if (!port_) return;
        if (!failure.empty()) port_->message(kTitle, failure, true);
        refresh();
      }); });
    });
  }

  std::mutex port_mutex_;
  pf::SetupWindowPort* port_ = nullptr;
  std::thread worker_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<CarriedRelease> release_;
  std::string folder_;
  std::vector<std::string> choices_;
  Json inventory_ = Json::array();
  si::TargetAssessment assessment_;
  std::vector<si::SlotView> slots_;
  pf::SetupView base_;
  int code_ = 1;
};

}  // namespace

int run_window(const Arguments&) {
  auto instance = pf::NamedMutex::try_acquire(kInstanceMutex);
  if (!instance) {
    // The one already open is the one to use.
    if (!pf::raise_setup_window()) pf::show_message(kTitle, kAlreadyRunning, pf::DialogIcon::kInformation);
    return 1;
  }
  try {
    Controller controller;
    return controller.run();
  } catch (const std::exception& error) {
    pf::show_message(kTitle, std::string("安装程序意外出错：") + error.what(), pf::DialogIcon::kWarning);
    return 2;
  }
}

}  // namespace kivo::setup_program
