// TEMPORARY STAND-INS for operations that other modules of the library are about to provide
// (transaction discovery, build identity, download-cache records, installation receipt and
// overview). Each keeps the real operation's name and contract as far as preparation and the C
// interface rely on it, and is deleted in favour of the module's own as soon as that lands. Keep
// nothing else here and call nothing here from new code.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::update_install::standin {

namespace fs = std::filesystem;

// Raises ValidationError "存在未完成的更新，请先在安装器中点击“恢复未完成更新”；原文件未改变"
// while a work directory beside `installation` holds a plan for it that has not ended.
void require_no_pending(const fs::path& installation);
// "" or the notice naming the first unfinished plan of `installation`.
std::string startup_notice(const fs::path& installation);

// Producer identity of this build: only the build's version, the build id being unbuilt.
Json current_producer();
// Runtime identity without a build identity file.
Json runtime_identity();

// False when the archive has neither cache owner marker nor sidecar record; raises the
// preparation's "cannot confirm" ValidationError otherwise (the records are not read here).
bool registered_archive(const fs::path& archive);
// Never pins (no download copy is ever registered by the stand-ins).
bool pin_transaction(const fs::path& archive, const fs::path& plan_path);
// Never records.
bool record_verified(const fs::path& archive, const Json& release, bool newly_created);

// The receipt of `target` after the basic checks of its shape.
Json read_receipt(const fs::path& target);
// Writes the uninstaller copy and the receipt into `stage`; returns their two manifest entries.
Json stage_maintenance(const fs::path& stage, const fs::path& installation, const std::string& version,
                       const Json& manifest);

// A reduced installation overview: mode, running build, paths and the managed receipt's id.
Json client_installation_info(const fs::path& executable, bool frozen, const std::string& version,
                              const std::string& build_id);

}  // namespace kivo::update_install::standin
