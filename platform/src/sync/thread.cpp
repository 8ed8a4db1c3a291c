// Threads over pthreads; see qz/plat/thread.h.
#include "qz/plat/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "sync/fault_point.h"
#include "sync/owner_lock.h"

namespace qz::plat {

struct Thread::State {
  std::mutex mutex;
  // Signalled twice in a thread's life: when tid is set and when ended is set. Waiters therefore
  // need a predicate to tell which one happened.
  std::condition_variable changed;
  pthread_t pthread{};
  bool joinable = false;  // started and neither joined nor detached
  DWORD tid = 0;
  bool ended = false;
  // Written together with ended under the mutex, so a reader never sees one without the other.
  DWORD exitCode = kStillActive;
  uint64_t handleValue = 0;
  std::size_t stackSize = 0;
  Body body;
};

namespace {

detail::FaultPoint& threadStartFault() {
  static detail::FaultPoint fault("QZ_FAIL_THREAD_START");
  return fault;
}

// Handle values look like Windows handles: multiples of 4, nonzero, below 2^32.
uint64_t nextHandleValue() {
  static std::atomic<uint64_t> counter{0};
  constexpr uint64_t kFirst = 0x1000;
  constexpr uint64_t kValues = (uint64_t{1} << 30) - kFirst / 4;
  // Runs from 0x1000 in steps of 4 (0x1000, 0x1004, ...) up to 0xFFFFFFFC, then starts over at
  // 0x1000. The modulo is what keeps values below 2^32.
  return kFirst + 4 * (counter.fetch_add(1) % kValues);
}

std::size_t roundUpToPages(std::size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto p = static_cast<std::size_t>(page > 0 ? page : 4096);
  // With 4096-byte pages, 10000 becomes 14095 / 4096 * 4096 = 12288, while 8192 stays as it is.
  return (bytes + p - 1) / p * p;
}

// The thread's own reference to its state travels through pthread_create's void* argument.
using StartArgument = std::shared_ptr<Thread::State>;

// Entry point of each new thread. It takes over the heap-allocated reference, so the state
// outlives a Thread handle dropped early. As the function is noexcept, an exception escaping the
// body terminates the process.
void* runThread(void* raw) noexcept {
  std::shared_ptr<Thread::State> state;
  {
    std::unique_ptr<StartArgument> argument(static_cast<StartArgument*>(raw));
    state = std::move(*argument);
  }
  {
    std::lock_guard lock(state->mutex);
    state->tid = static_cast<DWORD>(gettid());
  }
  state->changed.notify_all();

  // Runs without the mutex, so other threads can query or wait on the state meanwhile.
  const DWORD code = state->body();
  // What the body captured goes before the thread counts as ended, as a Windows thread's locals
  // are gone by the time its handle is signalled.
  state->body = nullptr;

  {
    std::lock_guard lock(state->mutex);
    state->exitCode = code;
    state->ended = true;
  }
  state->changed.notify_all();
  return nullptr;
}

// Joins an ended thread or detaches a running one; with state->mutex held.
void letGo(Thread::State& state) {
  // Clearing the flag first makes a second call harmless; a pthread may be joined or detached only
  // once.
  if (!state.joinable) return;
  state.joinable = false;
  // A thread cannot join itself, so if it drops its own handle it is detached instead.
  if (state.ended && !pthread_equal(state.pthread, pthread_self())) {
    pthread_join(state.pthread, nullptr);  // the body has returned: only the thread's exit is left
  } else {
    pthread_detach(state.pthread);
  }
}

}  // namespace

DWORD currentThreadId() { return static_cast<DWORD>(gettid()); }

Result<Thread> Thread::start(Body body, std::size_t requestedStack) {
  if (!body) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (threadStartFault().shouldFail()) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};

  auto state = std::make_shared<State>();
  state->body = std::move(body);
  state->handleValue = nextHandleValue();
  // A request below the minimum, including 0, gets the minimum.
  state->stackSize = roundUpToPages(std::max(requestedStack, kMinimumThreadStack));

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  int rc = pthread_attr_setstacksize(&attr, state->stackSize);
  if (rc == 0) {
    auto argument = std::make_unique<StartArgument>(state);
    // Held across pthread_create so that the new thread, which needs this mutex to publish its
    // tid, cannot get ahead of the writes to pthread and joinable. If creation fails, argument
    // still owns the reference and frees it.
    std::lock_guard lock(state->mutex);
    rc = pthread_create(&state->pthread, &attr, runThread, argument.get());
    if (rc == 0) {
      argument.release();  // NOLINT: now owned by the new thread
      state->joinable = true;
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{rc == EINVAL ? QZ_ERROR_INVALID_PARAMETER : QZ_ERROR_NOT_ENOUGH_MEMORY};

  std::unique_lock lock(state->mutex);
  // Once start() returns, id() has a real tid to give.
  state->changed.wait(lock, [&] { return state->tid != 0; });
  lock.unlock();
  return Thread(std::move(state));
}

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread is let go by this temporary's destructor, at the end of the block and after
    // the new state is in place.
    Thread old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  letGo(*state_);
}

uint64_t Thread::handleValue() const { return state_ ? state_->handleValue : 0; }

Result<DWORD> Thread::id() const {
  if (!state_) return Error{QZ_ERROR_INVALID_HANDLE};
  std::lock_guard lock(state_->mutex);
  return state_->tid;
}

Result<DWORD> Thread::exitCode() const {
  if (!state_) return Error{QZ_ERROR_INVALID_HANDLE};
  std::lock_guard lock(state_->mutex);
  // Gives kStillActive until the thread ends. A body may return that same value, so ended() is the
  // sure test.
  return state_->exitCode;
}

bool Thread::ended() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

Result<WaitResult> Thread::wait(std::chrono::milliseconds timeout) const {
  if (!state_) return Error{QZ_ERROR_INVALID_HANDLE};
  const auto deadline = detail::deadlineAfter(timeout);
  std::unique_lock lock(state_->mutex);
  // Waiting only watches the flag and does not join, so several threads may wait, and wait again
  // after the end.
  auto ended = [&] { return state_->ended; };
  if (!deadline) {
    state_->changed.wait(lock, ended);
    return WaitResult::Signaled;
  }
  return state_->changed.wait_until(lock, *deadline, ended) ? WaitResult::Signaled
                                                             : WaitResult::TimedOut;
}

std::size_t Thread::stackSize() const { return state_ ? state_->stackSize : 0; }

#ifdef QZ_TEST_HOOKS
void failThreadStartForTesting(unsigned succeedFirst, unsigned failCount) {
  threadStartFault().arm(succeedFirst, failCount);
}

void clearThreadStartFaultForTesting() { threadStartFault().disarm(); }
#endif

}  // namespace qz::plat
