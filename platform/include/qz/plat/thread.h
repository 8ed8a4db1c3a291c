// Threads: start with a requested stack, an opaque handle value, an exit code, an "ended" test
// and a wait with a timeout.
//
// Thread stands for a Windows thread handle (CreateThread). The system asks for small stacks
// (8 KB) that Windows treats as an initial commit inside a 1 MiB reservation; Linux would honour
// them literally, so every requested stack is raised to at least kMinimumThreadStack.
//
// Ownership: the running thread keeps its own reference to its state, so a Thread object is only
// a handle. Destroying it (CloseHandle) never stops the thread: a thread that has ended is joined,
// one still running is detached and runs on. There is no forced termination; servers stop their
// threads by closing the socket the thread waits on.
//
// Return contract: start() gives Result<Thread> (QZ_ERROR_NOT_ENOUGH_MEMORY when no thread can be
// started, or when the start fault hook says so); queries on an empty handle fail with
// QZ_ERROR_INVALID_HANDLE. The body's return value is the exit code; an exception leaving the
// body ends the process, as an unhandled fault in a Windows thread does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "qz/plat/result.h"
#include "qz/plat/sync.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// kStillActive (STILL_ACTIVE) comes from wintypes.h.

// The smallest stack a thread gets, whatever was asked (the Windows reservation).
inline constexpr std::size_t kMinimumThreadStack = 1024 * 1024;

// GetCurrentThreadId: the Linux thread id (gettid), as /proc/<pid>/task/<tid> shows it.
DWORD currentThreadId();

class Thread {
 public:
  using Body = std::function<DWORD()>;

  // CreateThread(NULL, requestedStack, body, ..., 0, &id): starts the body on a new thread whose
  // stack is max(requestedStack, kMinimumThreadStack), rounded up to whole pages (0 asks for the
  // minimum). Returns once the thread's id is known.
  static Result<Thread> start(Body body, std::size_t requestedStack = 0);

  Thread();  // an empty handle
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // CloseHandle

  bool valid() const { return state_ != nullptr; }

  // The handle's value as a message parameter (WPARAM/LPARAM): nonzero, unique for the life of
  // the process, a multiple of 4 below 2^32 like a Windows handle. 0 for an empty handle.
  uint64_t handleValue() const;

  // GetThreadId: the Linux thread id.
  Result<DWORD> id() const;

  // GetExitCodeThread: kStillActive (259) while the thread runs, then the body's return value.
  // (A body that returns 259 looks as if it were still running, as on Windows; use ended().)
  Result<DWORD> exitCode() const;

  // True once the body has returned (WaitForSingleObject(h, 0) == WAIT_OBJECT_0).
  bool ended() const;

  // WaitForSingleObject(h, timeout) on the thread: Signaled once the body has returned, TimedOut
  // when the scaled timeout passed first. kWaitForever waits without limit.
  Result<WaitResult> wait(std::chrono::milliseconds timeout) const;

  // The stack size the thread was given, in bytes.
  std::size_t stackSize() const;

  struct State;  // shared between the handles and the running thread

 private:
  explicit Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

#ifdef QZ_TEST_HOOKS
// Test hook for thread starts (test builds only, qz/plat/test_hooks.h): the next `succeedFirst`
// starts in this process succeed, then the `failCount` after them fail with
// QZ_ERROR_NOT_ENOUGH_MEMORY. QZ_FAIL_THREAD_START="<succeedFirst>[:<failCount>]" in the
// environment sets the same at the first start.
void failThreadStartForTesting(unsigned succeedFirst, unsigned failCount = 1);
void clearThreadStartFaultForTesting();
#endif

}  // namespace qz::plat
