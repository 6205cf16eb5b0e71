#include "platform/fs.h"

#include "platform/long_path.h"
#include "platform/win32/win_error.h"

namespace kivo::platform {

using win32::throw_code;
using win32::throw_last;
using win32::wide;
using win32::narrow;
using win32::long_path;

std::string path_text(const fs::path& path) { return narrow(path.wstring()); }
fs::path path_from_text(const std::string& utf8) { return fs::path(wide(utf8)); }

// Lexical, like the extended form every call uses: GetFullPathNameW would trim a trailing dot or
// space from the last name and so name a different entry than the one listed.
fs::path absolute_path(const fs::path& path) {
  std::wstring in = path.wstring();
  if (in.empty()) in = L".";
  std::wstring out = ordinary_path(long_path(fs::path(in)));
  // A safe path never ends in a separator, except a drive root such as "C:\".
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return fs::path(out);
}

FileStatus status_nofollow(const fs::path& path) {
  FileStatus result;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) {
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
    HANDLE h = ::FindFirstFileW(long_path(path).c_str(), &find);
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

namespace {

// Calls `each` with every entry's find data (not "." or "..").
template <typename Each>
void find_entries(const fs::path& path, Each each) {
  WIN32_FIND_DATAW find;
  std::wstring pattern = long_path(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &find, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return;  // an empty root directory
    throw_code("FindFirstFileExW", path, code);
  }
  do {
    const std::wstring_view name = find.cFileName;
    if (name != L"." && name != L"..") each(find);
  } while (::FindNextFileW(h, &find));
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) throw_code("FindNextFileW", path, code);
}

}  // namespace

std::vector<DirectoryEntry> list_directory_entries(const fs::path& path) {
  std::vector<DirectoryEntry> entries;
  find_entries(path, [&](const WIN32_FIND_DATAW& find) {
    // The same attributes that status_nofollow() reads, as the directory holds them.
    const DWORD attributes = find.dwFileAttributes;
    EntryKind kind = EntryKind::kRegular;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      kind = EntryKind::kRedirect;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      kind = EntryKind::kDirectory;
    else if (attributes & FILE_ATTRIBUTE_DEVICE)
      kind = EntryKind::kOther;
    entries.push_back({narrow(find.cFileName), kind});
  });
  return entries;
}

std::vector<std::string> list_directory(const fs::path& path) {
  std::vector<std::string> names;
  find_entries(path, [&](const WIN32_FIND_DATAW& find) { names.push_back(narrow(find.cFileName)); });
  return names;
}

namespace {
using win32::as_handle;
using win32::kStoppedOnLink;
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
    case Mode::kAppend: access = GENERIC_WRITE; share = FILE_SHARE_READ; disposition = OPEN_ALWAYS; break;
  }
  // An exclusive create never goes through a reparse point of that name: it fails as "exists".
  const bool as_itself = mode == Mode::kCreateExclusive || mode == Mode::kAppend;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (as_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (mode != Mode::kRead) detail::check_fault(FsOp::kCreate, path);
  HANDLE h = ::CreateFileW(long_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  File file(reinterpret_cast<std::intptr_t>(h), path);
  LARGE_INTEGER zero{};
  if (mode == Mode::kAppend && !::SetFilePointerEx(h, zero, nullptr, FILE_END)) throw_last("SetFilePointerEx", path);
  return file;
}

File File::open_shared_read(const fs::path& path) {
  HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

File File::open_read_deny_writers(const fs::path& path) {
  // No security attributes: the handle is not inheritable.
  HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

namespace {

// Opens `path` for shared reading as itself (a reparse point is not followed) and refuses, on
// that handle, anything but a regular file on a disk.
HANDLE open_regular(const fs::path& path) {
  HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last("CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION info;
  DWORD code = ERROR_SUCCESS;
  if (!::GetFileInformationByHandle(h, &info)) code = ::GetLastError();
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) code = kStoppedOnLink;
  else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || ::GetFileType(h) != FILE_TYPE_DISK)
    code = ERROR_ACCESS_DENIED;
  if (code != ERROR_SUCCESS) {
    ::CloseHandle(h);
    throw_code("CreateFileW", path, code);
  }
  return h;
}

}  // namespace

File File::open_regular_nofollow(const fs::path& path) {
  return File(reinterpret_cast<std::intptr_t>(open_regular(path)), path);
}

std::optional<File> File::open_regular_followed(const fs::path& path) {
  // Backup semantics let a directory open too, so that it is told apart on the handle rather
  // than by an access error that could mean anything.
  HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_CANT_RESOLVE_FILENAME ||
        code == ERROR_INVALID_NAME || code == ERROR_DIRECTORY)
      return std::nullopt;
    throw_code("CreateFileW", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    throw_code("GetFileInformationByHandle", path, code);
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return std::nullopt;
  }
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
  if (!::MoveFileExW(long_path(source).c_str(), long_path(destination).c_str(), flags))
    throw_last("MoveFileExW " + path_text(source) + " ->", destination);
}

void replace_durably(const fs::path& source, const fs::path& destination) {
  replace_file(source, destination, true);
}

void rename_no_replace(const fs::path& source, const fs::path& destination) {
  detail::check_fault(FsOp::kRename, destination);
  if (!::MoveFileExW(long_path(source).c_str(), long_path(destination).c_str(), 0))
    throw_last("MoveFileExW " + path_text(source) + " ->", destination);
}

// Windows has no directory flush; MOVEFILE_WRITE_THROUGH already made the rename durable.
void sync_directory(const fs::path& directory) { detail::check_fault(FsOp::kSyncDirectory, directory); }

void sync_file(const fs::path& path) {
  detail::check_fault(FsOp::kSync, path);
  // FlushFileBuffers needs write access; the share mode lets readers and renames go on.
  HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

void start_writeback(const fs::path&) noexcept {}

bool writeback_starts() noexcept { return false; }

void create_directory(const fs::path& path) {
  if (!::CreateDirectoryW(long_path(path).c_str(), nullptr)) throw_last("CreateDirectoryW", path);
}

// Copied through handles rather than CopyFileW, which would follow a link at the source: the
// source is opened as itself and refused unless it is a regular file.
void copy_file_keep_times(const fs::path& source, const fs::path& destination) {
  detail::check_fault(FsOp::kCreate, destination);
  win32::Handle in(open_regular(source));
  FILETIME created, accessed, written;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileTime(in.get(), &created, &accessed, &written) || !::GetFileInformationByHandle(in.get(), &info))
    throw_last("GetFileTime", source);
  win32::Handle out(::CreateFileW(long_path(destination).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.valid()) throw_last("CreateFileW", destination);
  std::vector<char> buffer(1 << 17);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) throw_last("ReadFile", source);
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!::WriteFile(out.get(), buffer.data() + done, got - done, &put, nullptr)) throw_last("WriteFile", destination);
      done += put;
    }
  }
  if (!::SetFileTime(out.get(), &created, &accessed, &written)) throw_last("SetFileTime", destination);
  out.reset();
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if ((info.dwFileAttributes & kKept) != 0 &&
      !::SetFileAttributesW(long_path(destination).c_str(), info.dwFileAttributes & kKept))
    throw_last("SetFileAttributesW", destination);
}

