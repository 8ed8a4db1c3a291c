// Internal pieces of the sync area (not part of the platform API): the owner-recursive lock that
// both unnamed locks and the in-process side of named mutexes are built on, and wait deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace qz::plat::detail {

using Clock = std::chrono::steady_clock;

// The deadline of a nominal wait: nothing for kWaitForever, otherwise now + the scaled timeout
// (negative timeouts count as 0, longer ones than kLongestWait are cut to it).
std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds nominal);

// Owned by one thread (by Linux tid) at a time, recursively. A waiter notices when the owner
// thread has ended and takes the lock over as abandoned, as Windows does for a mutex whose owner
// thread ended. Threads are checked by tid through tgkill(pid, tid, 0).
class OwnerLock {
 public:
  enum class Outcome { Acquired, Abandoned, TimedOut };

  // Takes the lock (or one more level of it) before the deadline; nothing waits without limit.
  Outcome acquire(std::optional<Clock::time_point> deadline);

  // Gives up one level; false when the calling thread does not own the lock.
  bool release();

  // Levels the calling thread holds (0 when it does not own the lock).
  uint32_t recursionCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  pid_t owner_ = 0;  // tid of the owner thread, 0 when free
  uint32_t count_ = 0;
};

}  // namespace qz::plat::detail
