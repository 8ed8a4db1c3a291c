// Threads and unnamed owner-recursive locks.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/sync.h"
#include "qz/plat/thread.h"
#include "qz/testing/sandbox.h"

namespace {

using namespace std::chrono_literals;
using qz::plat::RecursiveLock;
using qz::plat::Thread;
using qz::plat::WaitResult;

constexpr auto kLongWait = 10000ms;  // generous: only reached when something is broken

// Both fault hooks are armed through free functions of qz::plat, not through the fixture, so
// TearDown disarms them even when a test stopped at a failed ASSERT. A plan left armed could make
// lock creations or thread starts fail in a later test.
class SyncTest : public qz::testing::SandboxTest {
 protected:
  void TearDown() override {
    qz::plat::clearLockCreationFaultForTesting();
    qz::plat::clearThreadStartFaultForTesting();
    SandboxTest::TearDown();
  }

  // Runs fn on a thread of its own and returns its result (a thread that is not the owner).
  template <typename Fn>
  static auto onOtherThread(Fn fn) {
    // The async launch policy forces a new thread; a deferred call would run on the caller, which
    // may own the lock under test. get() blocks until fn has finished, so lambdas may capture the
    // test's locals by reference.
    return std::async(std::launch::async, fn).get();
  }
};

// ---- unnamed locks ----------------------------------------------------------------------------

TEST_F(SyncTest, LockIsOwnerRecursiveAndCountsReleases) {
  auto lock = RecursiveLock::create();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->recursionCount(), 0u);
  for (uint32_t level = 1; level <= 3; ++level) {
    // The value_or fallback differs from the expected outcome, here and throughout this suite, so
    // an error result fails the comparison instead of passing for a success.
    ASSERT_EQ(lock->wait(0ms).value_or(WaitResult::TimedOut), WaitResult::Signaled);
    EXPECT_EQ(lock->recursionCount(), level);
  }

  // Another thread neither gets it nor may release it while this one holds any level.
  EXPECT_EQ(onOtherThread([&] { return lock->wait(50ms).value_or(WaitResult::Abandoned); }),
            WaitResult::TimedOut);
  // The refused release must also leave the count alone: the loop below still needs three
  // releases, from level 3 down to 0.
  EXPECT_EQ(onOtherThread([&] { return lock->release().error(); }), QZ_ERROR_NOT_OWNER);

  for (uint32_t level = 3; level >= 1; --level) {
    ASSERT_TRUE(lock->release());
    EXPECT_EQ(lock->recursionCount(), level - 1);
    // After the last release the lock is free, so try_lock on the other thread would succeed and
    // that thread would end while owning it. Hence only levels 3 and 2 are probed.
    if (level > 1) {
      EXPECT_FALSE(onOtherThread([&] { return lock->try_lock(); })) << "free too early";
    }
  }
  // This is the fourth release after three waits; the owner itself is refused once its count is
  // back at 0.
  EXPECT_EQ(lock->release().error(), QZ_ERROR_NOT_OWNER);

  // Fully released: another thread takes it (and gives it back).
  EXPECT_TRUE(onOtherThread([&] {
    // The release has to run on the thread that took the lock, before that thread ends; otherwise
    // the lock would be left abandoned.
    const bool got = lock->wait(kLongWait).value_or(WaitResult::TimedOut) == WaitResult::Signaled;
    return got && lock->release().ok();
  }));
}

// The promise only tells that the waiter is about to wait, not that it already blocks. Each
// interleaving must end in Signaled: the waiter blocks until the guard is gone, finds the lock
// free, or takes it first and makes the guard wait for its unlock.
TEST_F(SyncTest, LockWaiterIsWokenByRelease) {
  auto lock = RecursiveLock::create();
  ASSERT_TRUE(lock);
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    auto r = lock->wait(kLongWait);
    if (r && *r == WaitResult::Signaled) lock->unlock();
    return r.value_or(WaitResult::Abandoned);
  });
  {
    std::lock_guard guard(*lock);
    waiting.get_future().wait();
  }
  // The result is fetched after the guard's scope has closed. Fetching it inside would keep the
  // lock held while waiting for a thread that needs it.
  EXPECT_EQ(waiter.get(), WaitResult::Signaled);
}

TEST_F(SyncTest, LockLeftByEndedThreadIsAbandoned) {
  auto lock = RecursiveLock::create();
  ASSERT_TRUE(lock);
  // The body takes the lock and returns without releasing it. Exit code 1 reports that the wait
  // succeeded, which is checked before the main thread relies on the lock being left behind.
  auto owner = Thread::start([&] { return lock->wait(0ms).ok() ? DWORD{1} : DWORD{0}; });
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Signaled);
  ASSERT_EQ(owner->exitCode().value_or(0), 1u);

  // Abandoned still hands over ownership: the count is 1 afterwards and this thread has to release
  // the lock.
  EXPECT_EQ(lock->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Abandoned);
  EXPECT_EQ(lock->recursionCount(), 1u);
  EXPECT_TRUE(lock->release());
}

