#include "platform/long_path.h"

#include <vector>

namespace kivo::platform {
namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }
bool starts_with(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "X:" followed by a separator.
bool drive_absolute(std::wstring_view p) { return p.size() >= 3 && letter(p[0]) && p[1] == L':' && separator(p[2]); }
// Two separators and then a server name.
bool unc(std::wstring_view p) { return p.size() >= 3 && separator(p[0]) && separator(p[1]) && !separator(p[2]); }

std::vector<std::wstring_view> split(std::wstring_view text) {
  std::vector<std::wstring_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !separator(text[end])) ++end;
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `root` (without a trailing separator) followed by the components of `rest`, "." and ".."
// resolved; ".." never climbs above the root.
std::wstring join(std::wstring root, std::wstring_view rest) {
  std::vector<std::wstring_view> kept;
  for (std::wstring_view part : split(rest)) {
    if (part == L".") continue;
    if (part == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return root + L'\\';
  for (std::wstring_view part : kept) {
    root += L'\\';
    root += part;
  }
  return root;
}

// The extended form of a full path (drive-absolute or UNC); empty when `full` is neither.
std::wstring from_full(std::wstring_view full) {
  if (drive_absolute(full)) return join(L"\\\\?\\" + std::wstring(full.substr(0, 2)), full.substr(3));
  if (unc(full)) {
    std::vector<std::wstring_view> parts = split(full.substr(2));
    if (parts.size() < 2) return {};
    std::wstring root = L"\\\\?\\UNC\\";
    root += parts[0];
    root += L'\\';
    root += parts[1];
    // The server and share are the first two components; everything after them is the rest.
    std::size_t skipped = 2;
    std::size_t pos = 2;
    while (skipped > 0 && pos < full.size()) {
      while (pos < full.size() && separator(full[pos])) ++pos;
      while (pos < full.size() && !separator(full[pos])) ++pos;
      --skipped;
    }
    return join(root, full.substr(pos));
  }
  return {};
}

// The root of a full path: "C:" or "\\server\share".
std::wstring_view root_of(std::wstring_view full) {
  if (drive_absolute(full)) return full.substr(0, 2);
  if (!unc(full)) return {};
  std::size_t pos = 2;
  for (int component = 0; component < 2; ++component) {
    while (pos < full.size() && separator(full[pos])) ++pos;
    while (pos < full.size() && !separator(full[pos])) ++pos;
  }
  return full.substr(0, pos);
}

}  // namespace

std::wstring extended_length_path(std::wstring_view path, std::wstring_view current_directory) {
  if (path.empty() || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\??\\") || starts_with(path, L"\\\\.\\"))
    return std::wstring(path);
  if (drive_absolute(path) || unc(path)) {
    std::wstring extended = from_full(path);
    return extended.empty() ? std::wstring(path) : extended;
  }
  // Everything else is completed from the current directory; without a usable one it stays as it is.
  if (!drive_absolute(current_directory) && !unc(current_directory)) return std::wstring(path);
  std::wstring full;
  if (path.size() >= 2 && letter(path[0]) && path[1] == L':') {
    // "C:dir": relative to the current directory when that is on the same drive.
    if (drive_absolute(current_directory) && upper(current_directory[0]) == upper(path[0]))
      full = std::wstring(current_directory) + L'\\' + std::wstring(path.substr(2));
    else
      full = std::wstring(path.substr(0, 2)) + L'\\' + std::wstring(path.substr(2));
  } else if (separator(path[0])) {
    full = std::wstring(root_of(current_directory)) + std::wstring(path);
  } else {
    full = std::wstring(current_directory) + L'\\' + std::wstring(path);
  }
  std::wstring extended = from_full(full);
  return extended.empty() ? std::wstring(path) : extended;
}

std::wstring ordinary_path(std::wstring_view path) {
  if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (starts_with(path, L"\\\\?\\") && path.size() >= 6 && letter(path[4]) && path[5] == L':')
    return std::wstring(path.substr(4));
  return std::wstring(path);
}

}  // namespace kivo::platform
