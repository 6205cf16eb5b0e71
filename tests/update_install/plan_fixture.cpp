/*
 * Builds the on-disk state the plan tests share: a temporary root holding an installation with its
 * program, and a work directory whose stage subdirectory already exists. It also builds field sets
 * for valid update and setup plans owned by the running process. Tests write plans through write,
 * which returns the digest load_plan must be given, and read refusals as text through load_error.
 */
#include "tests/update_install/plan_fixture.h"

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/process.h"

namespace kivo::testing {

namespace upd = kivo::update_install;

PlanFixture::PlanFixture() {
  installation = root / "栗栗助手";
  id = uuid4_hex();
  work_dir = upd::work_dir_for(installation, id);
  plan_path = upd::work_file(work_dir, upd::PLAN_NAME);
  created = wall_seconds();
  write_file(installation / kivo::testing::u8path("栗栗助手.exe"), "old program");
  // Created up front so every plan written later already finds its stage directory.
  fs::create_directories(upd::work_file(work_dir, upd::STAGE_NAME));
}

upd::UpdatePlanFields PlanFixture::update_fields() const {
  upd::UpdatePlanFields f;
  f.id = id;
  f.created = created;
  f.installation = installation;
  f.executable = "栗栗助手.exe";
  f.version = "1.2.3";
  f.owner_pid = platform::current_pid();
  f.owner_stamp = platform::process_stamp(f.owner_pid).value();
  f.files = Json{{"栗栗助手.exe", std::string(64, 'a')}, {"_internal/kivo-updater.exe", std::string(64, 'b')}};
  f.current_version = "1.2.2";
  return f;
}

upd::SetupPlanFields PlanFixture::setup_fields() const {
  upd::SetupPlanFields f;
  // Only the PlanCommon part of the update fields is copied, so setup-specific members start from
  // their defaults before new_install is set.
  static_cast<upd::PlanCommon&>(f) = static_cast<const upd::PlanCommon&>(update_fields());
  f.new_install = true;
  return f;
}

std::string PlanFixture::write(const Json& plan, const fs::path& path) const {
  upd::write_json(path, plan);
  return upd::sha256(path);
}

std::string PlanFixture::write_update() const { return write(upd::make_update_plan(update_fields())); }

std::string load_error(const fs::path& plan_path, const std::string& digest, double now) {
  try {
    upd::load_plan(plan_path, digest, [now] { return now; });
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace kivo::testing
