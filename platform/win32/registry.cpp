// The per-user registry through the registry API itself. Registry calls return their error code
// instead of setting the thread's last error, so each result is passed on as it came.
#include "platform/registry.h"

#include <string>
#include <vector>

#include "platform/win32/win_error.h"

namespace kivo::platform {
namespace {

using win32::narrow;
using win32::wide;

// Reports the failed call with the key's full name under HKEY_CURRENT_USER and the code exactly as
// the registry returned it.
[[noreturn]] void fail(const std::string& operation, const std::string& path, LSTATUS code) {
  win32::throw_code(operation, std::filesystem::path(wide("HKEY_CURRENT_USER\\" + path)), static_cast<DWORD>(code));
}

// Every result other than ERROR_SUCCESS throws, so callers that expect a code such as
// ERROR_NO_MORE_ITEMS test for it before calling check.
void check(LSTATUS code, const std::string& operation, const std::string& path) {
  if (code != ERROR_SUCCESS) fail(operation, path, code);
}

}  // namespace

// Owns the open key and closes it when the RegistryKey holding it is destroyed; a key left null is
// not closed.
struct RegistryKey::Impl {
  std::string path;
  HKEY key = nullptr;
  ~Impl() {
    if (key) ::RegCloseKey(key);
  }
};

// The special members are defaulted here, where Impl is a complete type, as the unique_ptr's
// deleter requires.
RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Opens an existing key for reading, adding write access when asked. A missing key throws with the
// registry's own code.
RegistryKey RegistryKey::open(const std::string& path, bool writable) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  REGSAM access = KEY_READ | (writable ? KEY_WRITE : 0);
  check(::RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, access, &impl->key), "RegOpenKeyExW", path);
  return RegistryKey(std::move(impl));
}

// Opens the key with read and write access, creating it and any missing parents first; an existing
// key is opened as it is.
RegistryKey RegistryKey::create(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  check(::RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_WRITE, nullptr, &impl->key, nullptr),
        "RegCreateKeyExW", path);
  return RegistryKey(std::move(impl));
}

void RegistryKey::set_string(const std::string& name, const std::string& value) {
  std::wstring data = wide(value);
  // The byte count includes the terminator: "ab" is stored as 3 wide characters, which is 6 bytes.
  DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  check(::RegSetValueExW(impl_->key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes),
        "RegSetValueExW " + name, impl_->path);
}

void RegistryKey::set_dword(const std::string& name, std::uint32_t value) {
  DWORD data = value;
  check(::RegSetValueExW(impl_->key, wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                         sizeof data),
        "RegSetValueExW " + name, impl_->path);
}

std::string RegistryKey::get_string(const std::string& name) const {
  std::wstring wname = wide(name);
  // The value can grow between the size query and the read; ask again until it fits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD bytes = 0;
    // A null data pointer asks only for the size in bytes, terminator included.
    LSTATUS code = ::RegGetValueW(impl_->key, nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    check(code, "RegGetValueW " + name, impl_->path);
    // One character is kept spare beyond the reported size: 10 bytes gives 6 characters, so the
    // second call offers 12 bytes.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    code = ::RegGetValueW(impl_->key, nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &bytes);
    if (code == ERROR_MORE_DATA) continue;
    check(code, "RegGetValueW " + name, impl_->path);
    // bytes now counts what was actually written, and the loop below drops every trailing null,
    // however many there are.
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return narrow(data);
  }
  // Reached only when eight tries in a row each found that the value had grown again.
  fail("RegGetValueW " + name, impl_->path, ERROR_MORE_DATA);
}

std::uint32_t RegistryKey::get_dword(const std::string& name) const {
  DWORD data = 0;
  DWORD bytes = sizeof data;
  check(::RegGetValueW(impl_->key, nullptr, wide(name).c_str(), RRF_RT_REG_DWORD, nullptr, &data, &bytes),
        "RegGetValueW " + name, impl_->path);
  return data;
}

std::uint32_t RegistryKey::subkey_count() const {
  DWORD count = 0;
  check(::RegQueryInfoKeyW(impl_->key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
        "RegQueryInfoKeyW", impl_->path);
  return count;
}

std::optional<std::string> RegistryKey::subkey_name(std::uint32_t index) const {
  wchar_t name[256];  // key names are at most 255 characters
  DWORD length = 256;
  LSTATUS code = ::RegEnumKeyExW(impl_->key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (code == ERROR_NO_MORE_ITEMS) return std::nullopt;
  check(code, "RegEnumKeyExW", impl_->path);
  // On success, length excludes the terminator.
  return narrow(std::wstring(name, length));
}

std::vector<RegistryValue> RegistryKey::values() const {
  std::vector<RegistryValue> out;
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];  // value names are at most 16383 characters
    DWORD length = 16384;
    DWORD type = 0;
    // Only the name and type are read here. The data is fetched afterwards by get_string or
    // get_dword, so a value changed in between is read with its new content.
    LSTATUS code = ::RegEnumValueW(impl_->key, index, name, &length, nullptr, &type, nullptr, nullptr);
    if (code == ERROR_NO_MORE_ITEMS) break;
    check(code, "RegEnumValueW", impl_->path);
    RegistryValue row;
    row.name = narrow(std::wstring(name, length));
    // Values of any other type are listed by name only, with type, text and number left as
    // RegistryValue initialises them.
    if (type == REG_SZ) {
      row.type = RegistryType::kString;
      row.text = get_string(row.name);
    } else if (type == REG_DWORD) {
      row.type = RegistryType::kDword;
      row.dword = get_dword(row.name);
    }
    out.push_back(std::move(row));
  }
  return out;
}

const std::string& RegistryKey::path() const { return impl_->path; }

// Deletes the key together with all its subkeys and values; an absent key fails with the
// registry's code.
void delete_registry_key(const std::string& path) {
  check(::RegDeleteTreeW(HKEY_CURRENT_USER, wide(path).c_str()), "RegDeleteTreeW", path);
}

// Tells a missing key or value apart from every other failure by this single code.
bool registry_missing(const OsError& error) { return error.has_winerror({kErrorFileNotFound}); }

}  // namespace kivo::platform
