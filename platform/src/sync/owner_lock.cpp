// Owner-recursive lock, wait deadlines and fault points of the sync area; see owner_lock.h.
#include "sync/owner_lock.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "qz/plat/sync.h"
#include "qz/plat/thread.h"
#include "qz/plat/time.h"

namespace qz::plat::detail {
namespace {

// How often a waiter checks whether the owner thread still exists.
constexpr auto kOwnerCheckPeriod = std::chrono::milliseconds(100);

// Signal 0 delivers nothing and only tests that the tid exists in this process. Any errno other
// than ESRCH still counts as alive, so a lock is taken over only when its owner is surely gone.
bool threadAlive(pid_t tid) {
  if (tgkill(getpid(), tid, 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace

std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds nominal) {
  // Tested before the clamp, which would turn an endless wait into a finite one.
  if (nominal == kWaitForever) return std::nullopt;
  nominal = std::clamp(nominal, std::chrono::milliseconds(0), kLongestWait);
  return Clock::now() + scaled(nominal);
}

OwnerLock::Outcome OwnerLock::acquire(std::optional<Clock::time_point> deadline) {
  const auto me = static_cast<pid_t>(currentThreadId());
  std::unique_lock lock(mutex_);
  // A nested acquire succeeds at once, whatever the deadline.
  if (owner_ == me) {
    ++count_;
    return Outcome::Acquired;
  }
  for (;;) {
    if (owner_ == 0) {
      owner_ = me;
      count_ = 1;
      return Outcome::Acquired;
    }
    // Both ways of getting the lock come before the deadline test, so a zero timeout still takes a
    // free or orphaned lock. The dead owner's levels are dropped: the count restarts at 1.
    if (!threadAlive(owner_)) {
      owner_ = me;
      count_ = 1;
      return Outcome::Abandoned;
    }
    const auto now = Clock::now();
    if (deadline && *deadline <= now) return Outcome::TimedOut;
    // An ending thread notifies nobody, so waiters wake by themselves. With 250 ms left, the owner
    // is checked after about 100, 200 and 250 ms.
    auto until = now + kOwnerCheckPeriod;
    if (deadline) until = std::min(until, *deadline);
    freed_.wait_until(lock, until);
  }
}

bool OwnerLock::release() {
  const auto me = static_cast<pid_t>(currentThreadId());
  {
    std::lock_guard lock(mutex_);
    if (owner_ != me || count_ == 0) return false;
    if (--count_ > 0) return true;
    owner_ = 0;
  }
  freed_.notify_one();
  return true;
}

uint32_t OwnerLock::recursionCount() const {
  const auto me = static_cast<pid_t>(currentThreadId());
  std::lock_guard lock(mutex_);
  return owner_ == me ? count_ : 0;
}

}  // namespace qz::plat::detail
