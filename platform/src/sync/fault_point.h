// Fault points of the sync area (not part of the platform API): what makes thread starts and lock
// creations fail on demand in a test build (see qz/plat/test_hooks.h).
#pragma once

#include <mutex>

#include "qz/plat/test_hooks.h"

namespace qz::plat::detail {

#ifdef QZ_TEST_HOOKS

// A fault point: "let the next N pass, then fail the M after them". Armed by a test hook, or once
// from an environment variable "<N>[:<M>]" at its first use.
class FaultPoint {
 public:
  explicit FaultPoint(const char* environmentVariable) : variable_(environmentVariable) {}

  // Counts one use; true when this one must fail.
  bool shouldFail();

  void arm(unsigned succeedFirst, unsigned failCount);
  void disarm();

 private:
  void loadFromEnvironment();  // with mutex_ held

  const char* variable_;
  std::mutex mutex_;
  bool loaded_ = false;
  unsigned pass_ = 0;
  unsigned fail_ = 0;
};

#else

// Without the test hooks nothing fails and no variable is read.
class FaultPoint {
 public:
  explicit constexpr FaultPoint(const char*) {}
  static constexpr bool shouldFail() { return false; }
};

#endif

}  // namespace qz::plat::detail
