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

struct Entry {
  std::string relative;  // names from the root, joined by "/"
  fs::path path;
  bool directory;
};

// Walks the tree without following links. The root itself passed plain_path(), and each
// descendant is examined here without following a link, which is what plain_path() would find
// for it: all its ancestors below the root are descendants examined earlier.
void collect(const fs::path& directory, const std::string& prefix, std::vector<Entry>& out) {
  for (const std::string& name : pf::list_directory(directory)) {
    fs::path child = directory / pf::path_from_text(name);
    pf::FileStatus status = pf::status_nofollow(child);
    if (!status.exists) throw OsError("entry vanished while listing: " + pf::path_text(child), std::nullopt, 2);
    if (status.is_link || status.is_reparse) throw ValidationError("更新目录不能是链接或重定向目录");
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (status.is_directory) {
      out.push_back({relative, child, true});
      collect(child, relative, out);
    } else if (status.is_regular) {
      out.push_back({relative, child, false});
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

// The digests of the files among `entries` (empty for directories), computed in parallel with
// the first failure in entry order raised.
std::vector<std::string> file_digests(const std::vector<Entry>& entries) {
  std::vector<fs::path> files;
  for (const auto& entry : entries)
    if (!entry.directory) files.push_back(entry.path);
  std::vector<std::string> found = update_install::sha256_files(files);
  std::vector<std::string> digests(entries.size());
  for (std::size_t i = 0, k = 0; i < entries.size(); ++i)
    if (!entries[i].directory) digests[i] = std::move(found[k++]);
  return digests;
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
  pf::replace_durably(temp, target);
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
  const std::vector<std::string> digests = file_digests(entries);
  const char zero = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    Json item = entry.directory ? Json::array({"directory", entry.relative})
                                : Json::array({"file", entry.relative, digests[i]});
    std::string bytes = detail::canonical(item);
    hash.update(bytes.data(), bytes.size());
    hash.update(&zero, 1);
  }
  return hex_of(hash);
}

}  // namespace kivo::update_recovery
