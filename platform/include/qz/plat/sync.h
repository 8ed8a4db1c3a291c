// Waits and unnamed locks.
//
// RecursiveLock stands for an unnamed Windows mutex (CreateMutexA(NULL, FALSE, NULL)): owned by
// one thread at a time, owner-recursive (the owner may take it again and must release it as many
// times), and its creation can fail, which the system handles (the session table's start-up
// error). A test hook, or QZ_FAIL_LOCK_CREATE in the environment, makes creation fail on demand.
//
// Ownership: a RecursiveLock owns its lock object; moving transfers it; destroying it closes the
// handle (CloseHandle). Destroying a lock that a thread still owns or waits for is a caller bug.
//
// Return contract: creation gives Result<RecursiveLock>; wait() gives the Windows wait outcome or
// an error (never a silent success); release() fails with QZ_ERROR_NOT_OWNER when the calling
// thread does not own the lock, as ReleaseMutex does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Outcome of a successful WaitForSingleObject; the values are the Windows return values.
// (WAIT_FAILED is an error of the Result instead.)
enum class WaitResult : DWORD {
  Signaled = 0x00000000,   // WAIT_OBJECT_0: acquired, or the object was signalled
  Abandoned = 0x00000080,  // WAIT_ABANDONED: acquired, but the previous owner ended holding it
  TimedOut = 0x00000102,   // WAIT_TIMEOUT
};

// INFINITE. Accepted only by waits inside the process (threads, unnamed locks); every wait on
// another process takes a bounded timeout.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// Longest bounded wait: the largest finite Windows timeout (0xFFFFFFFE ms). Longer ones are cut.
inline constexpr std::chrono::milliseconds kLongestWait{0xFFFFFFFEull};

namespace detail {
class OwnerLock;
}

class RecursiveLock {
 public:
  // CreateMutexA(NULL, FALSE, NULL): a new lock that no thread owns. Fails with
  // QZ_ERROR_NOT_ENOUGH_MEMORY when the creation fault hook says so.
  static Result<RecursiveLock> create();

  RecursiveLock();  // an empty handle: every operation fails with QZ_ERROR_INVALID_HANDLE
  RecursiveLock(RecursiveLock&&) noexcept;
  RecursiveLock& operator=(RecursiveLock&&) noexcept;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  ~RecursiveLock();  // CloseHandle

  bool valid() const { return lock_ != nullptr; }

  // WaitForSingleObject(h, timeout): the nominal timeout is scaled by QZ_TIME_SCALE; kWaitForever
  // waits without limit. Abandoned when the previous owner thread ended while owning the lock
  // (the caller then owns it).
  Result<WaitResult> wait(std::chrono::milliseconds timeout = kWaitForever);

  // ReleaseMutex: gives up one level of ownership. QZ_ERROR_NOT_OWNER when the calling thread
  // does not own the lock.
  Status release();

  // How many times the calling thread holds the lock (0 when it does not own it).
  uint32_t recursionCount() const;

  // BasicLockable, for std::lock_guard / std::scoped_lock in the platform's own code: lock()
  // waits without limit; unlock() by a thread that does not own the lock ends the process.
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::unique_ptr<detail::OwnerLock> lock_;
};

#ifdef QZ_TEST_HOOKS
// Test hook for lock creation (test builds only, qz/plat/test_hooks.h): the next `succeedFirst`
// creations in this process succeed, then the `failCount` after them fail.
// QZ_FAIL_LOCK_CREATE="<succeedFirst>[:<failCount>]" in the environment sets the same when the
// process creates its first lock (for process-level tests).
void failLockCreationForTesting(unsigned succeedFirst, unsigned failCount = 1);
void clearLockCreationFaultForTesting();
#endif

}  // namespace qz::plat
