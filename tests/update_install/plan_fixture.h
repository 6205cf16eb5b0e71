// A prepared transaction on disk for tests: an installation directory with its program and,
// beside it, a work directory into which a plan is written.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"
#include "core/update_install/plan.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

struct PlanFixture {
  PlanFixture();

  TempDir root;           // the installation's parent
  fs::path installation;  // root / "栗栗助手"
  std::string id;         // a fresh transaction id
  fs::path work_dir;      // root / ".kivo-update-<id>"
  fs::path plan_path;     // work_dir / "plan.json"
  double created = 0;     // the plans' preparation time (now)

  // Fields of a valid update plan owned by this process.
  update_install::UpdatePlanFields update_fields() const;
  // Fields of a valid setup plan for a new installation directory.
  update_install::SetupPlanFields setup_fields() const;

  // Writes `plan` with the atomic JSON write (to `path`, by default plan_path) and returns the
  // file's digest.
  std::string write(const Json& plan) const { return write(plan, plan_path); }
  std::string write(const Json& plan, const fs::path& path) const;
  // Writes a valid update plan and returns its digest.
  std::string write_update() const;
};

// The message of the error that load_plan raises, or "" when the plan loads; a clock at
// `now` seconds since the epoch.
std::string load_error(const fs::path& plan_path, const std::string& digest, double now);

}  // namespace kivo::testing
