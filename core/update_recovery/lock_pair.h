// Both locks of an installation for the span of one scope: the install lock file first, then
// the update mutex; given back in the reverse order whatever the scope does. Recovery runs under
// it whole. The install driver takes the same two locks itself, because it gives the mutex back
// before the lock file.
#pragma once

#include <filesystem>
#include <utility>

#include "core/update_processes/locks.h"

namespace kivo::update_recovery::detail {

class LockPair {
 public:
  // Takes the install lock file of `target` (its name from the path text exactly as passed),
  // then the update mutex. Raises what either raises; a busy mutex leaves the lock file given
  // back before the error leaves the constructor.
  explicit LockPair(const std::filesystem::path& target);
  LockPair(const LockPair&) = delete;
  LockPair& operator=(const LockPair&) = delete;
  // Gives the mutex back, then the lock file.
  ~LockPair();

 private:
  // Declared in the order of taking: members are destroyed in the reverse order, and a failure
  // of the second releases the first.
  update_processes::InstallLock file_;
  update_processes::UpdateGuard guard_;
};

// Runs `block` while both locks of `target` are held and returns its result; an error of the
// block propagates after both are given back.
template <typename Block>
decltype(auto) lock(const std::filesystem::path& target, Block&& block) {
  LockPair held(target);
  return std::forward<Block>(block)();
}

}  // namespace kivo::update_recovery::detail
