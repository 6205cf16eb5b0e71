/*
 * Reads and sets the link properties that the tests check. On Windows each call loads the link
 * through the shell's COM link object and converts between UTF-8 and wide strings; elsewhere the
 * link is a JSON record and the properties are its members. `set_kept_properties` changes only the
 * four kept properties and saves the link, while `link_properties` reads all six.
 */
#include "tests/setup_install/link_properties.h"

#include <stdexcept>

#include "common/text.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <objbase.h>
#include <shobjidl.h>
#include <shlguid.h>
#else
#include "common/json.h"
#endif

namespace kivo::testing {

#ifdef _WIN32
namespace {

// Converts through UTF-16 and copies element by element, which matches `wchar_t` being UTF-16 on
// Windows.
std::wstring wide(const std::string& text) {
  std::u16string w = utf8_to_utf16(text);
  return std::wstring(w.begin(), w.end());
}

std::string narrow(const wchar_t* text) {
  std::wstring w(text);
  return utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

// Any failed HRESULT becomes an exception naming the call, so a test fails at the step that went
// wrong.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string(what) + " failed");
}

// The link object loaded from `link`, used by `action` on a thread with COM.
template <typename Action>
void with_link(const std::filesystem::path& link, Action action) {
  // COM is uninitialized only when this call succeeded, so a thread already set up in another
  // apartment mode is left as it was.
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* shell_link = nullptr;
  IPersistFile* file = nullptr;
  try {
    check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&shell_link)),
          "CoCreateInstance");
    check(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), "QueryInterface");
    check(file->Load(link.c_str(), STGM_READ), "Load");
    action(shell_link, file);
  } catch (...) {
    if (file) file->Release();
    if (shell_link) shell_link->Release();
    if (SUCCEEDED(init)) ::CoUninitialize();
    throw;
  }
  file->Release();
  shell_link->Release();
  if (SUCCEEDED(init)) ::CoUninitialize();
}

}  // namespace

void set_kept_properties(const std::filesystem::path& link, const LinkProperties& p) {
  with_link(link, [&](IShellLinkW* shell_link, IPersistFile* file) {
    check(shell_link->SetArguments(wide(p.arguments).c_str()), "SetArguments");
    check(shell_link->SetDescription(wide(p.description).c_str()), "SetDescription");
    check(shell_link->SetHotkey(static_cast<WORD>(p.hot_key)), "SetHotkey");
    check(shell_link->SetShowCmd(p.window_style), "SetShowCmd");
    // Saves back to the same file.
    check(file->Save(link.c_str(), TRUE), "Save");
  });
}

LinkProperties link_properties(const std::filesystem::path& link) {
  LinkProperties p;
  with_link(link, [&](IShellLinkW* shell_link, IPersistFile*) {
    wchar_t buffer[1024];
    check(shell_link->GetArguments(buffer, 1024), "GetArguments");
    p.arguments = narrow(buffer);
    check(shell_link->GetDescription(buffer, 1024), "GetDescription");
    p.description = narrow(buffer);
    WORD hot_key = 0;
    check(shell_link->GetHotkey(&hot_key), "GetHotkey");
    p.hot_key = hot_key;
    check(shell_link->GetShowCmd(&p.window_style), "GetShowCmd");
    check(shell_link->GetWorkingDirectory(buffer, 1024), "GetWorkingDirectory");
    p.working_directory = narrow(buffer);
    int index = 0;
    check(shell_link->GetIconLocation(buffer, 1024, &index), "GetIconLocation");
    // Joins the icon path and index as "path,index", e.g. "C:\\a.exe" and 0 give "C:\\a.exe,0".
    p.icon = narrow(buffer) + "," + std::to_string(index);
  });
  return p;
}

#else

// The other members of the record stay as they are, and the record is written back as one line.
void set_kept_properties(const std::filesystem::path& link, const LinkProperties& p) {
  Json record = parse_json(read_file(link));
  record["arguments"] = p.arguments;
  record["description"] = p.description;
  record["hot_key"] = p.hot_key;
  record["window_style"] = p.window_style;
  write_file(link, dump_line(record) + "\n");
}

LinkProperties link_properties(const std::filesystem::path& link) {
  Json record = parse_json(read_file(link));
  LinkProperties p;
  // A member missing from the record reads as an empty string or zero.
  p.arguments = record.value("arguments", "");
  p.description = record.value("description", "");
  p.hot_key = record.value("hot_key", 0);
  p.window_style = record.value("window_style", 0);
  p.working_directory = record.value("working_directory", "");
  p.icon = record.value("icon", "");
  return p;
}

#endif

}  // namespace kivo::testing
