// The per-user registry stand-in: one JSON file holding every key in creation order.
//
// Writers serialise on an exclusive lock of a lock file beside the store, read the store, change
// it and put a new copy in place with a synced temporary file and a durable rename. A writer killed
// at any point therefore leaves either the old or the new store complete (at worst a stray
// temporary file, overwritten by the next writer), and two writers never lose each other's change.
// Readers take no lock: the rename makes every store they can see a complete one.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/posix/posix_error.h"

namespace kivo::platform {
namespace {

using posix::throw_errno;

constexpr std::uint32_t kErrorKeyDeleted = 1018;
constexpr std::uint32_t kErrorBadDb = 1009;
constexpr std::uint32_t kErrorTimeout = 1460;
// A writer holds the lock for one read and one small write; a wait this long means a stuck
// writer, not a busy one.
constexpr double kLockSeconds = 30;
// The store holds short texts; anything far larger is not ours.
constexpr std::uint64_t kMaxStoreBytes = 64ull * 1024 * 1024;

[[noreturn]] void fail(const std::string& what, std::uint32_t code, int err) {
  throw OsError(what, code, err);
}

std::filesystem::path store_directory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "kivo";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    throw OsError("the per-user registry store has no folder: neither XDG_CONFIG_HOME nor HOME is set",
                  std::nullopt, ENOENT);
  return std::filesystem::path(home) / ".config" / "kivo";
}

std::filesystem::path store_file() { return store_directory() / "registry.json"; }

// Follows links: a configuration folder that is a link to one elsewhere is common and fine here.
void make_directories(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw OsError(path_text(dir) + " is not a directory", std::nullopt, ENOTDIR);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) make_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir", dir);
}

// The exclusive writer lock, waited for in short steps up to a bound.
class StoreLock {
 public:
  StoreLock() {
    auto dir = store_directory();
    make_directories(dir);
    auto path = dir / "registry.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno("open", path);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLockSeconds);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) {
        ::close(fd_);
        throw_errno("flock", path, err);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fail("the registry store " + path_text(path) + " stayed locked by another process", kErrorTimeout, ETIMEDOUT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~StoreLock() { ::close(fd_); }  // closing releases the lock
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// The whole store: {"keys": [{"path": ..., "values": [{"name", "type", "data"}, ...]}, ...]}.
Json load_store() {
  auto path = store_file();
  if (!status_nofollow(path).exists) return Json{{"keys", Json::array()}};
  File file = File::open(path, File::Mode::kRead);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    std::size_t n = file.read(buffer, sizeof buffer);
    if (n == 0) break;
    bytes.append(buffer, n);
    if (bytes.size() > kMaxStoreBytes) fail("the registry store " + path_text(path) + " is too large", kErrorBadDb, EFBIG);
  }
  try {
    Json store = parse_json(bytes);
    if (store.is_object() && store.contains("keys") && store["keys"].is_array()) return store;
  } catch (const ValidationError&) {
  }
  fail("the registry store " + path_text(path) + " is damaged", kErrorBadDb, EINVAL);
}

void save_store(const Json& store) {
  auto path = store_file();
  auto temp = path;
  temp += ".tmp";
  std::string bytes = dump_line(store);
  {
    File file = File::open(temp, File::Mode::kCreateTruncate);
    file.write_all(bytes.data(), bytes.size());
    file.sync();
    file.close();
  }
  replace_durably(temp, path);
}

std::string fold(const std::string& text) { return invariant_lower(text); }

// Splits and checks a key path; the canonical text joins the components with one backslash.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  for (const auto& p : parts)
    if (p.empty() || p.size() > 255) fail("invalid registry key path '" + path + "'", kErrorInvalidParameter, EINVAL);
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('\\');
    out += parts[i];
  }
  return out;
}

Json* find_key(Json& store, const std::string& path) {
  std::string key = fold(path);
  for (auto& entry : store["keys"])
    if (fold(entry["path"].get<std::string>()) == key) return &entry;
  return nullptr;
}

[[noreturn]] void missing_key(const std::string& path) {
  fail("registry key HKEY_CURRENT_USER\\" + path + " does not exist", kErrorFileNotFound, ENOENT);
}

Json* find_value(Json& key, const std::string& name) {
  std::string folded = fold(name);
  for (auto& value : key["values"])
    if (fold(value["name"].get<std::string>()) == folded) return &value;
  return nullptr;
}

}  // namespace

struct RegistryKey::Impl {
  std::string path;
  bool writable = false;
  Json snapshot;                                         // the store when last loaded or written
  std::optional<std::vector<std::string>> subkeys;       // direct children in snapshot, sorted
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RegistryKey RegistryKey::open(const std::string& path, bool writable) {
  auto parts = components(path);
  auto impl = std::make_unique<Impl>();
  impl->path = join(parts, parts.size());
  impl->writable = writable;
  impl->snapshot = load_store();
  if (!find_key(impl->snapshot, impl->path)) missing_key(impl->path);
  return RegistryKey(std::move(impl));
}

RegistryKey RegistryKey::create(const std::string& path) {
  auto parts = components(path);
  auto impl = std::make_unique<Impl>();
  impl->path = join(parts, parts.size());
  impl->writable = true;
  StoreLock lock;
  Json store = load_store();
  bool changed = false;
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    std::string prefix = join(parts, n);
    if (find_key(store, prefix)) continue;
    store["keys"].push_back(Json{{"path", prefix}, {"values", Json::array()}});
    changed = true;
  }
  if (changed) save_store(store);
  impl->snapshot = std::move(store);
  return RegistryKey(std::move(impl));
}

