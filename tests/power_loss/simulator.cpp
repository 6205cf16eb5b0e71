/*
 * Models a file system that can lose power, in memory. Directories are name maps, files hold
 * volatile and durable contents, and each directory keeps an ordered queue of pending entry
 * operations that a directory sync makes durable. apply() turns each recorded change into data
 * appends, content flushes or pending operations. states() and losing() choose which prefix of
 * each queue, and which files' unflushed data, survive; materialise() writes that choice to the
 * real root. Cross-directory renames are split into two linked operations kept together, and
 * Recording collects the log through the platform recorder.
 */
#include "tests/power_loss/simulator.h"

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace kivo::power_loss {

namespace pf = kivo::platform;
using Kind = pf::FsChange::Kind;

// Inode 0 is the root. Every entry found on disk goes into both the base and the current maps, and
// each file's data equals its durable copy, so a fresh model has nothing to lose.
DiskModel::DiskModel(const fs::path& root) : root_(pf::absolute_path(root)) {
  inodes_.push_back(Inode{true, {}, {}, {}, {}, {}});
  // Reads the tree depth first; every entry of the initial tree is durable.
  std::vector<std::pair<fs::path, int>> todo = {{root_, 0}};
  while (!todo.empty()) {
    auto [directory, index] = todo.back();
    todo.pop_back();
    for (const auto& entry : fs::directory_iterator(directory)) {
      Inode node;
      // A symlink is never descended into; it becomes a file inode.
      node.directory = !entry.is_symlink() && entry.is_directory();
      if (!node.directory) node.data = node.durable = read_all(entry.path());
      const int child = static_cast<int>(inodes_.size());
      inodes_.push_back(std::move(node));
      const std::string name = entry.path().filename().string();
      // An entry's index in inodes_ is its inode number; popping from the back of the stack makes
      // the walk depth first.
      inodes_[index].base[name] = inodes_[index].current[name] = child;
      if (inodes_[child].directory) todo.emplace_back(entry.path(), child);
    }
  }
}

// Resolves through current names, the tree as the running program sees it. The root's relative
// path is ".", which resolves to 0; a path leaving the root yields ".." and -1, as does an empty
// relative path or a missing name.
int DiskModel::lookup(const fs::path& path) const {
  const fs::path relative = pf::absolute_path(path).lexically_relative(root_);
  if (relative.empty()) return -1;
  int node = 0;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name == ".") continue;
    if (name == ".." || !inodes_[node].directory) return -1;
    auto it = inodes_[node].current.find(name);
    if (it == inodes_[node].current.end()) return -1;
    node = it->second;
  }
  return node;
}

// Returns false when the parent is not a known directory, which apply treats as a change outside
// the model.
bool DiskModel::split(const fs::path& path, int& dir, std::string& name) const {
  const fs::path absolute = pf::absolute_path(path);
  dir = lookup(absolute.parent_path());
  name = absolute.filename().string();
  return dir >= 0 && inodes_[dir].directory;
}

// Updates the current view at once and queues the op on its directory; base changes only when
// harden runs.
int DiskModel::add_op(Op op) {
  Inode& dir = inodes_[op.dir];
  if (!op.erase.empty()) dir.current.erase(op.erase);
  if (!op.set.empty()) dir.current[op.set] = op.inode;
  const int id = static_cast<int>(ops_.size());
  dir.pending.push_back(id);
  ops_.push_back(std::move(op));
  return id;
}

// Makes an operation durable together with what a journalled file system must keep with it:
// the earlier operations of its directory and the other half of a rename.
void DiskModel::harden(int id) {
  // The durable flag ends the mutual recursion between two rename halves, each of which hardens
  // the other.
  if (ops_[id].durable) return;
  ops_[id].durable = true;
  const int dir = ops_[id].dir;
  while (inodes_[dir].pending.front() != id) harden(inodes_[dir].pending.front());
  Inode& node = inodes_[dir];
  if (!ops_[id].erase.empty()) node.base.erase(ops_[id].erase);
  if (!ops_[id].set.empty()) node.base[ops_[id].set] = ops_[id].inode;
  node.pending.erase(node.pending.begin());
  if (ops_[id].partner >= 0) harden(ops_[id].partner);
}

