// Tests that need root (to run a peer as another user, to send as another user): where the run is
// not root they are skipped, but when the environment variable CI is set (CI runs as root) a test
// that cannot run fails instead, so a rule such as "loopback endpoints refuse peers of another
// user" is never left untested there.
//
//   TEST_F(ServerTest, PeersOfAnotherUserGetNoReply) {
//     QZ_REQUIRE_ROOT("to become another user");
//     ...
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

namespace qz::testing {

enum class Requirement { Met, Skip, Fail };

// What a test that needs root does: run (root), skip, or fail (not root and ciValue set and not
// empty, ciValue being the CI variable's value or nullptr).
constexpr Requirement rootRequirement(bool isRoot, const char* ciValue) {
  if (isRoot) return Requirement::Met;
  return ciValue && *ciValue ? Requirement::Fail : Requirement::Skip;
}

// The same for this process and its environment.
Requirement rootRequirement();

}  // namespace qz::testing

// Ends the test unless the run is root: skipped, or failed when CI is set. `why` is streamed into
// the message ("to run a peer as another user").
#define QZ_REQUIRE_ROOT(why)                                                            \
  switch (::qz::testing::rootRequirement()) {                                           \
    case ::qz::testing::Requirement::Met:                                               \
      break;                                                                            \
    case ::qz::testing::Requirement::Skip:                                              \
      GTEST_SKIP() << "needs root " << why;                                             \
    case ::qz::testing::Requirement::Fail:                                              \
      GTEST_FAIL() << "needs root " << why << "; CI is set, so it fails instead of skipping"; \
  }                                                                                     \
  static_assert(true, "a statement follows")
