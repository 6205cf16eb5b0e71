// Internal to the Windows backend: Windows error codes as kivo::OsError.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::platform::win32 {

// The C-runtime number that a Windows code corresponds to (EINVAL when none fits).
int errno_for(DWORD code);

// The system's own text for a code, without the trailing line break.
std::string message_for(DWORD code);

std::wstring wide(const std::string& utf8);

// The text every Win32 file call of this backend is given for `path`: its extended-length form
// (see platform/long_path.h), completed from the current directory when it is relative.
std::wstring long_path(const std::filesystem::path& path);
std::string narrow(const std::wstring& text);

// ERROR_STOPPED_ON_SYMLINK, missing from some headers: an open that does not follow links met one.
constexpr DWORD kStoppedOnLink = 681;

// The handle behind the integer that the platform layer's portable types carry.
inline HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// OsError with `code` as the Windows error code.
[[noreturn]] void throw_code(const std::string& operation, const std::filesystem::path& path, DWORD code);
[[noreturn]] inline void throw_last(const std::string& operation, const std::filesystem::path& path) {
  throw_code(operation, path, ::GetLastError());
}

// Closes a handle on scope exit.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

}  // namespace kivo::platform::win32