void DiskModel::apply(const pf::FsChange& change) {
  int dir = -1;
  std::string name;
  switch (change.kind) {
    case Kind::kCreate: {
      // The handle is dropped first, so a create outside the root leaves no stale mapping. A file
      // already under the name is reused (emptied when truncating) and adds no entry op.
      handles_.erase(change.handle);
      if (!split(change.path, dir, name)) return;
      auto it = inodes_[dir].current.find(name);
      int node;
      if (it != inodes_[dir].current.end() && !inodes_[it->second].directory) {
        node = it->second;
        if (change.truncate) inodes_[node].data.clear();
      } else {
        node = static_cast<int>(inodes_.size());
        inodes_.push_back(Inode{});
        add_op(Op{dir, "", name, node});
      }
      handles_[change.handle] = node;
      return;
    }
    case Kind::kWrite:
    case Kind::kSync: {
      auto it = handles_.find(change.handle);
      // Writes and flushes use the inode opened under the handle, or the path when the handle is
      // unknown; unresolved paths and directories are ignored.
      const int node = it != handles_.end() ? it->second : lookup(change.path);
      if (node < 0 || inodes_[node].directory) return;
      if (change.kind == Kind::kWrite) inodes_[node].data += change.data;
      else inodes_[node].durable = inodes_[node].data;
      return;
    }
    case Kind::kRename:
    case Kind::kReplace: {
      int to = -1;
      std::string to_name;
      const bool from_inside = split(change.path, dir, name);
      const bool to_inside = split(change.destination, to, to_name);
      // Renames wholly outside the root are ignored; one crossing the boundary cannot be modelled
      // and throws.
      if (!from_inside || !to_inside) {
        if (from_inside || to_inside) throw std::logic_error("a rename across the simulation root");
        return;
      }
      auto it = inodes_[dir].current.find(name);
      if (it == inodes_[dir].current.end()) throw std::logic_error("rename of an unknown entry");
      const int node = it->second;
      // Within one directory a rename is a single op that erases one name and sets the other, so
      // it is never half kept.
      if (dir == to) {
        add_op(Op{dir, name, to_name, node});
      } else {
        // Across directories, the removal and the addition queue in their own directories and name
        // each other as partners.
        const int first = add_op(Op{dir, name, "", -1});
        const int second = add_op(Op{to, "", to_name, node});
        ops_[first].partner = second;
        ops_[second].partner = first;
      }
      return;
    }
    case Kind::kRemoveFile:
    case Kind::kRemoveDirectory:
      // Removing a file or a directory is the same queued erase; the inode stays in the table.
      if (split(change.path, dir, name)) add_op(Op{dir, name, "", -1});
      return;
    case Kind::kCreateDirectory: {
      if (!split(change.path, dir, name)) return;
      const int node = static_cast<int>(inodes_.size());
      Inode fresh;
      fresh.directory = true;
      inodes_.push_back(std::move(fresh));
      add_op(Op{dir, "", name, node});
      return;
    }
    case Kind::kSyncDirectory: {
      const int node = lookup(change.path);
      if (node < 0 || !inodes_[node].directory) return;
      // A copy, because harden erases from the live queue during the loop.
      const std::vector<int> pending = inodes_[node].pending;
      for (int id : pending) harden(id);
      return;
    }
  }
}

// Only directories with pending ops offer choices; this order indexes Choice::kept.
std::vector<int> DiskModel::dirs() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < inodes_.size(); ++i)
    if (inodes_[i].directory && !inodes_[i].pending.empty()) out.push_back(static_cast<int>(i));
  return out;
}

// Only files whose data differs from their durable copy; this order indexes Choice::fresh_data.
std::vector<int> DiskModel::files() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < inodes_.size(); ++i)
    if (!inodes_[i].directory && inodes_[i].data != inodes_[i].durable) out.push_back(static_cast<int>(i));
  return out;
}

// Takes the product of (pending + 1) per directory and 2 per file, saturating at 2^62. For
// example, two directories with 2 and 1 pending ops and one unflushed file give 3 * 2 * 2 = 12.
std::uint64_t DiskModel::combinations() const {
  constexpr std::uint64_t kMax = std::uint64_t(1) << 62;
  std::uint64_t total = 1;
  auto times = [&](std::uint64_t n) { total = total > kMax / n ? kMax : total * n; };
  for (int d : dirs()) times(inodes_[d].pending.size() + 1);
  for (std::size_t i = 0; i < files().size(); ++i) times(2);
  return total;
}

