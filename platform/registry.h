// The part of the per-user registry (HKEY_CURRENT_USER) that installations are registered in.
//
// Key paths are relative to HKEY_CURRENT_USER, components separated by backslashes, and compare
// without regard to letter case, as do value names. Every failure raises kivo::OsError. These
// answers carry the same Windows error code on every target, so callers tell them apart alike:
//   2    (kErrorFileNotFound)    the key or the value does not exist;
//   1630 (kErrorUnsupportedType) the value exists with another type than the one asked for;
// any other failure carries the system's own code (a Windows code, or errno elsewhere).
//
// Windows uses the registry itself. Elsewhere the stand-in is one file per user,
// "$XDG_CONFIG_HOME/kivo/registry.json" (or "$HOME/.config/kivo/registry.json"): every change takes
// a lock file beside it, reads the store, and replaces it with a durably written new copy, so a
// crash leaves the old or the new store complete and two processes writing at once both land.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace kivo::platform {

inline constexpr std::uint32_t kErrorUnsupportedType = 1630;

enum class RegistryType { kString, kDword, kOther };

struct RegistryValue {
  std::string name;
  RegistryType type = RegistryType::kOther;
  std::string text;         // for kString
  std::uint32_t dword = 0;  // for kDword
};

// An open key under HKEY_CURRENT_USER. Moves, never copies; closed on destruction.
class RegistryKey {
 public:
  // Opens an existing key, for reading or for reading and writing. Raises OsError with code 2
  // when it does not exist.
  static RegistryKey open(const std::string& path, bool writable = false);
  // Opens the key for reading and writing, creating it and its missing parents first.
  static RegistryKey create(const std::string& path);

  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // REG_SZ and REG_DWORD values. Setting replaces a value of the same name and any type in
  // place; a new value comes after those already there.
  void set_string(const std::string& name, const std::string& value);
  void set_dword(const std::string& name, std::uint32_t value);
  // Raises OsError 2 for a missing value and 1630 for a value of another type.
  std::string get_string(const std::string& name) const;
  std::uint32_t get_dword(const std::string& name) const;

  // The number of direct subkeys, and the name of the one at `index` in the store's enumeration
  // order (nullopt past the last). On Windows the answers are live; elsewhere they come from the
  // store as it was when the key was opened or last written through this object. A Windows name
  // that is not valid UTF-16 (an unpaired surrogate) raises ValidationError.
  std::uint32_t subkey_count() const;
  std::optional<std::string> subkey_name(std::uint32_t index) const;

  // Every value of the key in enumeration order: creation order on Windows and in the file
  // store (Wine lists them sorted by name).
  std::vector<RegistryValue> values() const;

  const std::string& path() const;

  struct Impl;

 private:
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes the key with all its values and subkeys. Raises OsError 2 when it does not exist.
void delete_registry_key(const std::string& path);

// True iff `error` is the "does not exist" answer (Windows code 2).
bool registry_missing(const OsError& error);

}  // namespace kivo::platform