namespace {

// Windows refuses to delete a file or directory that carries the read-only attribute (a user, a
// copy from a CD or an old archiver sets it). What this system removes it has decided to remove,
// so the attribute is cleared on that entry alone, right before the removal, and given back when
// the removal fails all the same.
template <typename Remove>
void remove_even_read_only(const fs::path& path, const char* operation, Remove remove) {
  const std::wstring name = long_path(path);
  if (remove(name.c_str())) return;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(error);
    throw_last(operation, path);
  }
  if (remove(name.c_str())) return;
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(name.c_str(), attributes);
  ::SetLastError(again);
  throw_last(operation, path);
}

}  // namespace

void remove_file(const fs::path& path) {
  remove_even_read_only(path, "DeleteFileW", [](const wchar_t* name) { return ::DeleteFileW(name) != 0; });
}

void remove_empty_directory(const fs::path& path) {
  remove_even_read_only(path, "RemoveDirectoryW", [](const wchar_t* name) { return ::RemoveDirectoryW(name) != 0; });
}

// The bytes this user may still write (a disk quota included), not the volume's total free bytes.
std::uint64_t free_space(const fs::path& path) {
  ULARGE_INTEGER available;
  std::wstring directory = long_path(path);
  if (!directory.empty() && directory.back() != L'\\') directory += L'\\';
  if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) throw_last("GetDiskFreeSpaceExW", path);
  return available.QuadPart;
}

}  // namespace kivo::platform