// Shortens the kept prefixes until every rename between two directories survives in both or in
// neither; prefixes only shrink, so this ends.
void DiskModel::consistent(std::vector<int>& kept, const std::vector<int>& dirs) const {
  // When one half lies inside its kept prefix and its partner lies outside, the prefix holding the
  // kept half is cut just before it, which drops that half and everything after it in its
  // directory.
  std::map<int, std::size_t> position;
  for (std::size_t p = 0; p < dirs.size(); ++p) position[dirs[p]] = p;
  auto index_in = [&](int dir, int id) {
    const auto& pending = inodes_[dir].pending;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (pending[i] == id) return static_cast<int>(i);
    throw std::logic_error("a rename half is missing");
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t p = 0; p < dirs.size(); ++p) {
      const auto& pending = inodes_[dirs[p]].pending;
      for (int i = 0; i < static_cast<int>(pending.size()); ++i) {
        const Op& op = ops_[pending[i]];
        if (op.partner < 0) continue;
        const std::size_t q = position.at(ops_[op.partner].dir);
        const int j = index_in(ops_[op.partner].dir, op.partner);
        const bool here = i < kept[p], there = j < kept[q];
        if (here == there) continue;
        if (here) kept[p] = i;
        else kept[q] = j;
        changed = true;
      }
    }
  }
}

// Enumerates every consistent combination when combinations() is at most `limit`; otherwise it
// samples.
std::vector<DiskModel::Choice> DiskModel::states(std::uint64_t limit, int samples, std::mt19937_64& random) const {
  const std::vector<int> ds = dirs();
  const std::vector<int> fs_ = files();
  std::vector<Choice> out;
  if (combinations() <= limit) {
    Choice c;
    c.kept.assign(ds.size(), 0);
    c.fresh_data.assign(fs_.size(), false);
    for (;;) {
      std::vector<int> repaired = c.kept;
      consistent(repaired, ds);
      // Combinations that consistent() would shorten are skipped. The repaired form is itself a
      // combination the enumeration visits, so each state appears exactly once.
      if (repaired == c.kept) out.push_back(c);
      // Next combination, mixed radix: files first, then directories.
      std::size_t i = 0;
      for (; i < fs_.size(); ++i) {
        c.fresh_data[i] = !c.fresh_data[i];
        if (c.fresh_data[i]) break;
      }
      if (i < fs_.size()) continue;
      std::size_t d = 0;
      for (; d < ds.size(); ++d) {
        if (++c.kept[d] <= static_cast<int>(inodes_[ds[d]].pending.size())) break;
        c.kept[d] = 0;
      }
      if (d == ds.size()) break;
    }
    return out;
  }
  std::set<Choice> seen;
  // Sampling always includes the state where nothing is lost, then adds distinct random states up
  // to `samples` in total, giving up after 8 * samples tries.
  Choice all;
  for (int d : ds) all.kept.push_back(static_cast<int>(inodes_[d].pending.size()));
  all.fresh_data.assign(fs_.size(), true);
  seen.insert(all);
  out.push_back(all);
  for (int tries = 0; static_cast<int>(out.size()) < samples && tries < samples * 8; ++tries) {
    Choice c;
    for (int d : ds)
      c.kept.push_back(static_cast<int>(random() % (inodes_[d].pending.size() + 1)));
    for (std::size_t i = 0; i < fs_.size(); ++i) c.fresh_data.push_back(random() & 1);
    // Random prefixes are repaired rather than rejected, so a repaired choice may repeat one
    // already seen; the set drops it.
    consistent(c.kept, ds);
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// A pattern ending in '*' matches names that start with the rest of it; any other pattern matches
// exactly. For example, "ab*" matches "abc".
bool name_matches(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern.back() == '*' ? name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0
                                                  : name == pattern)
      return true;
  }
  return false;
}

}  // namespace

// For each directory, keeps the pending ops before the first one whose erased or added name
// matches `entries`, losing it and every later one. Each unflushed file keeps its fresh data
// unless its last path component matches `data`.
DiskModel::Choice DiskModel::losing(const std::vector<std::string>& entries, const std::vector<std::string>& data) const {
  const std::vector<int> ds = dirs();
  Choice choice;
  for (int d : ds) {
    const auto& pending = inodes_[d].pending;
    int kept = static_cast<int>(pending.size());
    for (int i = 0; i < kept; ++i)
      if (name_matches(ops_[pending[i]].erase, entries) || name_matches(ops_[pending[i]].set, entries)) kept = i;
    choice.kept.push_back(kept);
  }
  for (int f : files()) {
    const std::string path = path_of(f);
    choice.fresh_data.push_back(!name_matches(path.substr(path.rfind('/') + 1), data));
  }
  // Cross-directory halves are then made to agree, which may lose more.
  consistent(choice.kept, ds);
  return choice;
}

