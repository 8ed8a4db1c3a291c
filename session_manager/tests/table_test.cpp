// The session table: the hash, probing, reservation and eviction, look-ups of established slots
// only, release, the resolution rule, PID lists, lock creation failure and the lock order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz/plat/sync.h"
#include "qz/plat/time.h"
#include "qz/sesmond/session_table.h"
#include "seed.h"

namespace qz::sesmond {
namespace {

using testing::seedSession;
using testing::SeedSession;

// A table of n slots whose clock the test sets.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qz::plat::setWallClockForTesting([this] { return clock_; });
  }
  void TearDown() override { qz::plat::setWallClockForTesting({}); }

  SessionTable& table(int n) {
    table_ = std::make_unique<SessionTable>(&testing::releaseSeeded);
    EXPECT_EQ(table_->InitSlots(n), 0);
    return *table_;
  }
  int seed(const std::string& name, std::vector<std::string> pids = {}) {
    SeedSession s;
    s.name = name;
    s.pids = std::move(pids);
    return seedSession(*table_, s);
  }
  // A name of three letters whose hash is h in a table of n slots.
  static std::string nameWithHash(uint32_t h, int n, char first = 'a') {
    for (char b = 'a'; b <= 'z'; ++b)
      for (char c = 'a'; c <= 'z'; ++c) {
        std::string name{first, b, c};
        if (sman_hash(name, n) == h) return name;
      }
    return {};
  }

  int64_t clock_ = 1'700'000'000;
  std::unique_ptr<SessionTable> table_;
};

TEST(SessionHash, SumsSignedBytesAndPositions) {
  struct Case {
    std::string name;
    int slots;
    uint32_t expected;
  };
  const Case cases[] = {
      {"ab", 128, 68},                   // (97 + 0) + (98 + 1) = 196
      {"abc", 200, 97},                  // 297
      {"", 128, 0},
      {"a", 1, 0},
      {std::string("\xff"), 128, 127},   // -1 wraps to 0xFFFFFFFF
      {std::string("\xff\xff"), 1000, 295},  // (-1 + 0) + (-1 + 1) = -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sman_hash(c.name, c.slots), c.expected);
  }
}

TEST_F(TableTest, InsertProbesFromTheHashAndWrapsAround) {
  auto& t = table(8);
  const std::string a = nameWithHash(7, 8, 'a');
  const std::string b = nameWithHash(7, 8, 'b');
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(seed(a), 7);
  EXPECT_EQ(t.sman_insert(b), 0);  // 7 is taken: the probe wraps to 0
  // A reserved slot is invisible to look-ups, under its own name too, and stays free: the next
  // insert that probes it takes it again (connects are serialised, so only one is ever open).
  EXPECT_EQ(t.sman_search(b), -1);
  EXPECT_EQ(t.slot(0)->free, 1);
  const std::string c = nameWithHash(0, 8, 'c');
  EXPECT_EQ(t.sman_insert(c), 0);
  EXPECT_EQ(t.slot(0)->name, c);
  EXPECT_EQ(t.sman_insert(std::nullopt), -1);
  EXPECT_EQ(t.sman_insert(std::string(kSlotNameSize, 'x')), -1);  // would be cut
  EXPECT_GE(t.sman_insert(std::string(kSlotNameSize - 1, 'x')), 0);
}

TEST_F(TableTest, EstablishedSessionsAreFoundByExactNameAndRefreshed) {
  auto& t = table(8);
  const int i = seed("h:443:80:1234");
  ASSERT_GE(i, 0);
  clock_ += 100;
  EXPECT_EQ(t.sman_search("h:443:80:1234"), i);
  EXPECT_EQ(t.slot(i)->lastUsed, clock_);
  EXPECT_EQ(t.sman_search("H:443:80:1234"), -1);  // case counts
  EXPECT_EQ(t.sman_search("h:443:80:123"), -1);
  // Inserting the name again gives the same slot, refreshed.
  clock_ += 5;
  EXPECT_EQ(t.sman_insert("h:443:80:1234"), i);
  EXPECT_EQ(t.slot(i)->lastUsed, clock_);
}

