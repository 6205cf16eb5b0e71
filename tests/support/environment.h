// Environment variables changed for one scope, on both targets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::testing {

// Every variable that set() or unset() touches gets back the value it had before (or its
// absence) when the object goes away. Children started meanwhile see the changed values.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  ScopedEnvironment& set(const std::string& name, const std::string& value);
  ScopedEnvironment& set(const std::string& name, const char* value) { return set(name, std::string(value)); }
  ScopedEnvironment& set(const std::string& name, const std::filesystem::path& value);
  ScopedEnvironment& unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kivo::testing
