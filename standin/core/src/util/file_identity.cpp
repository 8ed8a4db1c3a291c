// The settle rule of the core's file caches; see util/file_identity.h.
#include "util/file_identity.h"

#include <cstdint>
#include <string>

#include "qz/common/decimal.h"
#include "qz/plat/env.h"

namespace qzv::core::files {
namespace {

// Decides whether a file's times lie far enough back for its identity to be relied on. A caller
// takes settleClock first, then the stat, and passes both to isSettled, which subtracts the settle
// time and compares in whole nanoseconds.
std::int64_t nanosecondsOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::chrono::milliseconds settleTime(const FileIdentity& identity) {
  if (auto text = qz::plat::getEnv(kSettleEnvironment)) {
    const auto ms = qz::common::exactDecimal<long long>(*text, 0, kMaxSettle.count());
    // Text that is no number or is out of range falls through to the defaults.
    if (ms) return std::chrono::milliseconds(*ms);
  }
  const bool wholeSeconds = identity.modified.tv_nsec == 0 && identity.changed.tv_nsec == 0;
  return wholeSeconds ? kSettleCoarse : kSettleFine;
}

}  // namespace

timespec settleClock() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return {};  // nothing counts as settled
  return now;
}

bool isSettled(const FileIdentity& identity, const timespec& before) {
  const std::int64_t limit =
      nanosecondsOf(before) -
      std::chrono::duration_cast<std::chrono::nanoseconds>(settleTime(identity)).count();
  // With a clock of 10.000 s and 100 ms to settle, a change at 9.950 s is not settled, one at
  // 9.850 s is. Times in the future are not settled either.
  return nanosecondsOf(identity.modified) < limit && nanosecondsOf(identity.changed) < limit;
}

}  // namespace qzv::core::files
