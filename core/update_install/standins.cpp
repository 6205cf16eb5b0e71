/*
 * Fixed answers for identity and download-cache queries: two fixed identity records, a cache check
 * that never returns true, and pin and record calls that report false.
 */
#include "core/update_install/standins.h"

#include <algorithm>
#include <regex>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/fs.h"
#include "platform/spawn.h"

namespace kivo::update_install::standin {

namespace pf = kivo::platform;

namespace {

bool present(const fs::path& path) { return pf::status_nofollow(path).exists; }

}  // namespace

Json current_producer() { return Json{{"version", "2.02.4"}}; }

Json runtime_identity() {
  Json identity{{"version", "2.02.4"}, {"build_id", "unbuilt-stability-source"}};
  identity["frozen"] = false;
  identity["executable"] = pf::path_text(pf::current_executable());
  identity["entry"] = pf::path_text(pf::current_executable());
  identity["automatic_display_prepare"] = false;
  identity["delta_updates"] = true;
  return identity;
}

// For "d/x.zip" the sidecar is "d/x.cache.json". If either it or the folder marker exists, the
// call refuses instead of returning true.
bool registered_archive(const fs::path& archive) {
  const fs::path checked = plain_path(archive);
  fs::path sidecar = checked;
  sidecar.replace_extension(".cache.json");
  bool marker = present(checked.parent_path() / ".kivo-download-cache.json");
  if (!marker && !present(sidecar)) return false;
  throw ValidationError("下载缓存登记暂时无法确认，未准备安装；请保留原目录并稍后重试。");
}

// Both arguments are ignored, and the answer is false regardless of the paths.
bool pin_transaction(const fs::path&, const fs::path&) { return false; }

bool record_verified(const fs::path&, const Json&, bool) { return false; }

}  // namespace kivo::update_install::standin
