// A published release for download tests: an archive of chosen bytes in a served folder and the
// descriptor that describes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::testing {

inline constexpr const char* kArchiveName = "KivoAssistant-1.2.3-pc-beta.zip";

// `size` bytes that differ with `seed`.
std::string release_bytes(std::size_t size, unsigned seed);

// {filename, version, size, sha256} of `bytes` published as kArchiveName.
Json descriptor_for(const std::string& bytes);

}  // namespace kivo::testing
