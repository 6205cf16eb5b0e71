#include "common/errors.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace kivo {

std::string error_kind(const std::exception& error) {
  if (auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemory";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "InvalidArgument";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "OutOfRange";
  if (dynamic_cast<const std::logic_error*>(&error)) return "LogicError";
  return "RuntimeError";
}

}  // namespace kivo
