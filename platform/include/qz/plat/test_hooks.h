// Failure-injection hooks exist only in test builds.
//
// A build made with the CMake option QZ_TEST_HOOKS (on in the CI, test and fuzz configurations,
// off for the demo, the benchmarks and anything staged for users) compiles the hooks: the
// functions named "...ForTesting" that make thread starts, lock creations, allocations and file
// operations fail or replace the wall clock, and the environment variables QZ_FAIL_THREAD_START
// and QZ_FAIL_LOCK_CREATE that do the same for a whole process. Without the option those
// functions are not declared and the variables are never read: an installed program ignores
// them.
#pragma once

namespace qz::plat {

#ifdef QZ_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

}  // namespace qz::plat
