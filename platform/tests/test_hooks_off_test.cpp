// A build without the test hooks ignores their variables. This unit is compiled without
// QZ_TEST_HOOKS, as the demo's and every staged build's platform is: the fault points that thread
// starts and lock creations consult never fail, whatever QZ_FAIL_THREAD_START and
// QZ_FAIL_LOCK_CREATE say. (With the hooks, sync_tests show the same variables making them fail.)
#include <cstdlib>

#include <gtest/gtest.h>

#include "qz/plat/test_hooks.h"
#include "sync/fault_point.h"

static_assert(!qz::plat::kTestHooks, "this unit must be compiled without QZ_TEST_HOOKS");

namespace {

TEST(TestHooksOff, FaultPointsIgnoreTheirVariables) {
  for (const char* variable : {"QZ_FAIL_THREAD_START", "QZ_FAIL_LOCK_CREATE"}) {
    for (const char* value : {"0", "0:1000", "1:1"}) {
      ASSERT_EQ(::setenv(variable, value, 1), 0);
      qz::plat::detail::FaultPoint point(variable);
      for (int use = 0; use < 3; ++use)
        EXPECT_FALSE(point.shouldFail()) << variable << "=" << value << ", use " << use;
      ::unsetenv(variable);
    }
  }
}

}  // namespace
