/*
 * Takes the lock file, then the mutex, and gives them back in reverse order.
 */
#include "core/update_recovery/lock_pair.h"

namespace kivo::update_recovery::detail {

LockPair::LockPair(const std::filesystem::path& target) : file_(target), guard_(target) {}

LockPair::~LockPair() {
  guard_.release();
  file_.release();
}

}  // namespace kivo::update_recovery::detail
