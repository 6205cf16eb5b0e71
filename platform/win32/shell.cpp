#include "platform/shell.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <knownfolders.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/win_error.h"

namespace kivo::platform {

namespace {

using win32::narrow;
using win32::wide;

// An HRESULT as OsError: a Windows code when it wraps one, otherwise the HRESULT in the text.
[[noreturn]] void throw_hresult(const std::string& operation, const std::filesystem::path& path, HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) win32::throw_code(operation, path, static_cast<DWORD>(HRESULT_CODE(hr)));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string where = path.empty() ? std::string() : " for " + path_text(path);
  throw OsError(operation + " failed" + where + ": HRESULT " + code, std::nullopt, EIO);
}

// COM on this thread for the lifetime of the object. A thread that already runs COM in another
// apartment model keeps it; shell links work in both.
class ComScope {
 public:
  ComScope() {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (hr == RPC_E_CHANGED_MODE) return;
    if (FAILED(hr)) throw_hresult("CoInitializeEx", {}, hr);
    owned_ = true;
  }
  ~ComScope() {
    if (owned_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool owned_ = false;
};

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// A shell link object and its file interface; `link` is loaded when it exists on disk.
struct LinkObject {
  ComPtr<IShellLinkW> shell_link;
  ComPtr<IPersistFile> file;

  LinkObject(const std::filesystem::path& link, bool load) {
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(shell_link.out()));
    if (FAILED(hr)) throw_hresult("CoCreateInstance(ShellLink)", link, hr);
    hr = shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()));
    if (FAILED(hr)) throw_hresult("QueryInterface(IPersistFile)", link, hr);
    if (load) {
      hr = file->Load(link.c_str(), STGM_READ | STGM_SHARE_DENY_NONE);
      if (FAILED(hr)) throw_hresult("IPersistFile::Load", link, hr);
    }
  }
};

// Whether a link file stands at `link`. Only a plain file can be one of ours: the shell object
// would load a symbolic link's or another reparse point's target and save over it, outside the
// slot, and a folder is no link at all.
bool link_file_exists(const std::filesystem::path& link) {
  FileStatus status = status_nofollow(link);
  if (!status.exists) return false;
  if (status.is_reparse || !status.is_regular)
    throw OsError("the link " + path_text(link) + " is not a plain file", std::nullopt, EINVAL);
  return true;
}

}  // namespace

std::filesystem::path shell_folder(ShellFolder folder) {
  const KNOWNFOLDERID& id = folder == ShellFolder::kDesktop ? FOLDERID_Desktop : FOLDERID_Programs;
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  if (FAILED(hr)) {
    ::CoTaskMemFree(raw);
    throw_hresult(folder == ShellFolder::kDesktop ? "SHGetKnownFolderPath(Desktop)" : "SHGetKnownFolderPath(Programs)",
                  {}, hr);
  }
  std::filesystem::path path(raw);
  ::CoTaskMemFree(raw);
  return path;
}

std::string read_link_target(const std::filesystem::path& link) {
  ComScope com;
  if (!link_file_exists(link)) win32::throw_code("IPersistFile::Load", link, ERROR_FILE_NOT_FOUND);
  LinkObject object(link, true);
  // Link targets are not held to MAX_PATH; the largest path Windows can name fits.
  std::wstring buffer(32768, L'\0');
  // The item list holds the target's names in full Unicode; the link's path text may be kept
  // only in the ANSI code page (Wine does so), which would turn Chinese names into '?'. A link
  // to something outside the file system has no path from its item list and falls back to the
  // path text, which is then empty.
  PIDLIST_ABSOLUTE items = nullptr;
  if (SUCCEEDED(object.shell_link->GetIDList(&items)) && items) {
    BOOL ok = ::SHGetPathFromIDListEx(items, buffer.data(), static_cast<DWORD>(buffer.size()), GPFIDL_DEFAULT);
    ::CoTaskMemFree(items);
    if (ok) {
      buffer.resize(wcslen(buffer.c_str()));
      return narrow(buffer);
    }
  }
  HRESULT hr = object.shell_link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH);
  if (FAILED(hr)) throw_hresult("IShellLinkW::GetPath", link, hr);
  if (hr == S_FALSE) return {};  // no file-system target
  buffer.resize(wcslen(buffer.c_str()));
  return narrow(buffer);
}

void write_link(const std::filesystem::path& link, const std::string& target, const std::string& working_directory,
                const std::string& icon_path, int icon_index) {
  ComScope com;
  LinkObject object(link, link_file_exists(link));
  HRESULT hr = object.shell_link->SetPath(wide(target).c_str());
  if (FAILED(hr)) throw_hresult("IShellLinkW::SetPath", link, hr);
  hr = object.shell_link->SetWorkingDirectory(wide(working_directory).c_str());
  if (FAILED(hr)) throw_hresult("IShellLinkW::SetWorkingDirectory", link, hr);
  hr = object.shell_link->SetIconLocation(wide(icon_path).c_str(), icon_index);
  if (FAILED(hr)) throw_hresult("IShellLinkW::SetIconLocation", link, hr);
  // Looked at again right before the save: something put into the slot since the load is not
  // saved over.
  link_file_exists(link);
  hr = object.file->Save(link.c_str(), TRUE);
  if (FAILED(hr)) throw_hresult("IPersistFile::Save", link, hr);
}

}  // namespace kivo::platform
