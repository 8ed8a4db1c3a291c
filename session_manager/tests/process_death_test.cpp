// The process-death procedure: the waits and checks it makes, what it does to sessions, and when
// it ends the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "fakes.h"
#include "qz/sesmond/process_death.h"
#include "qz/sesmond/program.h"
#include "seed.h"

namespace qz::sesmond {
namespace {

using testing::RecordingMainLink;
using testing::ScriptedWatch;
using testing::SeedSession;

// The number is read from the leading digits, so "12ab" gives 12 and "abc" gives 0. With the
// marker, the PID text ends at the first colon: "42:x:NO_PROCCHECK" keeps "42". The marker is
// matched by exact case, so the lower-case form does not skip the check and stays in the PID text.
TEST(ProcessDeathValue, PidAndCheckMarker) {
  struct Case {
    const char* value;
    DWORD pid;
    const char* pidText;
    bool skip;
  };
  const Case cases[] = {
      {"1234", 1234, "1234", false},
      {"1234:NO_PROCCHECK", 1234, "1234", true},
      {"42:x:NO_PROCCHECK", 42, "42", true},
      {"12ab", 12, "12ab", false},
      {"abc", 0, "abc", false},
      {":NO_PROCCHECK", 0, "", true},
      {"77:no_proccheck", 77, "77:no_proccheck", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto n = parseProcessDeathValue(c.value);
    EXPECT_EQ(n.pid, c.pid);
    EXPECT_EQ(n.pidText, c.pidText);
    EXPECT_EQ(n.skipCheck, c.skip);
  }
}

// Each test gets a fresh table of eight slots. The scripted watch supplies the check results and
// records the waits and checks, and the main link counts the requests to end the program, so no
// real process or delay is involved.
class ProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(table_.InitSlots(8), 0); }
  // Returns the slot index, which the tests use to look at the session after the procedure has
  // run.
  int seed(const std::string& name, std::vector<std::string> pids) {
    SeedSession s;
    s.name = name;
    s.pids = std::move(pids);
    return testing::seedSession(table_, s);
  }
  // The screen lock counts as absent by default, the setting in which an emptied table ends the
  // program. An expected count of zero end requests therefore means something in these tests.
  DeathOutcome run(const std::string& value, bool screenLockAbsent = true) {
    return runProcessDeath(table_, watch_, parseProcessDeathValue(value), screenLockAbsent, main_);
  }
  SessionTable table_{&testing::releaseSeeded};
  ScriptedWatch watch_;
  RecordingMainLink main_;
};

TEST_F(ProcessDeathTest, WaitsAndChecks) {
  struct Case {
    const char* what;
    const char* value;
    std::vector<Liveness> script;
    std::vector<long long> waits;
    std::size_t checks;
    DeathOutcome outcome;
  };
  // One wait comes before each check: 1000 before the first, then 3000 before each of the other
  // nine. That is 28000 in all, with no wait after the tenth check.
  const std::vector<long long> tenChecks = {1000, 3000, 3000, 3000, 3000, 3000,
                                            3000, 3000, 3000, 3000};
  const Case cases[] = {
      {"no check", "4321:NO_PROCCHECK", {Liveness::Running}, {1000}, 0, DeathOutcome::Applied},
      {"gone at once", "4321", {Liveness::Gone}, {1000}, 1, DeathOutcome::Applied},
      {"gone later", "4321", {Liveness::Running, Liveness::Running, Liveness::Gone},
       {1000, 3000, 3000}, 3, DeathOutcome::Applied},
      {"failed queries count as checks", "4321",
       {Liveness::QueryFailed, Liveness::Running, Liveness::QueryFailed, Liveness::Gone},
       {1000, 3000, 3000, 3000}, 4, DeathOutcome::Applied},
      {"running for ten checks", "4321", std::vector<Liveness>(10, Liveness::Running), tenChecks,
       10, DeathOutcome::StillRunning},
      {"failing for ten checks", "4321", std::vector<Liveness>(10, Liveness::QueryFailed),
       tenChecks, 10, DeathOutcome::StillRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An applied case frees its target, so every case starts again from a new table with both
    // sessions in place.
    table_.FreeSlots();
    ASSERT_EQ(table_.InitSlots(8), 0);
    const int keep = seed("&keep:1:2", {"1"});
    const int target = seed("&target:1:2", {"4321"});
    // The watch keeps its records between runs. Without the clearing, the three checks of "gone
    // later" would be added to the one of "gone at once" and be counted as four.
    watch_.script.assign(c.script.begin(), c.script.end());
    watch_.waits.clear();
    watch_.checked.clear();
    EXPECT_EQ(run(c.value), c.outcome);
    EXPECT_EQ(watch_.waits, c.waits);
    EXPECT_EQ(watch_.checked.size(), c.checks);
    const bool applied = c.outcome == DeathOutcome::Applied;
    // The session of PID 1 must survive each case. It also keeps the table from becoming empty,
    // which would turn Applied into TableEmpty and request the end of the program.
    EXPECT_EQ(table_.slot(target)->free, applied ? 1 : 0);
    EXPECT_EQ(table_.slot(keep)->free, 0);
  }
  EXPECT_EQ(main_.endRequests, 0);
}

TEST_F(ProcessDeathTest, OnlyOrSharedPidAndTheEndOfTheProgram) {
  const int only = seed("&a:1:2", {"42"});
  // The PID to be removed stands in the middle, so the test also shows that the remaining ones
  // keep their order.
  const int shared = seed("&b:1:2", {"7", "42", "8"});
  const int other = seed("&c:1:2", {"9"});
  EXPECT_EQ(run("42:NO_PROCCHECK"), DeathOutcome::Applied);
  EXPECT_EQ(table_.slot(only)->free, 1);
  EXPECT_EQ(table_.slot(shared)->free, 0);
  EXPECT_EQ(table_.slot(shared)->pids, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(table_.slot(other)->pids, (std::vector<std::string>{"9"}));
  EXPECT_EQ(main_.endRequests, 0);

  // The last sessions go: with a screen-lock module the program stays, without it it ends.
  EXPECT_EQ(run("9:NO_PROCCHECK", /*screenLockAbsent=*/false), DeathOutcome::Applied);
  // The shared session still holds "8" after this, so the table is not empty and the outcome is
  // Applied. Only the next notice empties it.
  EXPECT_EQ(run("7:NO_PROCCHECK"), DeathOutcome::Applied);
  EXPECT_EQ(main_.endRequests, 0);
  EXPECT_EQ(run("8:NO_PROCCHECK"), DeathOutcome::TableEmpty);
  EXPECT_EQ(main_.endRequests, 1);
  // An empty table ends the program whatever the PID.
  EXPECT_EQ(run("5555:NO_PROCCHECK"), DeathOutcome::TableEmpty);
  // Each notice that finds the table empty makes its own request, so the count goes from 1 to 2.
  EXPECT_EQ(main_.endRequests, 2);
}

TEST_F(ProcessDeathTest, AStoppedWatchChangesNothing) {
  const int s = seed("&a:1:2", {"42"});
  watch_.stop();
  // The marker skips the check but not the first wait, so a stopped watch holds back this form
  // too, before the table is touched.
  EXPECT_EQ(run("42:NO_PROCCHECK"), DeathOutcome::Stopped);
  EXPECT_EQ(run("42"), DeathOutcome::Stopped);
  EXPECT_EQ(table_.slot(s)->free, 0);
  EXPECT_EQ(main_.endRequests, 0);
}

// The threads of mailslot notices do not pile up: ended ones are joined at the next start,
// running ones stay until joinAll.
TEST(ProcessWatchThreads, EndedThreadsAreJoinedAsNoticesCome) {
  ProcessWatchThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    // Shared with the thread's body, because this iteration can end as soon as the future is
    // ready, while set_value is still returning in the other thread.
    auto finished = std::make_shared<std::promise<void>>();
    auto f = finished->get_future();
    ASSERT_TRUE(threads.start([&ran, finished] {
      ++ran;
      finished->set_value();
    }));
    // Shows only that the body has run. The thread itself may still be ending, which is why the
    // count is polled below.
    f.wait();
  }
  EXPECT_EQ(ran, 50);
  // Every body has run; their threads end on their own and are joined without joinAll (the
  // bound only stops a hang).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads.kept() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads.kept(), 0u);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(threads.start([released] { released.wait(); }));
  // This body blocks until the release, so its thread cannot have been joined yet.
  EXPECT_GE(threads.kept(), 1u);
  // Must come before joinAll, which would otherwise wait forever for the blocked body.
  release.set_value();
  threads.joinAll();
  EXPECT_EQ(threads.kept(), 0u);
}

}  // namespace
}  // namespace qz::sesmond
