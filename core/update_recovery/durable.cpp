#include "core/update_recovery/durable.h"

#include <algorithm>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
using update_install::plain_path;

namespace {

constexpr const char* kUnknownKind = "更新路径含未知文件类型，未修改任何文件";

// No path is kept per entry: for a tree of 40,000 files, ready-made paths took more memory than
// everything else of an update. The path of a file is made again from `relative` when it is hashed.
struct Entry {
  std::string relative;  // names from the root, joined by "/"
  bool directory;
};

// Walks the tree without following links. The root itself passed plain_path(), and each
// descendant is examined here without following a link, which is what plain_path() would find
// for it: all its ancestors below the root are descendants examined earlier.
void collect(const fs::path& directory, const std::string& prefix, std::vector<Entry>& out) {
  for (const pf::DirectoryEntry& entry : pf::list_directory_entries(directory)) {
    const pf::EntryKind kind = update_install::detail::entry_kind(directory, entry);
    if (kind == pf::EntryKind::kUnknown)
      throw OsError("entry vanished while listing: " + pf::path_text(directory / pf::path_from_text(entry.name)),
                    std::nullopt, 2);
    if (kind == pf::EntryKind::kRedirect) throw ValidationError("更新目录不能是链接或重定向目录");
    std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (kind == pf::EntryKind::kDirectory) {
      out.push_back({relative, true});
      collect(directory / pf::path_from_text(entry.name), relative, out);
    } else if (kind == pf::EntryKind::kRegular) {
      out.push_back({std::move(relative), false});
    } else {
      throw ValidationError(kUnknownKind);
    }
  }
}

bool code_point_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The digests of the files among `entries`, in entry order, computed in parallel with the first
// failure in entry order raised.
std::vector<update_install::FileDigest> file_digests(const fs::path& root, const std::vector<Entry>& entries) {
  std::vector<std::uint32_t> files;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].directory) files.push_back(static_cast<std::uint32_t>(i));
  std::vector<update_install::FileDigest> found = update_install::sha256_each(files.size(), [&](std::size_t k) {
    fs::path path = root;
    std::string_view rest = entries[files[k]].relative;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
      path /= pf::path_from_text(std::string(rest.substr(0, slash)));
    return path /= pf::path_from_text(std::string(rest));
  });
  for (std::size_t k = 0; k < files.size(); ++k)
    if (found[k].error) std::rethrow_exception(found[k].error);
  return found;
}

std::string hex_of(pf::Sha256& hash) {
  auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace

bool is_final(std::string_view state) { return FINAL.find(state) != FINAL.end(); }

std::string detail::canonical(const Json& value) { return canonical_json(value); }

void durable_write(const fs::path& path, const Json& value) {
  fs::path target = plain_path(path);
  std::string bytes = detail::canonical(value);
  fs::path temp = target.parent_path() / pf::path_from_text(pf::path_text(target.filename()) + "." + uuid4_hex() + ".tmp");
  {
    pf::File file = pf::File::open(temp, pf::File::Mode::kCreateExclusive);
    file.write_all(bytes.data(), bytes.size());
    file.sync();
    file.close();
  }
  update_install::replace_past_readers(temp, target, true);
}

std::optional<std::string> tree_hash(const fs::path& path) {
  fs::path root = plain_path(path);
  pf::FileStatus status = pf::status_nofollow(root);
  if (!status.exists) return std::nullopt;
  if (status.is_regular) {
    std::string text = "file:" + update_install::sha256(root);
    pf::Sha256 hash;
    hash.update(text.data(), text.size());
    return hex_of(hash);
  }
  if (!status.is_directory) throw ValidationError(kUnknownKind);

  std::vector<Entry> entries;
  collect(root, "", entries);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return code_point_less(a.relative, b.relative); });

  pf::Sha256 hash;
  static constexpr char kStart[] = "directory";
  hash.update(kStart, sizeof kStart);  // the nine letters and the terminating zero byte
  const std::vector<update_install::FileDigest> digests = file_digests(root, entries);
  const char zero = 0;
  for (std::size_t i = 0, file = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    Json item = entry.directory ? Json::array({"directory", entry.relative})
                                : Json::array({"file", entry.relative, digests[file++].hex()});
    std::string bytes = detail::canonical(item);
    hash.update(bytes.data(), bytes.size());
    hash.update(&zero, 1);
  }
  return hex_of(hash);
}

}  // namespace kivo::update_recovery
