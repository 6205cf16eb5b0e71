// A main application in C++17 that uses the kivo library through kivo.hpp, the SDK's header-only
// wrapper: what the library hands out is released by its owners, and a failed call is a
// kivo::Error exception carrying the library's kind and message.
//
//   kivo_example_cpp --update-probe PATH   the updater's probe run: answer and exit 0, no window
//   kivo_example_cpp --update-from ARCHIVE DESCRIPTOR
//                                          update this installation to a release whose archive and
//                                          verified descriptor (a JSON file) are given, then exit
//   kivo_example_cpp                       a normal start: refuse an older library, open the
//                                          "window", acknowledge the start, show the start-up notice
//
// An update found on a release feed ends in the same calls as --update-from: the feed's checked
// descriptor and downloaded archive are what update_from() takes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kivo.hpp"

namespace {

#ifndef KIVO_EXAMPLE_VERSION
#define KIVO_EXAMPLE_VERSION "1.0.0"
#endif
const std::string kVersion = KIVO_EXAMPLE_VERSION;

// This program's own path as UTF-8 text, which is how the library takes paths.
std::string own_executable() {
#ifdef _WIN32
  std::wstring wide(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
  if (length == 0 || length >= wide.size()) throw kivo::Error(KIVO_FAILED, "OSError", "cannot find this program");
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), path.data(), size, nullptr, nullptr);
  return path;
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe").u8string();
  return std::string(path.begin(), path.end());
#endif
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of("/\\")); }

int update_from(const std::string& archive, const std::string& descriptor_path) {
  std::ifstream file(descriptor_path, std::ios::binary);
  if (!file) throw kivo::Error(KIVO_FAILED, "OSError", "cannot read " + descriptor_path);
  std::string descriptor{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::string executable = own_executable();
  std::string plan = kivo::prepare_update(archive, descriptor, folder_of(executable), executable, kVersion);
  std::uint32_t updater = kivo::start_helper(plan);
  // The updater waits for this process to exit before it changes anything.
  std::cout << "updating: plan " << plan << ", updater " << updater << "\n";
  return 0;
}

int run(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 3 && command == "--update-probe") {
    kivo::answer_probe(argv[2], kVersion);
    return 0;
  }
  kivo::require_compatible_library();
  if (argc == 4 && command == "--update-from") return update_from(argv[2], argv[3]);
  if (argc != 1) {
    std::cerr << "usage: " << argv[0] << " [--update-probe PATH | --update-from ARCHIVE DESCRIPTOR]\n";
    return 2;
  }
  // Here the real application opens its window; then it acknowledges its start, which an updater
  // that started it waits for before it commits the update.
  std::cout << "kivo example (C++) " << kVersion << " started with library " << kivo::library_version() << "\n";
  kivo::startup_ack(kVersion);
  std::string notice = kivo::startup_notice(folder_of(own_executable()));
  if (!notice.empty()) std::cout << "notice: " << notice << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const kivo::Error& error) {
    std::cerr << error.kind() << ": " << error.what() << "\n";
    return 1;
  }
}
