// The text shown to the user for each state of a transaction's status record: by the updater's
// progress window while it runs, and by the installation overview afterwards.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace kivo::update_install {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> LABELS = {{
    {"ready", "更新器已就绪，等待原助手关闭"},
    {"shutdown", "正在确认本安装的后台已退出"},
    {"probe", "正在验证新程序"},
    {"preserve", "正在保留用户文件"},
    {"replace_old", "正在备份旧程序"},
    {"replace_new", "正在安装新程序"},
    {"startup", "正在启动新程序并等待界面确认"},
    {"rollback", "正在恢复原程序"},
    {"installed", "更新完成"},
    {"restored", "已恢复原程序，本次更新未完成"},
    {"failed", "更新未完成，原文件保留"},
    {"unconfirmed", "新程序仍在运行，启动结果尚待确认"},
    {"recovery_required", "需要恢复安装，请保留更新记录"},
}};

// The label of `state`, or nullopt for a state without one.
constexpr std::optional<std::string_view> state_label(std::string_view state) {
  for (const auto& [name, label] : LABELS)
    if (name == state) return label;
  return std::nullopt;
}

}  // namespace kivo::update_install
