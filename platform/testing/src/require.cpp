// Requirements of tests; see qz/testing/require.h.
#include "qz/testing/require.h"

#include <cstdlib>

namespace qz::testing {

Requirement rootRequirement() { return rootRequirement(::geteuid() == 0, std::getenv("CI")); }

}  // namespace qz::testing