TEST_F(TableTest, FullTableEvictsTheLeastRecentlyUsedSlot) {
  struct Case {
    const char* what;
    std::vector<int64_t> ages;  // seconds before now at which slot i was last used
    int expected;               // -1: the new name's start slot
  };
  const Case cases[] = {
      {"the oldest", {5, 9, 3, 1}, 1},
      {"the lower index among equally old", {2, 7, 7, 1}, 1},
      {"the start slot when all are from this second", {0, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& t = table(4);
    std::vector<int> slots;
    for (int i = 0; i < 4; ++i) {
      const int s = seed(nameWithHash(static_cast<uint32_t>(i), 4, 'p'), {"100" + std::to_string(i)});
      ASSERT_EQ(s, i);
      t.slot(s)->lastUsed = static_cast<int32_t>(clock_ - c.ages[static_cast<std::size_t>(i)]);
    }
    const std::string fresh = nameWithHash(2, 4, 'q');
    const int released = testing::releasedChannels();
    const int victim = t.sman_insert(fresh);
    EXPECT_EQ(victim, c.expected < 0 ? 2 : c.expected);
    // The victim now carries the new name, without the old channel and PIDs, and is not visible
    // until its connect completes.
    SessionSlot* v = t.slot(victim);
    EXPECT_EQ(v->name, fresh);
    EXPECT_EQ(v->channel, nullptr);
    EXPECT_TRUE(v->pids.empty());
    EXPECT_EQ(v->free, 0);
    EXPECT_EQ(v->lastUsed, clock_);
    EXPECT_EQ(testing::releasedChannels(), released + 1);
    EXPECT_EQ(t.sman_search(fresh), -1);
  }
}

TEST_F(TableTest, ReleaseClearsTheSlotButKeepsLastUsedAndSequence) {
  auto& t = table(8);
  SeedSession s;
  s.name = "&h:443:80";
  s.pids = {"1", "2"};
  s.location = 1;
  s.ofnPath = "C:\\cert";
  s.password = "ENC";
  s.sequence = 77;
  const int i = seedSession(t, s);
  ASSERT_GE(i, 0);
  const int32_t used = t.slot(i)->lastUsed;
  const int released = testing::releasedChannels();
  t.sman_release(i);
  const SessionSlot* r = t.slot(i);
  EXPECT_EQ(r->free, 1);
  EXPECT_EQ(r->channel, nullptr);
  EXPECT_EQ(r->location, -1);
  EXPECT_TRUE(r->name.empty() && r->address.empty() && r->ports.empty() && r->ofnPath.empty());
  EXPECT_TRUE(r->pids.empty());
  EXPECT_EQ(r->userInfo.password[0], '\0');
  EXPECT_EQ(r->lastUsed, used);
  EXPECT_EQ(r->sequence, 77);
  EXPECT_EQ(testing::releasedChannels(), released + 1);
  EXPECT_EQ(t.sman_search("&h:443:80"), -1);
}

TEST_F(TableTest, ResolveSessionNameFindsPerProcessThenSharedSessions) {
  struct Case {
    const char* value;
    const char* expected;  // name of the slot found, or nullptr
  };
  const Case cases[] = {
      {"h:443:80", "&h:443:80"},          // three fields: only the shared session
      {"h:443:80:1234", "h:443:80:1234"},  // the per-process session first
      {"h:443:80:999", "&h:443:80"},       // else the shared one of its first three fields
      {"h::443:80::999", "&h:443:80"},     // runs of ":" are one separator
      {"h::443:::80", nullptr},            // three fields: only "&h::443:::80", which is absent
      {"h:443", nullptr},                  // "&h:443" does not exist
      {"x:1:2", nullptr},
  };
  auto& t = table(16);
  seed("&h:443:80");
  seed("h:443:80:1234");
  seed("h::443:::80");  // reachable by an exact look-up only
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const int i = t.ResolveSessionName(c.value);
    if (!c.expected) {
      EXPECT_EQ(i, -1);
      continue;
    }
    ASSERT_GE(i, 0);
    EXPECT_EQ(t.slot(i)->name, c.expected);
  }
  EXPECT_GE(t.sman_search("h::443:::80"), 0);
}

TEST_F(TableTest, PidListsKeepOrderAndRefuseDuplicates) {
  auto& t = table(4);
  const int i = seed("&h:1:2");
  EXPECT_EQ(t.DeletePID(i, "5"), 0);  // empty list
  EXPECT_EQ(t.AppendPID(i, "5"), 0);
  EXPECT_EQ(t.AppendPID(i, "7"), 0);
  EXPECT_EQ(t.AppendPID(i, "5"), 0);  // listed: unchanged
  EXPECT_EQ(t.AppendPID(i, "123456789012345"), 0);  // cut to 11 characters
  EXPECT_EQ(t.slot(i)->pids, (std::vector<std::string>{"5", "7", "12345678901"}));
  EXPECT_EQ(t.slot(i)->pidCount(), 3);
  EXPECT_EQ(t.DeletePID(i, "9"), -1);
  EXPECT_EQ(t.DeletePID(i, "5"), 0);
  EXPECT_EQ(t.slot(i)->pids, (std::vector<std::string>{"7", "12345678901"}));
  EXPECT_EQ(t.DeleteAllPID(i), 0);
  EXPECT_TRUE(t.slot(i)->pids.empty());
  EXPECT_EQ(t.AppendPID(99, "1"), -1);
}

TEST_F(TableTest, LockCreationFailureLeavesNoTable) {
  SessionTable t(&testing::releaseSeeded);
  qz::plat::failLockCreationForTesting(1);  // the second lock fails
  EXPECT_EQ(t.InitSlots(8), -1);
  qz::plat::clearLockCreationFaultForTesting();
  EXPECT_FALSE(t.exists());
  EXPECT_EQ(t.sman_insert("a"), -1);
  EXPECT_EQ(t.InitSlots(0), 0);  // below 1: the default
  EXPECT_EQ(t.numSlots(), kDefaultNumSlots);
  EXPECT_EQ(t.InitSlots(4), 0);  // exists: unchanged
  EXPECT_EQ(t.numSlots(), kDefaultNumSlots);
}

TEST_F(TableTest, FreeSlotsReleasesEveryChannelAndEndsTheTable) {
  auto& t = table(4);
  seed("&a:1:2");
  seed("&b:1:2");
  const int released = testing::releasedChannels();
  t.FreeSlots();
  EXPECT_EQ(testing::releasedChannels(), released + 2);
  EXPECT_FALSE(t.exists());
  EXPECT_EQ(t.sman_search("&a:1:2"), -1);
  EXPECT_EQ(t.ResolveSessionName("a:1:2"), -1);
  EXPECT_EQ(t.slot(0), nullptr);
  EXPECT_EQ(t.InitSlots(4), 0);  // and can be made again
  EXPECT_TRUE(t.exists());
}

TEST_F(TableTest, LocksTakenOutOfOrderAbortTheProcess) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  auto& t = table(4);
  EXPECT_DEATH(
      {
        SessionTable::Guard tableLock(t, SessionTable::Lock::Table);
        SessionTable::Guard location(t, SessionTable::Lock::Location);
      },
      "out of order");
  // The stated order, and taking a held lock again, are fine.
  SessionTable::Guard connect(t, SessionTable::Lock::Connect);
  SessionTable::Guard location(t, SessionTable::Lock::Location);
  SessionTable::Guard tableLock(t, SessionTable::Lock::Table);
  SessionTable::Guard again(t, SessionTable::Lock::Location);
  EXPECT_EQ(t.sman_search("none"), -1);
}

}  // namespace
}  // namespace qz::sesmond
