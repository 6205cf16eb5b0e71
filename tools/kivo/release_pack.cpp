/*
 * Packs a program folder into a zip archive. It first checks the version and the folder's
 * top-level names, then writes a stored root directory entry named for the version. Packer walks
 * the folder in sorted order, writing one entry per directory and per file, and the extra files
 * are added last before finish. Links and special files anywhere in the tree abort with
 * ValidationError. The archive is measured and hashed for the descriptor only after the
 * ZipWriter's scope has ended.
 */
#include "tools/kivo/release_pack.h"

#include <algorithm>
#include <regex>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_install/release.h"
#include "platform/fs.h"
#include "tools/kivo/zip_writer.h"

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;

bool valid_version(const std::string& v) {
  // regex_match needs the whole string to fit: "1.20.300" passes, while "1.2", "1.2.3-beta" and
  // "1000.0.0" fail.
  static const std::regex kVersion("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
  return std::regex_match(v, kVersion);
}

// On Windows the fallback bits are used as given; elsewhere the file's own bits are read and
// masked with 0777, so setuid, setgid and sticky bits never reach the archive.
std::uint32_t permissions_of(const fs::path& path, std::uint32_t fallback) {
#ifdef _WIN32
  (void)path;
  return fallback;
#else
  (void)fallback;
  return static_cast<std::uint32_t>(fs::status(path).permissions() & fs::perms::mask) & 0777;
#endif
}

class Packer {
 public:
  Packer(ZipWriter& zip, std::string root) : zip_(zip), root_(std::move(root)) {}

  void directory(const std::string& relative, const fs::path& path) {
    ZipWriteEntry entry;
    entry.name = root_ + "/" + relative + "/";
    // Directory entries are stored with method 0 and no data; the trailing slash in the name is
    // what marks them as directories in the zip.
    entry.method = 0;
    entry.external_attributes = unix_directory_attributes(permissions_of(path, 0755));
    zip_.add(entry, std::string_view());
  }

  void file(const std::string& relative, const fs::path& path) {
    ZipWriteEntry entry;
    entry.name = root_ + "/" + relative;
    // Without Unix bits of its own (Windows), a program is marked runnable by its name.
    bool program = relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".exe") == 0;
    entry.external_attributes = unix_file_attributes(permissions_of(path, program ? 0755 : 0644));
    pf::File in = pf::File::open(path, pf::File::Mode::kRead);
    // The contents are handed over as a read callback on the open file instead of as loaded bytes;
    // `in` stays open until add returns.
    zip_.add(entry, [&](char* buffer, std::size_t size) { return in.read(buffer, size); });
  }

  // Every item below `path`, directories before their contents, names in code-point order so
  // that the same folder always gives the same archive.
  void tree(const std::string& relative, const fs::path& path) {
    // std::sort on std::string compares bytes, which for UTF-8 names is the same as code-point
    // order.
    std::vector<std::string> names = pf::list_directory(path);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      fs::path item = path / pf::path_from_text(name);
      pf::FileStatus status = pf::status_nofollow(item);
      std::string child = relative + "/" + name;
      if (upd::detail::is_redirect(status)) throw ValidationError("the program folder holds a link: " + child);
      if (status.is_directory) {
        directory(child, item);
        // The directory's own entry is written before recursing into it, which gives the
        // directories-before-contents order.
        tree(child, item);
      } else if (status.is_regular) {
        file(child, item);
      } else {
        throw ValidationError("the program folder holds something other than files and folders: " + child);
      }
    }
  }

 private:
  ZipWriter& zip_;
  std::string root_;
};

}  // namespace

Json pack_release_folder(const fs::path& folder, const std::string& version, const fs::path& out_path,
                         const std::vector<std::pair<std::string, std::string>>& extra_files) {
  const fs::path dir = upd::plain_path(folder);
  const fs::path out = pf::absolute_path(out_path);
  if (!valid_version(version)) throw ValidationError("VERSION must be three numbers of one to three digits: " + version);
  if (!pf::status_nofollow(dir).is_directory) throw ValidationError("not a folder: " + pf::path_text(dir));

  // The program may carry its fixed installed name; inside a release it carries its version.
  const std::string executable = upd::release_executable_name(version);
  std::vector<std::string> names = pf::list_directory(dir);
  std::sort(names.begin(), names.end());
  bool has_fixed = std::count(names.begin(), names.end(), "栗栗助手.exe") > 0;
  bool has_versioned = std::count(names.begin(), names.end(), executable) > 0;
  if (has_fixed && has_versioned) throw ValidationError("the program folder holds both 栗栗助手.exe and " + executable);
  for (const auto& name : names) {
    // Every top-level name must be "_internal", the program under either name, or one of
    // upd::DOCUMENTS; any other name aborts before the output file is opened at 239.
    bool allowed = name == "_internal" || name == executable || name == "栗栗助手.exe";
    for (auto doc : upd::DOCUMENTS) allowed = allowed || name == doc;
    if (!allowed) throw ValidationError("a release may not carry \"" + name + "\" beside the program");
  }

  const std::string root = upd::release_root_name(version);
  {
    ZipWriter zip(out);
    Packer packer(zip, root);
    ZipWriteEntry top;
    top.name = root + "/";
    top.method = 0;
    top.external_attributes = unix_directory_attributes(0755);
    zip.add(top, std::string_view());
    for (const auto& name : names) {
      fs::path item = dir / pf::path_from_text(name);
      pf::FileStatus status = pf::status_nofollow(item);
      // Inside the archive the fixed name is replaced by the versioned one, so both folder layouts
      // give the same entry name.
      std::string relative = name == "栗栗助手.exe" ? executable : name;
      if (upd::detail::is_redirect(status)) throw ValidationError("the program folder holds a link: " + name);
      if (status.is_directory) {
        packer.directory(relative, item);
        packer.tree(relative, item);
      } else if (status.is_regular) {
        packer.file(relative, item);
      } else {
        throw ValidationError("the program folder holds something other than files and folders: " + name);
      }
    }
    // Extra files are written after all folder contents, with fixed 0644 file attributes and no
    // method set here.
    for (const auto& [name, bytes] : extra_files) {
      ZipWriteEntry entry;
      entry.name = root + "/" + name;
      entry.external_attributes = unix_file_attributes(0644);
      zip.add(entry, bytes);
    }
    zip.finish();
  }

  Json descriptor;
  descriptor["version"] = version;
  descriptor["size"] = pf::status_nofollow(out).size;
  descriptor["sha256"] = upd::sha256(out);
  descriptor["filename"] = pf::path_text(out.filename());
  return descriptor;
}

}  // namespace kivo::tools