namespace {

// Runs `change` on the key inside a locked read-modify-write of the store.
template <typename Change>
Json modify_key(const std::string& path, bool writable, Change change) {
  if (!writable) fail("registry key HKEY_CURRENT_USER\\" + path + " was opened for reading", kErrorAccessDenied, EACCES);
  StoreLock lock;
  Json store = load_store();
  Json* key = find_key(store, path);
  if (!key) fail("registry key HKEY_CURRENT_USER\\" + path + " has been deleted", kErrorKeyDeleted, ENOENT);
  change(*key);
  save_store(store);
  return store;
}

void set_value(Json& key, const std::string& name, Json value) {
  if (Json* existing = find_value(key, name)) {
    (*existing)["type"] = value["type"];
    (*existing)["data"] = value["data"];
  } else {
    key["values"].push_back(std::move(value));
  }
}

Json get_value(const std::string& path, const std::string& name, const char* type) {
  Json store = load_store();
  Json* key = find_key(store, path);
  if (!key) fail("registry key HKEY_CURRENT_USER\\" + path + " has been deleted", kErrorKeyDeleted, ENOENT);
  Json* value = find_value(*key, name);
  if (!value)
    fail("registry value '" + name + "' of HKEY_CURRENT_USER\\" + path + " does not exist", kErrorFileNotFound, ENOENT);
  if ((*value)["type"] != type)
    fail("registry value '" + name + "' of HKEY_CURRENT_USER\\" + path + " is not of type " + type,
         kErrorUnsupportedType, EINVAL);
  return (*value)["data"];
}

}  // namespace

void RegistryKey::set_string(const std::string& name, const std::string& value) {
  impl_->snapshot = modify_key(impl_->path, impl_->writable, [&](Json& key) {
    set_value(key, name, Json{{"name", name}, {"type", "REG_SZ"}, {"data", value}});
  });
  impl_->subkeys.reset();
}

void RegistryKey::set_dword(const std::string& name, std::uint32_t value) {
  impl_->snapshot = modify_key(impl_->path, impl_->writable, [&](Json& key) {
    set_value(key, name, Json{{"name", name}, {"type", "REG_DWORD"}, {"data", value}});
  });
  impl_->subkeys.reset();
}

std::string RegistryKey::get_string(const std::string& name) const {
  return get_value(impl_->path, name, "REG_SZ").get<std::string>();
}

std::uint32_t RegistryKey::get_dword(const std::string& name) const {
  return get_value(impl_->path, name, "REG_DWORD").get<std::uint32_t>();
}

std::uint32_t RegistryKey::subkey_count() const {
  if (!impl_->subkeys) {
    std::vector<std::string> names;
    std::string self = fold(impl_->path);
    std::size_t depth = components(impl_->path).size();
    for (const auto& entry : impl_->snapshot["keys"]) {
      auto parts = components(entry["path"].get<std::string>());
      if (parts.size() == depth + 1 && fold(join(parts, depth)) == self) names.push_back(parts.back());
    }
    // The registry enumerates subkeys in order of their names, ignoring case.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    impl_->subkeys = std::move(names);
  }
  return static_cast<std::uint32_t>(impl_->subkeys->size());
}

std::optional<std::string> RegistryKey::subkey_name(std::uint32_t index) const {
  if (index >= subkey_count()) return std::nullopt;
  return (*impl_->subkeys)[index];
}

std::vector<RegistryValue> RegistryKey::values() const {
  Json store = load_store();
  Json* key = find_key(store, impl_->path);
  if (!key) fail("registry key HKEY_CURRENT_USER\\" + impl_->path + " has been deleted", kErrorKeyDeleted, ENOENT);
  std::vector<RegistryValue> out;
  for (const auto& value : (*key)["values"]) {
    RegistryValue row;
    row.name = value["name"].get<std::string>();
    if (value["type"] == "REG_SZ") {
      row.type = RegistryType::kString;
      row.text = value["data"].get<std::string>();
    } else if (value["type"] == "REG_DWORD") {
      row.type = RegistryType::kDword;
      row.dword = value["data"].get<std::uint32_t>();
    }
    out.push_back(std::move(row));
  }
  return out;
}

const std::string& RegistryKey::path() const { return impl_->path; }

void delete_registry_key(const std::string& path) {
  auto parts = components(path);
  std::string canonical = join(parts, parts.size());
  StoreLock lock;
  Json store = load_store();
  if (!find_key(store, canonical)) missing_key(canonical);
  std::string key = fold(canonical);
  Json kept = Json::array();
  for (auto& entry : store["keys"]) {
    std::string folded = fold(entry["path"].get<std::string>());
    if (folded == key || folded.rfind(key + "\\", 0) == 0) continue;
    kept.push_back(std::move(entry));
  }
  store["keys"] = std::move(kept);
  save_store(store);
}

bool registry_missing(const OsError& error) { return error.has_winerror({kErrorFileNotFound}); }

}  // namespace kivo::platform
