/*
 * Checks that run_fixed_command skips programs that are not installed, passes arguments on
 * untouched and tells a failing program from a missing one.
 */
#include <gtest/gtest.h>

#include "tq-platform/x11/x11_input.hpp"

namespace tq::platform::x11 {
namespace {

TEST(LockCommand, RunsTheFirstInstalledLockerWithoutAShell) {
  // The semicolon text reaches /bin/true as one plain argument.
  EXPECT_TRUE(run_fixed_command({{"/nonexistent/locker"}, {"/bin/true", "ignored; rm -rf /"}}));
  const auto failed = run_fixed_command({{"/bin/false"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "/bin/false failed with status 1");
  // Relative names are never looked up on PATH.
  const auto none = run_fixed_command({{"true"}, {"/nonexistent/locker", "lock"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no screen locker is installed");
}

}  // namespace
}  // namespace tq::platform::x11
