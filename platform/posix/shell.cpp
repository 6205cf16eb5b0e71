#include "platform/shell.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kivo::platform {

namespace {

// A link stand-in stays small; anything larger is not one of ours.
constexpr std::size_t kMaxLinkBytes = 64 * 1024;

std::filesystem::path home_directory() {
  auto home = get_environment("HOME");
  if (!home || home->empty() || (*home)[0] != '/')
    throw OsError("the home folder is not known: HOME is not an absolute path", std::nullopt, ENOENT);
  return path_from_text(*home);
}

// The link file's bytes, read without following a link at its name and only from a regular file:
// a link planted in a slot, a folder or a FIFO there is not a link of ours.
std::string read_all(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_bounded(path, kMaxLinkBytes);
  if (!bytes) throw OsError("the link " + path_text(path) + " is too large", std::nullopt, EINVAL);
  return std::move(*bytes);
}

Json load_link(const std::filesystem::path& link) {
  Json record;
  try {
    record = parse_json(read_all(link));
  } catch (const ValidationError& error) {
    throw OsError("the link " + path_text(link) + " cannot be loaded: " + error.what(), std::nullopt, EINVAL);
  }
  if (!record.is_object() || !record.contains("target") || !record["target"].is_string())
    throw OsError("the link " + path_text(link) + " cannot be loaded: not a link", std::nullopt, EINVAL);
  return record;
}

}  // namespace

std::filesystem::path shell_folder(ShellFolder folder) {
  if (folder == ShellFolder::kDesktop) return home_directory() / "Desktop";
  auto data = get_environment("XDG_DATA_HOME");
  std::filesystem::path base =
      data && !data->empty() && (*data)[0] == '/' ? path_from_text(*data) : home_directory() / ".local" / "share";
  return base / "applications";
}

std::string read_link_target(const std::filesystem::path& link) {
  return load_link(link)["target"].get<std::string>();
}

void write_link(const std::filesystem::path& link, const std::string& target, const std::string& working_directory,
                const std::string& icon_path, int icon_index) {
  Json record = Json::object();
  if (status_nofollow(link).exists) record = load_link(link);
  record["target"] = target;
  record["working_directory"] = working_directory;
  record["icon"] = icon_path + "," + std::to_string(icon_index);
  // Saved through a temporary name and a rename, as a shell link save replaces the whole file.
  // The temporary name is fixed, so whatever stands there (a leftover of a failed save, or a
  // planted link) is removed as itself and the file is created new: opening it for truncation
  // would follow a link and overwrite its target, and the rename would then put the link into
  // the slot.
  std::filesystem::path temp = link;
  temp += ".kivo-tmp";
  FileStatus left = status_nofollow(temp);
  if (left.exists) {
    if (left.is_directory) remove_empty_directory(temp);
    else remove_file(temp);
  }
  const std::string bytes = dump_line(record) + "\n";
  try {
    File file = File::open(temp, File::Mode::kCreateExclusive);
    file.write_all(bytes.data(), bytes.size());
    file.sync();
    file.close();
    replace_file(temp, link, false);
  } catch (const OsError&) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace kivo::platform
