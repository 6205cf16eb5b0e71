// Faults armed in the platform's file layer for one scope, with the error codes they report.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::testing {

// What an injected fault reports: the Windows code and the errno of the same failure.
struct FaultCode {
  std::optional<std::uint32_t> winerror;
  std::optional<int> errnum;
};

namespace fault {
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr FaultCode kDiskFull{kErrorDiskFull, ENOSPC};
inline constexpr FaultCode kNoSpace{std::nullopt, ENOSPC};  // errno only: no Windows code
inline constexpr FaultCode kIoError{std::nullopt, EIO};
inline constexpr FaultCode kAccessDenied{kErrorAccessDenied, EACCES};
inline constexpr FaultCode kSharingViolation{kErrorSharingViolation, EACCES};
inline constexpr FaultCode kLockViolation{kErrorLockViolation, EACCES};
}  // namespace fault

// Faults armed through this object are disarmed when it goes away, whatever the test did.
class ArmedFaults {
 public:
  ArmedFaults() = default;
  ~ArmedFaults() { platform::disarm_faults(); }
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;

  // The `nth` call of `op` (counted from the first fault armed after the last disarm) fails
  // with `code`; with `name_prefix`, only calls on files whose name begins with it count.
  ArmedFaults& arm(platform::FsOp op, int nth, FaultCode code, std::string name_prefix = {}) {
    platform::arm_fault({op, nth, code.winerror, code.errnum, std::move(name_prefix)});
    return *this;
  }
  void disarm() { platform::disarm_faults(); }
};

}  // namespace kivo::testing
