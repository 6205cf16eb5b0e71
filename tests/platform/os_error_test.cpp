#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "common/errors.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo {
namespace {

namespace pf = kivo::platform;
using testing::TempDir;

// The platform's throw helpers fill the operation and the path as values, and a re-raise under a
// new message keeps them together with both codes.
TEST(OsError, OperationAndPathSurviveAReraise) {
  TempDir dir;
  const auto missing = dir / "missing.txt";
  try {
    pf::remove_file(missing);
    FAIL() << "no error";
  } catch (const OsError& error) {
    EXPECT_FALSE(error.operation().empty());
    EXPECT_EQ(error.path(), missing);
    EXPECT_TRUE(error.errnum().has_value());
    try {
      throw error.reraised("无法删除记录");
    } catch (const OsError& again) {
      EXPECT_STREQ(again.what(), "无法删除记录");
      EXPECT_EQ(again.operation(), error.operation());
      EXPECT_EQ(again.path(), missing);
      EXPECT_EQ(again.winerror(), error.winerror());
      EXPECT_EQ(again.errnum(), error.errnum());
    }
  }
}

TEST(BestEffort, SwallowsOnlyTheNamedKindsAndCountsThem) {
  const auto before = swallowed_errors();
  EXPECT_TRUE(best_effort([] {}));
  EXPECT_FALSE(best_effort([] { throw RuntimeError("any"); }));
  EXPECT_FALSE((best_effort<OsError, ValidationError>([] { throw ValidationError("named"); })));
  EXPECT_FALSE(best_effort<OsError>([] { throw TimeoutError("derived from a named kind"); }));
  EXPECT_EQ(swallowed_errors() - before, 3u);
  EXPECT_THROW(best_effort<OsError>([] { throw ValidationError("not named"); }), ValidationError);
  EXPECT_EQ(swallowed_errors() - before, 3u);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// The C runtime's own mapping, including its ranges and the codes it leaves at EINVAL.
TEST(ErrnoForWinerror, FollowsTheRuntimeTable) {
  const std::pair<std::uint32_t, int> cases[] = {
      {2, ENOENT},    {3, ENOENT},   {5, EACCES},   {32, EACCES},    {33, EACCES},    {19, EACCES},
      {36, EACCES},   {11, ENOEXEC}, {188, ENOEXEC}, {202, ENOEXEC}, {80, EEXIST},    {183, EEXIST},
      {112, ENOSPC},  {145, ENOTEMPTY}, {17, EXDEV}, {109, EPIPE},    {6, EBADF},      {8, ENOMEM},
      {4, EMFILE},    {87, EINVAL},  {123, EINVAL}, {267, EINVAL},   {37, EINVAL},    {203, EINVAL},
      {0xFFFFFFFFu, EINVAL}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(errno_for_winerror(code), expected) << code;
}

}  // namespace
}  // namespace kivo
