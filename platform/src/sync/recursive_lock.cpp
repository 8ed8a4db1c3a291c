// Unnamed owner-recursive locks; see qz/plat/sync.h.
#include <cstdio>
#include <exception>

#include "qz/plat/sync.h"
#include "sync/fault_point.h"
#include "sync/owner_lock.h"

namespace qz::plat {
namespace {

// Shared by create() and the test hooks below, so both count on the same fault point. Being a
// function-local static, it is built on first use.
detail::FaultPoint& lockCreationFault() {
  static detail::FaultPoint fault("QZ_FAIL_LOCK_CREATE");
  return fault;
}

// Abandoned stays distinct from Signaled, but in both cases the caller now owns the lock and must
// release it.
WaitResult toWaitResult(detail::OwnerLock::Outcome outcome) {
  switch (outcome) {
    case detail::OwnerLock::Outcome::Acquired: return WaitResult::Signaled;
    case detail::OwnerLock::Outcome::Abandoned: return WaitResult::Abandoned;
    case detail::OwnerLock::Outcome::TimedOut: break;
  }
  return WaitResult::TimedOut;
}

}  // namespace

Result<RecursiveLock> RecursiveLock::create() {
  // Asked before anything is allocated, so a forced failure leaves nothing to undo.
  if (lockCreationFault().shouldFail()) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  RecursiveLock lock;
  lock.lock_ = std::make_unique<detail::OwnerLock>();
  return lock;
}

RecursiveLock::RecursiveLock() = default;
RecursiveLock::RecursiveLock(RecursiveLock&&) noexcept = default;
RecursiveLock& RecursiveLock::operator=(RecursiveLock&&) noexcept = default;
RecursiveLock::~RecursiveLock() = default;

Result<WaitResult> RecursiveLock::wait(std::chrono::milliseconds timeout) {
  // lock_ is null in a default-constructed or moved-from object; each operation has to test for
  // that before using it.
  if (!lock_) return Error{QZ_ERROR_INVALID_HANDLE};
  return toWaitResult(lock_->acquire(detail::deadlineAfter(timeout)));
}

Status RecursiveLock::release() {
  if (!lock_) return Error{QZ_ERROR_INVALID_HANDLE};
  if (!lock_->release()) return Error{QZ_ERROR_NOT_OWNER};
  return Done{};
}

uint32_t RecursiveLock::recursionCount() const { return lock_ ? lock_->recursionCount() : 0; }

void RecursiveLock::lock() {
  // Without a deadline the wait cannot time out, so an error here means an empty object. An
  // abandoned lock counts as locked, and that news is dropped.
  auto r = wait(kWaitForever);
  if (!r) {
    std::fprintf(stderr, "qzplat: lock() on an empty RecursiveLock\n");
    std::terminate();
  }
}

void RecursiveLock::unlock() {
  // unlock() has no way to return an error, so misuse ends the process.
  if (!release()) {
    std::fprintf(stderr, "qzplat: unlock() of a RecursiveLock by a thread that does not own it\n");
    std::terminate();
  }
}

bool RecursiveLock::try_lock() {
  auto r = wait(std::chrono::milliseconds(0));
  // Abandoned counts as success, because the lock is then held.
  return r && *r != WaitResult::TimedOut;
}

#ifdef QZ_TEST_HOOKS
void failLockCreationForTesting(unsigned succeedFirst, unsigned failCount) {
  lockCreationFault().arm(succeedFirst, failCount);
}

void clearLockCreationFaultForTesting() { lockCreationFault().disarm(); }
#endif

}  // namespace qz::plat
