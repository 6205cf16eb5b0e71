// Power-loss simulation over a recorded log of disk changes.
//
// Model. The disk starts as the initial tree, all of it durable. The log's changes are replayed
// in order. At a crash after change N:
//  - a file's data written after its last flush may be lost as a whole: the file then holds the
//    data of its last flush, or nothing if it was never flushed;
//  - a directory entry operation (create, rename, replace, remove, mkdir, rmdir) made after the
//    last sync of that directory may be lost; what survives of one directory is a prefix of its
//    own operations, directories independently, and a rename between two directories survives
//    in both or in neither. Syncing a directory makes its operations durable, and with them the
//    earlier operations of any other directory that a rename links them to.
// Limits. It proves nothing about torn writes within one write call (a write is all or nothing),
// reordering of data writes within one file, metadata other than names and contents (times,
// attributes), file systems that lose a synced directory's entries, or code that changes the disk
// without going through the platform layer (those changes are invisible to the log). Only paths
// below the simulation root are modelled; changes elsewhere (lock and mutex files) are ignored.
// The scenarios (scenarios.h) run the real install driver, discovery and recovery in-process; the
// probe, the new program and the process listing are stand-ins, and preparation is written with
// the primitives extraction uses rather than from a real archive.
// Enumeration covers every state when there are few; otherwise a seeded sample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kivo::power_loss {

namespace fs = std::filesystem;

// The disk as the simulator sees it at one point of the log.
class DiskModel {
 public:
  // Reads the tree below `root` as the durable initial state.
  explicit DiskModel(const fs::path& root);

  // Replays one recorded change; changes outside the root are ignored.
  void apply(const platform::FsChange& change);

  // One disk state a power loss may leave: how many of each directory's unsynced operations
  // survive, and for each file with unflushed data whether that data survives.
  struct Choice {
    std::vector<int> kept;          // per entry of dirs(), 0..pending count
    std::vector<bool> fresh_data;   // per entry of files()
    bool operator<(const Choice& other) const {
      return kept != other.kept ? kept < other.kept : fresh_data < other.fresh_data;
    }
  };

  // The directories with unsynced operations and the files with unflushed data, in a stable order.
  std::vector<int> dirs() const;
  std::vector<int> files() const;
  // Number of combinations before the rename constraint (saturating).
  std::uint64_t combinations() const;
  // Every consistent state when there are at most `limit` combinations, otherwise `samples`
  // distinct consistent states drawn with `random` (the state with nothing lost first).
  std::vector<Choice> states(std::uint64_t limit, int samples, std::mt19937_64& random) const;

  // The state that loses every unsynced directory operation on one of `entries` (and what
  // follows it in its directory) and the unflushed data of the files named in `data`, as far as
  // the model allows. A name ending in "*" matches every name it begins.
  Choice losing(const std::vector<std::string>& entries, const std::vector<std::string>& data) const;

  // Writes the state `choice` below the root, after removing everything there.
  void materialise(const Choice& choice) const;

  // What the state loses, for people: "dir: -op, -op; data of file".
  std::string describe(const Choice& choice) const;

  // The complete content of a file in the volatile view (what the process saw), or nullptr.
  const std::string* volatile_file(const fs::path& path) const;

 private:
  struct Inode {
    bool directory = false;
    std::string data;     // as the process last wrote it
    std::string durable;  // as of its last flush
    std::map<std::string, int> base;     // durable entries (directories)
    std::map<std::string, int> current;  // entries as the process sees them
    std::vector<int> pending;            // unsynced operations, oldest first
  };
  struct Op {
    int dir;
    std::string erase;     // name removed, or ""
    std::string set;       // name added or replaced, or ""
    int inode = -1;        // what `set` names
    int partner = -1;      // the other half of a rename between directories
    bool durable = false;
  };

  std::string path_of(int inode) const;
  int lookup(const fs::path& path) const;  // inode in the volatile view, or -1
  bool split(const fs::path& path, int& dir, std::string& name) const;
  int add_op(Op op);
  void harden(int op);
  void consistent(std::vector<int>& kept, const std::vector<int>& dirs) const;
  void write_tree(int inode, const fs::path& path, const std::map<int, int>& kept,
                  const std::map<int, bool>& fresh, std::vector<bool>& seen) const;

  fs::path root_;
  std::vector<Inode> inodes_;  // 0 is the root
  std::vector<Op> ops_;
  std::map<std::intptr_t, int> handles_;
};

// A log of changes, taken while the recorder is set.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  void stop();
  std::vector<platform::FsChange> log;
};

// The bytes of a file as they are on disk now ("" when it cannot be read).
std::string read_all(const fs::path& path);

}  // namespace kivo::power_loss
