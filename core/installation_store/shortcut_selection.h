// The shortcut selection: which existing shortcut slots the user agreed to repoint at this
// installation, and the exact target each of them had when the user agreed.
#pragma once

#include <array>
#include <string_view>

#include "common/json.h"

namespace kivo::installation_store {

// The two shortcut slots: the desktop and the Start-menu programs folder.
inline constexpr std::array<std::string_view, 2> SHORTCUT_SLOTS = {"Desktop", "Programs"};

// Returns a copy of `value` when it is a JSON object whose keys are among SHORTCUT_SLOTS and whose
// every value is text naming an absolute path whose last component is a full match of APP_EXE.
// Raises ValidationError "入口迁移选择无效" for another shape or key, and
// "只允许迁移明确选中的助手入口" for a value that is not such a path. An empty object is valid.
Json validate_shortcut_selection(const Json& value);

}  // namespace kivo::installation_store
