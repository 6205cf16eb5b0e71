#include "platform/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/posix/posix_error.h"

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

std::string read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) posix::throw_errno("open", path);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      posix::throw_errno("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxLinkBytes) {
      ::close(fd);
      throw OsError("the link " + path_text(path) + " is too large", std::nullopt, EINVAL);
    }
  }
  ::close(fd);
  return bytes;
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
  std::filesystem::path temp = link;
  temp += ".kivo-tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) posix::throw_errno("open", temp);
  std::string bytes = dump_line(record) + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      posix::throw_errno("write", temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) posix::throw_errno("close", temp);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    posix::throw_errno("rename", link, err);
  }
}

}  // namespace kivo::platform
