#include "platform/fs.h"

#include "platform/win32/win_error.h"

namespace kivo::platform {

using win32::throw_code;
using win32::throw_last;
using win32::wide;
using win32::narrow;

std::string path_text(const fs::path& path) { return narrow(path.wstring()); }
fs::path path_from_text(const std::string& utf8) { return fs::path(wide(utf8)); }

fs::path absolute_path(const fs::path& path) {
  std::wstring in = path.wstring();
  if (in.empty()) in = L".";
  DWORD needed = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (needed == 0) throw_last("GetFullPathNameW", path);
  std::wstring out(needed, L'\0');
  DWORD n = ::GetFullPathNameW(in.c_str(), needed, out.data(), nullptr);
  if (n == 0 || n >= needed) throw_last("GetFullPathNameW", path);
  out.resize(n);
  // A safe path never ends in a separator, except a drive root such as "C:\".
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return fs::path(out);
}

FileStatus status_nofollow(const fs::path& path) {
  FileStatus result;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
        code == ERROR_BAD_NETPATH || code == ERROR_NOT_READY || code == ERROR_INVALID_DRIVE)
      return result;
    throw_code("GetFileAttributesExW", path, code);
  }
  result.exists = true;
  result.attributes = data.dwFileAttributes;
  result.is_reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (result.is_reparse) {
    // The reparse tag tells a symbolic link from a junction or another kind of reparse point.
    WIN32_FIND_DATAW find;
    HANDLE h = ::FindFirstFileW(path.c_str(), &find);
    if (h != INVALID_HANDLE_VALUE) {
      ::FindClose(h);
      result.is_link = find.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    }
  } else {
    result.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.is_regular = !result.is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  }
  result.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return result;
}

std::vector<std::string> list_directory(const fs::path& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW find;
  std::wstring pattern = path.wstring();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &find, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return names;  // an empty root directory
    throw_code("FindFirstFileExW", path, code);
  }
  do {
    std::wstring name = find.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(h, &find));
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) throw_code("FindNextFileW", path, code);
  return names;
}

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
constexpr std::intptr_t kNoHandle = -1;
}  // namespace

File File::open(const fs::path& path, Mode mode) {
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kRead: break;
    case Mode::kCreateExclusive: access = GENERIC_WRITE; share = 0; disposition = CREATE_NEW; break;
    case Mode::kCreateTruncate: access = GENERIC_WRITE; share = 0; disposition = CREATE_ALWAYS; break;
  }
  if (mode != Mode::kRead) detail::check_fault(FsOp::kCreate, path);
  HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File File::open_shared_read(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File File::open_read_deny_writers(const fs::path& path) {
  // No security attributes: the handle is not inheritable.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) ::CloseHandle(as_handle(handle_));
}

std::size_t File::read(void* buffer, std::size_t size) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(as_handle(handle_), buffer, chunk, &got, nullptr)) throw_last("ReadFile", path_);
  return got;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(as_handle(handle_), buffer, chunk, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    throw_last("ReadFile", path_);
  }
  return got;
}

void File::write_all(const void* data, std::size_t size) {
  detail::check_fault(FsOp::kWrite, path_);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), p, chunk, &written, nullptr)) throw_last("WriteFile", path_);
    p += written;
    size -= written;
  }
}

void File::sync() {
  detail::check_fault(FsOp::kSync, path_);
  if (!::FlushFileBuffers(as_handle(handle_))) throw_last("FlushFileBuffers", path_);
}

void File::close() {
  if (handle_ == kNoHandle) return;
  HANDLE h = as_handle(handle_);
  handle_ = kNoHandle;
  if (!::CloseHandle(h)) throw_last("CloseHandle", path_);
}

bool File::is_open() const { return handle_ != kNoHandle; }

std::uint64_t File::size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(as_handle(handle_), &size)) throw_last("GetFileSizeEx", path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

void replace_file(const fs::path& source, const fs::path& destination, bool write_through) {
  detail::check_fault(FsOp::kReplace, destination);
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(source.c_str(), destination.c_str(), flags))
    throw_last("MoveFileExW " + path_text(source) + " ->", destination);
}

void replace_durably(const fs::path& source, const fs::path& destination) {
  replace_file(source, destination, true);
}

void rename_no_replace(const fs::path& source, const fs::path& destination) {
  detail::check_fault(FsOp::kRename, destination);
  if (!::MoveFileExW(source.c_str(), destination.c_str(), 0))
    throw_last("MoveFileExW " + path_text(source) + " ->", destination);
}

// Windows has no directory flush; MOVEFILE_WRITE_THROUGH already made the rename durable.
void sync_directory(const fs::path& directory) { detail::check_fault(FsOp::kSyncDirectory, directory); }

void sync_file(const fs::path& path) {
  detail::check_fault(FsOp::kSync, path);
  // FlushFileBuffers needs write access; the share mode lets readers and renames go on.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  if (!::FlushFileBuffers(h)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(error);
    throw_last("FlushFileBuffers", path);
  }
  ::CloseHandle(h);
}

void create_directory(const fs::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) throw_last("CreateDirectoryW", path);
}

// CopyFileW keeps the modification time and attributes.
void copy_file_keep_times(const fs::path& source, const fs::path& destination) {
  if (!::CopyFileW(source.c_str(), destination.c_str(), TRUE))
    throw_last("CopyFileW " + path_text(source) + " ->", destination);
}

void remove_file(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) throw_last("DeleteFileW", path);
}

void remove_empty_directory(const fs::path& path) {
  if (!::RemoveDirectoryW(path.c_str())) throw_last("RemoveDirectoryW", path);
}

// The bytes this user may still write (a disk quota included), not the volume's total free bytes.
std::uint64_t free_space(const fs::path& path) {
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) throw_last("GetDiskFreeSpaceExW", path);
  return available.QuadPart;
}

}  // namespace kivo::platform
