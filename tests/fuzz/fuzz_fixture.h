// A prepared update on disk for the record-reader targets: an installation with its program and
// install marker, and beside it a work directory with the stage and a plan written by the plan's
// own writer. Everything but the scratch directory is fixed, so records can name it in a corpus.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::fuzz {

namespace fs = std::filesystem;

inline constexpr const char* kTransactionId = "0123456789abcdef0123456789abcdef";

struct Transaction {
  fs::path installation;  // root/app
  fs::path work;          // root/.kivo-update-<kTransactionId>
  fs::path stage;         // work/new
  fs::path plan_path;     // work/plan.json
  Json plan;
  std::string digest;     // of plan.json
};

// Makes the transaction under `root` (the scratch directory); the plan's version is "2.0.0".
Transaction make_transaction(const fs::path& root);

}  // namespace kivo::fuzz
