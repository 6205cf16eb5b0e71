#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/posix/posix_error.h"

namespace kivo::platform {

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) posix::throw_errno("realpath", path);
  return std::filesystem::path(real.get());
}

}  // namespace

std::filesystem::path module_of_address(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
    posix::throw_errno("dladdr", {}, ENOENT);
  // The main program's map has an empty name; the loader's own guess for it (argv[0]) may be
  // relative or wrong, so the kernel's link to the executable is asked instead.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return resolved_executable();
  return resolved(map->l_name);
}

std::filesystem::path resolved_executable() { return resolved("/proc/self/exe"); }

}  // namespace kivo::platform
