// A main application in C++17 that uses the kivo library through kivo.hpp, the SDK's header-only
// wrapper: what the library hands out is released by its owners, and a failed call is a
// kivo::Error exception carrying the library's kind and message.
//
//   kivo_example_cpp --update-probe PATH   the updater's probe run: answer and exit 0, no window
//   kivo_example_cpp --update-from-feed FEED
//                                          update this installation from the signed release feed
//                                          FEED (an http(s) URL of the feed folder, or its path),
//                                          checked with the public key the release carries in
//                                          _internal/assets/release-public.hex: check, download
//                                          with progress, prepare, start the updater, exit
//   kivo_example_cpp --update-from ARCHIVE DESCRIPTOR
//                                          the same with a release whose archive and verified
//                                          descriptor (a JSON file) are given
//   kivo_example_cpp                       a normal start: refuse an older library, open the
//                                          "window", acknowledge the start, show the start-up notice
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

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

std::string read_text(const std::string& path) {
  std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
  if (!file) throw kivo::Error(KIVO_FAILED, "OSError", "cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The text member `name` of a JSON object that the library wrote: its result records hold text,
// numbers and booleans. A real program reads them with the JSON library it already has.
std::string json_text_member(const std::string& json, const std::string& name) {
  auto fail = [&] { return kivo::Error(KIVO_FAILED, "MalformedRecord", "no text \"" + name + "\" in " + json); };
  std::size_t at = 0;
  auto skip_space = [&] {
    at = json.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) throw fail();
  };
  auto read_text_value = [&] {
    std::string text;
    if (json[at] != '"') throw fail();
    for (++at; at < json.size() && json[at] != '"'; ++at) {
      char c = json[at];
      if (c == '\\') {
        if (++at >= json.size()) throw fail();
        static const std::string escaped = "\"\\/bfnrtu", meant = "\"\\/\b\f\n\r\t";
        std::size_t kind = escaped.find(json[at]);
        if (kind == std::string::npos) throw fail();
        if (json[at] == 'u') {
          // The library writes every other character as itself, so a \u escape is one of the BMP.
          unsigned long code = std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16);
          at += 4;
          if (code >= 0x800) {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            c = static_cast<char>(0x80 | (code & 0x3F));
          } else if (code >= 0x80) {
            text += static_cast<char>(0xC0 | (code >> 6));
            c = static_cast<char>(0x80 | (code & 0x3F));
          } else {
            c = static_cast<char>(code);
          }
        } else {
          c = meant[kind];
        }
      }
      text += c;
    }
    if (at++ >= json.size()) throw fail();
    return text;
  };
  skip_space();
  if (json[at++] != '{') throw fail();
  for (;;) {
    skip_space();
    std::string key = read_text_value();
    skip_space();
    if (json[at++] != ':') throw fail();
    skip_space();
    if (key == name) return read_text_value();
    if (json[at] == '"')
      read_text_value();
    else
      at = json.find_first_of(",}", at);
    skip_space();
    if (json[at++] != ',') throw fail();
  }
}

// Prepares the update of the installation this program runs from and starts the updater; the
// caller then exits.
int hand_over(const std::string& archive, const std::string& descriptor) {
  std::string executable = own_executable();
  std::string plan = kivo::prepare_update(archive, descriptor, folder_of(executable), executable, kVersion);
  std::uint32_t updater = kivo::start_helper(plan);
  // The updater waits for this process to exit before it changes anything.
  std::cout << "updating: plan " << plan << ", updater " << updater << "\n";
  return 0;
}

int update_from(const std::string& archive, const std::string& descriptor_path) {
  return hand_over(archive, read_text(descriptor_path));
}

// The download cache lies outside the installation, which an update moves aside: in the shared
// data folder of the user's local application data.
std::string cache_directory() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return std::string(local) + "/KivoFishing/download-cache";
  auto temporary = std::filesystem::temp_directory_path().u8string();
  return std::string(temporary.begin(), temporary.end()) + "/KivoFishing-download-cache";
}

int update_from_feed(const std::string& feed) {
  // A program run from its build folder has no release around it, and so no key.
  std::string key = read_text(folder_of(own_executable()) + "/_internal/assets/release-public.hex");
  std::optional<std::string> release = kivo::check_update(feed, key, kVersion);
  if (!release) {
    std::cout << "no update\n";
    return 0;
  }
  int shown = -1;
  std::string downloaded =
      kivo::download_release(*release, cache_directory(), [&](std::uint64_t done, std::uint64_t total) {
        int percent = total ? static_cast<int>(done * 100 / total) : 100;
        if (percent / 10 != shown / 10) std::cerr << "download " << (shown = percent) << " %\n";
        return true;  // false would cancel, keeping the partial file for the next attempt
      });
  std::string archive = json_text_member(downloaded, "archive");
  std::cout << "downloaded " << archive << "\n";
  return hand_over(archive, json_text_member(downloaded, "descriptor"));
}

int run(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 3 && command == "--update-probe") {
    kivo::answer_probe(argv[2], kVersion);
    return 0;
  }
  kivo::require_compatible_library();
  if (argc == 3 && command == "--update-from-feed") return update_from_feed(argv[2]);
  if (argc == 4 && command == "--update-from") return update_from(argv[2], argv[3]);
  if (argc != 1) {
    std::cerr << "usage: " << argv[0]
              << " [--update-probe PATH | --update-from-feed FEED | --update-from ARCHIVE DESCRIPTOR]\n";
    return 2;
  }
  // Here the real application opens its window; then it acknowledges its start, which an updater
  // that started it waits for before it commits the update.
  std::cout << "kivo example (C++) " << kVersion << " started with library " << kivo::library_version() << "\n";
  std::cout.flush();
  const bool awaited = std::getenv("KIVO_UPDATE_ACK") != nullptr;
  kivo::startup_ack(kVersion);
  std::string notice = kivo::startup_notice(folder_of(own_executable()));
  if (!notice.empty()) std::cout << "notice: " << notice << "\n";
  // The updater takes the acknowledgement only from a process that still runs when it reads it, as
  // a real application does with its window open; this one has no window, so it stays a moment for
  // an updater that waits.
  if (awaited) std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

#ifdef _WIN32
// A release keeps kivo.dll in _internal/, where the loader does not look for a program's imports.
// The program is linked to load the library on its first call (kivo::kivo_delayed), and a library
// loaded here by its full path is the one that call then uses; run from its build folder, the
// program finds the copy beside it instead.
void load_library_of_release() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return;
  path.resize(length);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"_internal\\kivo.dll";
  LoadLibraryW(path.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  load_library_of_release();
#endif
  try {
    return run(argc, argv);
  } catch (const kivo::Error& error) {
    std::cerr << error.kind() << ": " << error.what() << "\n";
    return 1;
  }
}
