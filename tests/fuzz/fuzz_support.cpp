/*
 * Holds one scratch root per process in a function-local static. scratch() fills it on its first
 * call, and expand() and seed() read it, so scratch() must run before either of them. expand() and
 * seed() are mirror substitutions between the root's text and "@ROOT@". The file helpers work on
 * raw bytes, and a failed write or a finding aborts the process.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/fs.h"

namespace kivo::fuzz {

namespace {

fs::path& root_storage() {
  static fs::path root;
  return root;
}

void remove_root() {
  std::error_code ignored;
  // The root is removed only when scratch() has set one; errors are ignored because this runs at
  // exit.
  if (!root_storage().empty()) fs::remove_all(root_storage(), ignored);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never stop.
  if (from.empty()) return;
  // The next search starts past the inserted text (at + to.size()), so a replacement that contains
  // `from` is not matched again: replacing "a" with "aa" in "a" gives "aa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

const fs::path& scratch(std::string_view name) {
  fs::path& root = root_storage();
  // Later calls return the first root, whatever name they pass.
  if (!root.empty()) return root;
  fs::path base;
  if (const char* chosen = std::getenv("KIVO_FUZZ_TMP"); chosen && *chosen) base = chosen;
  else if (std::error_code ec; fs::is_directory("/dev/shm", ec)) base = "/dev/shm";
  else base = fs::temp_directory_path();
  root = base / ("kivo-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::error_code ignored;
  // A leftover directory with the same pid is cleared first, so each run starts empty.
  fs::remove_all(root, ignored);
  fs::create_directories(root);
  std::atexit(remove_root);
  return root;
}

std::string expand(std::string_view input, const std::vector<std::pair<std::string, std::string>>& more) {
  std::string text(input);
  replace_all(text, "@ROOT@", platform::path_text(root_storage()));
  for (const auto& [from, to] : more) replace_all(text, from, to);
  return text;
}

std::optional<fs::path> seed_directory() {
  const char* dir = std::getenv("KIVO_FUZZ_SEEDS");
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

void seed(const std::string& name, std::string bytes, const std::vector<std::pair<std::string, std::string>>& more) {
  // This is the reverse of expand(): the root's text becomes "@ROOT@", so a seed does not depend
  // on the pid or base directory it was written under.
  replace_all(bytes, platform::path_text(root_storage()), "@ROOT@");
  for (const auto& [from, to] : more) replace_all(bytes, from, to);
  fs::create_directories(*seed_directory());
  write_file(*seed_directory() / name, bytes);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write the fuzz input to %s\n", path.c_str());
    std::abort();
  }
}

void explain(const char* answer) {
  // The variable is read once, on the first call; only its presence counts, not its value.
  static const bool enabled = std::getenv("KIVO_FUZZ_EXPLAIN") != nullptr;
  if (enabled) std::fprintf(stderr, "==kivo-fuzz== reader: %s\n", answer);
}

void finding(const char* what, const char* type) {
  std::fprintf(stderr, "\n==kivo-fuzz== the reader raised what it must not: %s: %s\n", type, what);
  std::abort();
}

}  // namespace kivo::fuzz
