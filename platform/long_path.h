// Win32 path text in its extended-length form. This is text work only, so both builds compile and
// test it; only the Windows backend uses it for its calls.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

// The extended-length form of `path` for a Win32 file call: "\\?\C:\dir\name" or
// "\\?\UNC\server\share\dir\name". That form has no 260-character limit and names every entry
// exactly as written, so "name." or "name " is that entry and not its trimmed twin "name". Because
// the form takes "." and ".." literally, they are resolved here, and separators ('/' or '\') are
// collapsed; nothing else is changed. A relative path, a path rooted without a drive ("\dir") and
// a drive-relative one ("C:dir") are completed from `current_directory`, itself a full path (a
// drive-relative path on another drive starts at that drive's root). A path already in an
// extended or device form ("\\?\", "\??\", "\\.\") is returned unchanged, and so is an empty one.
std::wstring extended_length_path(std::wstring_view path, std::wstring_view current_directory);

// The ordinary form of an extended-length path ("C:\dir" or "\\server\share\dir"); other text is
// returned unchanged.
std::wstring ordinary_path(std::wstring_view path);

}  // namespace kivo::platform
