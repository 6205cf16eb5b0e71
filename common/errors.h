// Error kinds shared by every module. Each kind has a stable name that records carry
// (`exception_type`, `blocker_check_error`, cleanup errors), given by error_kind().
#pragma once

#include <cstdint>
#include <type_traits>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kivo {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

// Bad input or a refused state; the message is meant for the user and is often fixed text.
class ValidationError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValidationError"; }
};

// A record member that is missing or of the wrong JSON type. Callers treat it like a
// validation error, which is why it derives from one.
class MalformedRecord : public ValidationError {
 public:
  using ValidationError::ValidationError;
  const char* kind() const noexcept override { return "MalformedRecord"; }
};

// A failure reported by the operating system. `winerror` is set only for a genuine Windows
// error code (GetLastError and friends); `errnum` is the C-runtime number, which on Windows is
// either mapped from the Windows code or, where a caller says so, the raw code itself unmarked.
// `operation` and `path` name what failed on what, as values, so that records and callers need
// not take the text apart; both are empty where no single file is concerned.
class OsError : public Error {
 public:
  OsError(const std::string& message, std::optional<std::uint32_t> winerror, std::optional<int> errnum,
          std::string operation = {}, std::filesystem::path path = {})
      : Error(message), winerror_(winerror), errnum_(errnum), operation_(std::move(operation)), path_(std::move(path)) {}
  const char* kind() const noexcept override { return "OSError"; }
  std::optional<std::uint32_t> winerror() const noexcept { return winerror_; }
  std::optional<int> errnum() const noexcept { return errnum_; }
  const std::string& operation() const noexcept { return operation_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // True iff the Windows code is one of `codes`.
  bool has_winerror(std::initializer_list<std::uint32_t> codes) const noexcept {
    if (!winerror_) return false;
    for (auto c : codes)
      if (*winerror_ == c) return true;
    return false;
  }
  // The same failure under a new message: codes, operation and path are kept.
  OsError reraised(const std::string& message) const {
    return OsError(message, winerror_, errnum_, operation_, path_);
  }

 private:
  std::optional<std::uint32_t> winerror_;
  std::optional<int> errnum_;
  std::string operation_;
  std::filesystem::path path_;
};

class TimeoutError : public OsError {
 public:
  explicit TimeoutError(const std::string& message) : OsError(message, std::nullopt, std::nullopt) {}
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// A program-entry swap could not put every old entry back (the installation is mixed).
class ProgramRecoveryError : public OsError {
 public:
  ProgramRecoveryError(const std::string& message, std::optional<std::uint32_t> winerror = std::nullopt,
                       std::optional<int> errnum = std::nullopt)
      : OsError(message, winerror, errnum) {}
  const char* kind() const noexcept override { return "ProgramRecoveryError"; }
};

class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

class BudgetExceeded : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "BudgetExceeded"; }
};

// A child process that could not be started or ended in an unexpected way.
class ChildProcessError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ChildProcessError"; }
};

// The kind name of any exception, for records: our own kinds by name, standard library
// failures by a fixed name of their family.
std::string error_kind(const std::exception& error);

namespace detail {
// Counts one error swallowed by best_effort().
void note_swallowed() noexcept;

template <class Kind, class... Rest, class Action>
bool catching(Action& action) {
  try {
    if constexpr (sizeof...(Rest) == 0) {
      action();
      return true;
    } else {
      return catching<Rest...>(action);
    }
  } catch (const Kind&) {
    note_swallowed();
    return false;
  }
}
}  // namespace detail

// Errors best_effort() has swallowed in this process so far (tests compare before and after).
std::uint64_t swallowed_errors() noexcept;

// Runs `action`, a step whose failure must not change what happens next: a courtesy record, a
// clean-up while another error is already on its way, a start the user can repeat by hand. A
// failure of one of `Kinds` (none named: any failure) is swallowed on purpose and counted; others
// pass. Returns true iff `action` finished.
template <class... Kinds, class Action>
bool best_effort(Action&& action) {
  if constexpr (sizeof...(Kinds) == 0) {
    try {
      action();
      return true;
    } catch (...) {
      detail::note_swallowed();
      return false;
    }
  } else {
    return detail::catching<Kinds...>(action);
  }
}

// The C-runtime errno that the C runtime itself maps Windows error `code` to (EINVAL where it has
// no entry), so that records carry the number a C program on Windows would see.
int errno_for_winerror(std::uint32_t code) noexcept;

// Windows error codes that carry meaning throughout the system.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFileExists = 80;

}  // namespace kivo