void DiskModel::write_tree(int inode, const fs::path& path, const std::map<int, int>& kept,
                           const std::map<int, bool>& fresh, std::vector<bool>& seen) const {
  const Inode& node = inodes_[inode];
  // Starts from the durable names and replays the kept prefix of pending ops; a directory absent
  // from `kept` shows only its durable names.
  std::map<std::string, int> entries = node.base;
  auto k = kept.find(inode);
  const int count = k == kept.end() ? 0 : k->second;
  for (int i = 0; i < count; ++i) {
    const Op& op = ops_[node.pending[i]];
    if (!op.erase.empty()) entries.erase(op.erase);
    if (!op.set.empty()) entries[op.set] = op.inode;
  }
  for (const auto& [name, child] : entries) {
    // A lost half of nothing: renames keep both halves, so a tree appears in one place only.
    if (seen[child]) throw std::logic_error("an inode reachable twice: " + name);
    seen[child] = true;
    const fs::path target = path / name;
    if (inodes_[child].directory) {
      fs::create_directory(target);
      write_tree(child, target, kept, fresh, seen);
    } else {
      auto f = fresh.find(child);
      // A file gets its latest data only when marked fresh; otherwise, including files absent from
      // `fresh`, it gets its durable copy.
      const std::string& bytes = f != fresh.end() && f->second ? inodes_[child].data : inodes_[child].durable;
      std::ofstream out(target, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error("cannot write " + target.string());
    }
  }
}

void DiskModel::materialise(const Choice& choice) const {
  // Empties the root but keeps the directory itself, then rebuilds the whole tree from inode 0.
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  const std::vector<int> ds = dirs();
  const std::vector<int> fs_ = files();
  std::map<int, int> kept;
  std::map<int, bool> fresh;
  // Choice vectors are positional and matched to dirs() and files() as computed now, so a Choice
  // fits only the model state that produced it.
  for (std::size_t i = 0; i < ds.size(); ++i) kept[ds[i]] = choice.kept[i];
  for (std::size_t i = 0; i < fs_.size(); ++i) fresh[fs_[i]] = choice.fresh_data[i];
  std::vector<bool> seen(inodes_.size(), false);
  write_tree(0, root_, kept, fresh, seen);
}

// Returns the latest written contents under the current name, flushed or not, or null for a
// missing path or a directory. The pointer refers into the model.
const std::string* DiskModel::volatile_file(const fs::path& path) const {
  const int node = lookup(path);
  if (node < 0 || inodes_[node].directory) return nullptr;
  return &inodes_[node].data;
}

// Searches current names first, then durable names, so an inode reachable only in the durable tree
// still gets a path; "#n" when neither reaches it.
std::string DiskModel::path_of(int inode) const {
  if (inode == 0) return ".";
  for (std::map<std::string, int> Inode::*view : {&Inode::current, &Inode::base}) {
    std::vector<std::pair<int, std::string>> todo = {{0, ""}};
    while (!todo.empty()) {
      auto [dir, prefix] = todo.back();
      todo.pop_back();
      for (const auto& [name, child] : inodes_[dir].*view) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (child == inode) return path;
        if (inodes_[child].directory) todo.emplace_back(child, path);
      }
    }
  }
  return "#" + std::to_string(inode);
}

// Lists, per directory, the pending ops the choice drops, then each file whose fresh data is
// dropped. Losing everything in the disk-model test reads "d: -(add plain.tmp) -(del plain.tmp add
// plain.json)".
std::string DiskModel::describe(const Choice& choice) const {
  std::string text;
  const std::vector<int> ds = dirs();
  const std::vector<int> fs_ = files();
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const auto& pending = inodes_[ds[i]].pending;
    if (choice.kept[i] == static_cast<int>(pending.size())) continue;
    text += (text.empty() ? "" : "; ") + path_of(ds[i]) + ":";
    for (std::size_t k = static_cast<std::size_t>(choice.kept[i]); k < pending.size(); ++k) {
      const Op& op = ops_[pending[k]];
      text += " -(" + (op.erase.empty() ? "" : "del " + op.erase) + (op.erase.empty() || op.set.empty() ? "" : " ") +
              (op.set.empty() ? "" : "add " + op.set) + ")";
    }
  }
  for (std::size_t i = 0; i < fs_.size(); ++i)
    if (!choice.fresh_data[i]) text += (text.empty() ? "" : "; ") + std::string("data of ") + path_of(fs_[i]);
  return text.empty() ? "nothing" : text;
}

Recording::Recording() {
  // The recorder captures `this`, so it must be removed before the object goes away; the
  // destructor does that through stop().
  pf::set_fs_recorder([this](const pf::FsChange& change) { log.push_back(change); });
}

Recording::~Recording() { stop(); }

void Recording::stop() { pf::set_fs_recorder(nullptr); }

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kivo::power_loss
