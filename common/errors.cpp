/*
 * Counts errors swallowed by best_effort, maps Windows error codes to errno values, and names
 * exception kinds for records.
 */
#include "common/errors.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

namespace kivo {

namespace {
// This is only a tally, so relaxed atomics are enough: no other data is ordered by it.
std::atomic<std::uint64_t> swallowed{0};
}  // namespace

void detail::note_swallowed() noexcept { swallowed.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t swallowed_errors() noexcept { return swallowed.load(std::memory_order_relaxed); }

int errno_for_winerror(std::uint32_t code) noexcept {
  struct Entry {
    std::uint32_t code;
    int value;
  };
  static constexpr Entry kTable[] = {
      {1, EINVAL},    {2, ENOENT},    {3, ENOENT},     {4, EMFILE},   {5, EACCES},   {6, EBADF},
      {7, ENOMEM},    {8, ENOMEM},    {9, ENOMEM},     {10, E2BIG},   {11, ENOEXEC}, {12, EINVAL},
      {13, EINVAL},   {15, ENOENT},   {16, EACCES},    {17, EXDEV},   {18, ENOENT},  {33, EACCES},
      {53, ENOENT},   {65, EACCES},   {67, ENOENT},    {80, EEXIST},  {82, EACCES},  {83, EACCES},
      {89, EAGAIN},   {108, EACCES},  {109, EPIPE},    {112, ENOSPC}, {114, EBADF},  {128, ECHILD},
      {129, ECHILD},  {130, EBADF},   {131, EINVAL},   {132, EACCES}, {145, ENOTEMPTY}, {158, EACCES},
      {161, ENOENT},  {164, EAGAIN},  {167, EACCES},   {183, EEXIST}, {206, ENOENT}, {215, EAGAIN},
      {1816, ENOMEM},
  };
  // The table is searched before the ranges, so its entries win, and a code in neither gives
  // EINVAL: 20 gives EACCES, 190 gives ENOEXEC, 1000 gives EINVAL.
  for (const Entry& entry : kTable)
    if (entry.code == code) return entry.value;
  // Write-protect to sharing-buffer-exceeded, and the executable-format errors.
  if (code >= 19 && code <= 36) return EACCES;
  if (code >= 188 && code <= 202) return ENOEXEC;
  return EINVAL;
}

std::string error_kind(const std::exception& error) {
  // Error subclasses come first because they derive from std::runtime_error and would otherwise
  // fall through to the generic name.
  if (auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemory";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  // std::invalid_argument and std::out_of_range derive from std::logic_error, so they are tested
  // before it; other runtime_errors, std::system_error aside, end as "RuntimeError".
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "InvalidArgument";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "OutOfRange";
  if (dynamic_cast<const std::logic_error*>(&error)) return "LogicError";
  return "RuntimeError";
}

}  // namespace kivo