TEST_F(SyncTest, EmptyLockHandleFails) {
  RecursiveLock empty;
  EXPECT_EQ(empty.wait(0ms).error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(empty.release().error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(empty.recursionCount(), 0u);
}

// The session table creates three locks and fails as a whole when one cannot be created.
struct FaultCase {
  // Number of uses that pass before the failures begin; the next failCount uses then fail and
  // later ones pass again. For example, {1, 2} gives S, F, F, S.
  unsigned succeedFirst;
  unsigned failCount;
  const char* expected;  // outcome of four creations in a row: 'S' created, 'F' failed
};

const FaultCase kFaultCases[] = {
    {0, 0, "SSSS"},  // not armed
    {0, 1, "FSSS"},
    {1, 1, "SFSS"},
    {2, 1, "SSFS"},
    {1, 2, "SFFS"},
};

TEST_F(SyncTest, LockCreationFailsWhereTheHookSays) {
  for (const auto& c : kFaultCases) {
    // Arming replaces the plan of the previous case. No case needs more than three uses
    // (succeedFirst + failCount), so the fourth creation succeeds and each plan is spent when its
    // case ends.
    qz::plat::failLockCreationForTesting(c.succeedFirst, c.failCount);
    std::string outcome;
    for (int i = 0; i < 4; ++i) {
      auto lock = RecursiveLock::create();
      outcome += lock ? 'S' : 'F';
      if (!lock) {
        EXPECT_EQ(lock.error(), QZ_ERROR_NOT_ENOUGH_MEMORY);
      }
    }
    EXPECT_EQ(outcome, c.expected) << "succeedFirst " << c.succeedFirst << " fail " << c.failCount;
  }
}

TEST_F(SyncTest, ThreadStartFailsWhereTheHookSays) {
  for (const auto& c : kFaultCases) {
    qz::plat::failThreadStartForTesting(c.succeedFirst, c.failCount);
    std::string outcome;
    for (int i = 0; i < 4; ++i) {
      auto thread = Thread::start([] { return DWORD{0}; });
      outcome += thread ? 'S' : 'F';
      if (!thread) {
        EXPECT_EQ(thread.error(), QZ_ERROR_NOT_ENOUGH_MEMORY);
      }
    }
    EXPECT_EQ(outcome, c.expected) << "succeedFirst " << c.succeedFirst << " fail " << c.failCount;
  }
}

// A program under test arms the same hooks through its environment.
TEST_F(SyncTest, EnvironmentArmsTheFaultHooksOfAProgram) {
  // A single number lets that many uses pass and then fails one, hence ok, fail, ok for three
  // locks. The form "0:2" gives both numbers, so the first two thread starts fail and the third
  // works. Both variables must be set before the helper is spawned.
  sandbox().setEnv("QZ_FAIL_LOCK_CREATE", "1");
  sandbox().setEnv("QZ_FAIL_THREAD_START", "0:2");
  pid_t pid = sandbox().spawn({QZ_NAMED_MUTEX_HELPER, "faults"}, {false, "faults"});
  ASSERT_GT(pid, 0);
  auto status = sandbox().waitFor(pid, kLongWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 0) << sandbox().output("faults", true);
  EXPECT_EQ(sandbox().output("faults"),
            "lock ok\nlock fail 8\nlock ok\nthread fail 8\nthread fail 8\nthread ok\n");
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(SyncTest, ThreadIsStillActiveUntilItsBodyReturns) {
  const DWORD kExitCodes[] = {0, 1, 42, 0xFFFFFFFFu};
  for (DWORD code : kExitCodes) {
    std::promise<void> go;
    // A shared future can be copied into the body, so the thread holds the gate by itself. Until
    // go is set the body cannot return, which makes the checks for a running thread independent of
    // timing.
    auto released = go.get_future().share();
    auto thread = Thread::start([released, code] {
      released.wait();
      return code;
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->exitCode().value_or(0), qz::plat::kStillActive);
    EXPECT_FALSE(thread->ended());
    EXPECT_EQ(thread->wait(20ms).value_or(WaitResult::Signaled), WaitResult::TimedOut);

    go.set_value();
    EXPECT_EQ(thread->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Signaled);
    EXPECT_TRUE(thread->ended());
    // The usual fallback of 0 is one of the codes tested here and would hide an error, so a value
    // next to kStillActive is used instead.
    EXPECT_EQ(thread->exitCode().value_or(qz::plat::kStillActive - 1), code);
  }
}

TEST_F(SyncTest, ThreadIdIsTheLinuxTid) {
  std::promise<void> go;
  auto released = go.get_future().share();
  std::atomic<DWORD> seenInside{0};
  auto thread = Thread::start([&, released] {
    seenInside = qz::plat::currentThreadId();
    released.wait();
    return DWORD{0};
  });
  ASSERT_TRUE(thread);
  auto id = thread->id();
  ASSERT_TRUE(id);  // known as soon as start() returns
  EXPECT_NE(*id, qz::plat::currentThreadId());
  EXPECT_EQ(qz::plat::currentThreadId(), static_cast<DWORD>(gettid()));
  // The /proc entry exists only while the thread lives, so this look-up has to come before the
  // gate is opened.
  struct stat st {};
  EXPECT_EQ(stat(("/proc/self/task/" + std::to_string(*id)).c_str(), &st), 0);
  go.set_value();
  ASSERT_EQ(thread->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Signaled);
  EXPECT_EQ(seenInside.load(), *id);
}

TEST_F(SyncTest, HandleValuesAreDistinctMessageParameters) {
  auto a = Thread::start([] { return DWORD{0}; });
  auto b = Thread::start([] { return DWORD{0}; });
  ASSERT_TRUE(a && b);
  // Both handles are still held here, so their values must differ even if the two bodies have
  // already returned.
  const uint64_t va = a->handleValue(), vb = b->handleValue();
  EXPECT_NE(va, 0u);
  EXPECT_NE(va, vb);
  for (uint64_t v : {va, vb}) {
    EXPECT_EQ(v % 4, 0u);
    EXPECT_LT(v, uint64_t{1} << 32);
    EXPECT_EQ(static_cast<uint64_t>(static_cast<WPARAM>(v)), v);
  }
  // The handle value moves along with the handle. The source becomes an empty handle whose calls
  // report an error.
  Thread moved = std::move(*a);
  EXPECT_EQ(moved.handleValue(), va);
  EXPECT_FALSE(a->valid());
  EXPECT_EQ(a->exitCode().error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(a->wait(0ms).error(), QZ_ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, ClosingTheHandleLeavesTheThreadRunning) {
  std::promise<void> go;
  auto released = go.get_future().share();
  // Declared outside the inner block, so it outlives the handle. The value arriving after the gate
  // opens shows that the body ran on once its handle was gone.
  std::promise<DWORD> finished;
  auto result = finished.get_future();
  {
    auto thread = Thread::start([released, &finished] {
      released.wait();
      finished.set_value(7);
      return DWORD{7};
    });
    ASSERT_TRUE(thread);
  }  // CloseHandle while it waits
  go.set_value();
  ASSERT_EQ(result.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(result.get(), 7u);
}

// Uses `depth` frames of 6144-byte buffers, as the system's connection threads do.
__attribute__((noinline)) int useStack(int depth) {
  volatile char buffer[6144];
  // The volatile writes, 256 bytes apart, touch every page of the frame, so a stack that is too
  // small is really run into and not merely reserved past.
  for (size_t i = 0; i < sizeof buffer; i += 256) buffer[i] = static_cast<char>(depth);
  int sum = buffer[0] + buffer[sizeof buffer - 256];
  if (depth > 0) sum += useStack(depth - 1);
  return sum + buffer[128];
}

TEST_F(SyncTest, SmallRequestedStacksAreRaised) {
  // The requests cover zero, tiny sizes, sizes that are not a multiple of a page, and one of just
  // over 3 MiB. Each thread must get at least the larger of its request and kMinimumThreadStack.
  const size_t kRequests[] = {0, 1, 8 * 1024, 8192 + 1, 3 * 1024 * 1024 + 1};
  for (size_t requested : kRequests) {
    std::atomic<size_t> actual{0};
    auto thread = Thread::start(
        [&] {
          pthread_attr_t attr;
          size_t size = 0;
          // The size is read from inside the thread, independently of what stackSize() reports. If
          // the query fails, size stays 0 and the check against the wanted size fails.
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
          }
          actual = size;
          // Depths 12 down to 0 make 13 frames, about 80 KB of buffers, roughly ten times the 8
          // KiB that some of the cases ask for.
          return static_cast<DWORD>(useStack(12) >= 0 ? 1 : 2);
        },
        requested);
    ASSERT_TRUE(thread) << requested;
    ASSERT_EQ(thread->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Signaled);
    EXPECT_EQ(thread->exitCode().value_or(0), 1u);
    const size_t wanted = std::max(requested, qz::plat::kMinimumThreadStack);
    EXPECT_GE(thread->stackSize(), wanted) << requested;
    EXPECT_GE(actual.load(), wanted) << requested;
  }
}

TEST_F(SyncTest, StartRefusesAnEmptyBody) {
  // An empty body is refused by start() itself, so the caller gets the error instead of a thread
  // with nothing to run.
  EXPECT_EQ(Thread::start(Thread::Body{}).error(), QZ_ERROR_INVALID_PARAMETER);
}

}  // namespace
