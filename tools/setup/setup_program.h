// The setup program that people double-click: the release it carries, its command line and its
// two faces, the window (Windows) and the silent mode. Every decision is the library's
// (core/setup_install/installer.h); the faces only show it and pass on what was chosen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/setup_install/setup_payload.h"
#include "platform/spawn.h"

namespace kivo::setup_program {

namespace fs = std::filesystem;

// One setup program runs at a time in a logon session: two would race for the same folder and
// the same shortcut slots.
inline constexpr const char* kInstanceMutex = "Local\\KivoAssistant-Setup-v1";
inline constexpr double kInstanceWaitSeconds = 30;
inline constexpr const char* kAlreadyRunning = "安装器已经在运行，请先完成或关闭那一个。";

// The log of the silent mode, beside the work directory (the installation's parent directory),
// or in the temporary directory while that parent does not exist.
inline constexpr const char* kLogName = ".kivo-setup.log";
inline constexpr const char* kFallbackLogName = "kivo-setup.log";

inline constexpr const char* kUsage =
    "用法：安装程序 [--quiet [--dir 目录] [--take-over Desktop,Programs] [--recover]]\n"
    "  不带参数时打开安装窗口。\n"
    "  --quiet      不显示窗口，安装到 --dir 指定的目录（默认为建议目录）\n"
    "  --take-over  让这些入口（Desktop、Programs，逗号分隔）改为指向本次安装，即使它们属于另一份\n"
    "  --recover    先恢复这个目录未完成的更新，再安装\n"
    "退出码：0 已安装；1 其他结果（原因写在日志中）；2 用法错误或意外错误。\n";

struct Arguments {
  bool quiet = false;
  bool recover = false;
  std::optional<std::string> directory;
  std::vector<std::string> take_over;
};

// Parses the command line after the program name; nullopt (and `error` set) for a usage error.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args, std::string& error);

// The release this program carries, checked, and copied out into a private temporary folder for
// the preparation; the folder is removed with this object.
class CarriedRelease {
 public:
  // Checks the digest of what the program carries (ValidationError when damaged) without
  // writing anything, reporting progress as read_setup_payload() does.
  explicit CarriedRelease(const fs::path& program,
                          const std::function<void(std::uint64_t, std::uint64_t)>& progress = nullptr);
  ~CarriedRelease();
  CarriedRelease(const CarriedRelease&) = delete;
  CarriedRelease& operator=(const CarriedRelease&) = delete;

  const std::string& version() const { return version_; }
  // Copies the archive and the descriptor out (once) and returns their paths.
  std::pair<fs::path, fs::path> files();

 private:
  fs::path program_;
  setup_install::SetupPayload payload_;
  std::string version_;
  fs::path folder_;
};

// The spawn options of this program as the preparing child.
platform::SpawnOptions preparing_child(const std::vector<std::string>& args);

// The silent mode. Returns the exit code.
int run_quiet(const Arguments& arguments);

#ifdef _WIN32
// The window. Returns the exit code.
int run_window(const Arguments& arguments);
#endif

}  // namespace kivo::setup_program
