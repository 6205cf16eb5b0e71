// A transaction as preparation leaves it: an installation with program entries and user data, a
// work directory beside it with the stage and a plan whose manifest lists the staged program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace kivo::testing {

namespace fs = std::filesystem;

struct Transaction {
  fs::path parent;        // holds the installation and the work directory
  fs::path installation;  // parent/app
  fs::path work;          // parent/.kivo-update-<id>
  fs::path stage;         // work/new
  fs::path backup;        // work/previous (absent)
  fs::path plan_path;     // work/plan.json
  std::string id;
  std::string digest;     // of plan.json
  Json plan;
};

struct TransactionOptions {
  bool new_install = false;  // no installation directory yet
};

// The old installation holds "栗栗助手.exe", "_internal/core.dll", "_internal/sub/old.dat" and
// "先看这里.txt", and the user's "data/save.db" and "config.json". The stage holds the new
// "栗栗助手.exe", "_internal/core.dll" and "本次更新.txt" (the manifest) and copies of the user's
// entries, as preservation leaves them.
Transaction make_transaction(const fs::path& parent, const TransactionOptions& options = {});

// Writes `plan` as the transaction's plan.json and updates `digest` and `plan`.
void rewrite_plan(Transaction& transaction, const Json& plan);

// Writes started.json into the work directory as the new program would.
void write_ack(const Transaction& transaction, const Json& ack);

}  // namespace kivo::testing
