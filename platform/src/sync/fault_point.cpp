// Fault points of the sync area; see sync/fault_point.h. Compiled only with the test hooks.
#include "sync/fault_point.h"

#ifdef QZ_TEST_HOOKS

#include <algorithm>
#include <cstdlib>

namespace qz::plat::detail {

bool FaultPoint::shouldFail() {
  std::lock_guard lock(mutex_);
  loadFromEnvironment();
  if (pass_ > 0) {
    --pass_;
    return false;
  }
  if (fail_ > 0) {
    --fail_;
    return true;
  }
  return false;
}

void FaultPoint::arm(unsigned succeedFirst, unsigned failCount) {
  std::lock_guard lock(mutex_);
  loaded_ = true;  // a test's own setting wins over the environment
  pass_ = succeedFirst;
  fail_ = failCount;
}

void FaultPoint::disarm() { arm(0, 0); }

void FaultPoint::loadFromEnvironment() {
  if (loaded_) return;
  loaded_ = true;
  const char* text = std::getenv(variable_);
  if (!text || !*text) return;
  char* end = nullptr;
  unsigned long pass = std::strtoul(text, &end, 10);
  if (end == text) return;
  unsigned long fail = 1;
  if (*end == ':') {
    const char* rest = end + 1;
    fail = std::strtoul(rest, &end, 10);
    if (end == rest) return;
  }
  if (*end != '\0') return;
  constexpr unsigned long kMaxCount = 1000000;
  pass_ = static_cast<unsigned>(std::min(pass, kMaxCount));
  fail_ = static_cast<unsigned>(std::min(fail, kMaxCount));
}

}  // namespace qz::plat::detail

#endif  // QZ_TEST_HOOKS
