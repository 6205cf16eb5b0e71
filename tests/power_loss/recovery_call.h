// How the simulation calls recovery: discovery first, as the installer does, then recovery of the
// transaction found, with no process of the installation running.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::power_loss {

// Runs discovery for `installation` and recovery of the transaction of `plan_path` and returns the
// recovery's result record. Raises whatever discovery or recovery raise, and a logic error when
// discovery reports the transaction as invalid or misses it.
Json recover(const std::filesystem::path& installation, const std::filesystem::path& plan_path,
             const std::string& digest);

// "" when discovery reports every transaction of `installation` as finished, otherwise what it
// reports.
std::string finished_check(const std::filesystem::path& installation);

}  // namespace kivo::power_loss
