#include "core/build_identity/build_identity.h"

#include <system_error>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/module.h"

namespace kivo::build_identity {

namespace {

namespace fs = std::filesystem;

// Any address inside this file's code names the module it was linked into.
void anchor() {}

}  // namespace

bool release_build() {
#if defined(KIVO_RELEASE_BUILD) && KIVO_RELEASE_BUILD
  return true;
#else
  return false;
#endif
}

fs::path entry() { return platform::module_of_address(reinterpret_cast<const void*>(&anchor)); }

fs::path identity_path() { return entry().parent_path() / platform::path_from_text(std::string(IDENTITY_FILE)); }

Json read_metadata(const fs::path& path) {
  std::optional<std::string> bytes = update_install::read_record(path, IDENTITY_LIMIT);
  if (!bytes) throw ValidationError("build identity file too large");
  return parse_json(*bytes);
}

Json metadata() {
  fs::path path = identity_path();
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored))
    return Json{{"version", VERSION}, {"build_id", DEFAULT_BUILD_ID}};
  return read_metadata(path);
}

Json runtime_identity() {
  Json meta = metadata();
  if (!meta.is_object()) throw ValidationError("build identity is not a JSON object");
  fs::path executable = platform::resolved_executable();
  fs::path module = entry();
  // A development run has no identity file beside it even in a release build (test programs).
  std::error_code ignored;
  bool frozen = release_build() && fs::is_regular_file(identity_path(), ignored);
  Json identity = meta;
  identity["frozen"] = frozen;
  identity["executable"] = platform::path_text(executable);
  identity["entry"] = platform::path_text(module);
  identity["automatic_display_prepare"] = AUTOMATIC_DISPLAY_PREPARE;
  identity["delta_updates"] = DELTA_UPDATES;
  identity.erase("exe_sha256");
  if (frozen) identity["exe_sha256"] = update_install::sha256(executable);
  return identity;
}

}  // namespace kivo::build_identity
