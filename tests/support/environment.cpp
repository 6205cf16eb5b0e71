#include "tests/support/environment.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace kivo::testing {

ScopedEnvironment::~ScopedEnvironment() {
  // Newest first, so that a variable changed twice ends with the value it had at the start.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) platform::set_environment(it->first, *it->second);
    else platform::unset_environment(it->first);
  }
}

void ScopedEnvironment::save(const std::string& name) { saved_.emplace_back(name, platform::get_environment(name)); }

ScopedEnvironment& ScopedEnvironment::set(const std::string& name, const std::string& value) {
  save(name);
  platform::set_environment(name, value);
  return *this;
}

ScopedEnvironment& ScopedEnvironment::set(const std::string& name, const std::filesystem::path& value) {
  return set(name, platform::path_text(value));
}

ScopedEnvironment& ScopedEnvironment::unset(const std::string& name) {
  save(name);
  platform::unset_environment(name);
  return *this;
}

}  // namespace kivo::testing
