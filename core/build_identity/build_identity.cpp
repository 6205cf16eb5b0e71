#include "core/build_identity/build_identity.h"

#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/module.h"

namespace kivo::build_identity {

namespace {

namespace fs = std::filesystem;

// Any address inside this file's code names the module it was linked into.
void anchor() {}

// The value of the identity file at `path`, or nullopt when the path reaches no regular file.
// Whether it does is decided on the handle that is then read: a link is followed once, by that
// open, and whatever it reaches is both the file tested and the file read.
std::optional<Json> identity_file(const fs::path& path) {
  std::optional<platform::File> file = platform::File::open_regular_followed(path);
  if (!file) return std::nullopt;
  std::optional<std::string> bytes = platform::read_bounded(*file, IDENTITY_LIMIT);
  if (!bytes) throw ValidationError("build identity file too large");
  return parse_json(*bytes);
}

Json default_metadata() { return Json{{"version", VERSION}, {"build_id", DEFAULT_BUILD_ID}}; }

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
  std::optional<Json> value = identity_file(path);
  if (!value) throw OsError("build identity file is not a regular file", std::nullopt, std::nullopt, "open", path);
  return std::move(*value);
}

Json metadata() { return identity_file(identity_path()).value_or(default_metadata()); }

Json runtime_identity() {
  std::optional<Json> file = identity_file(identity_path());
  Json meta = file ? *file : default_metadata();
  if (!meta.is_object()) throw ValidationError("build identity is not a JSON object");
  fs::path executable = platform::resolved_executable();
  fs::path module = entry();
  // A development run has no identity file beside it even in a release build (test programs).
  bool frozen = release_build() && file.has_value();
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
