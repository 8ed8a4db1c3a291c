// Unit tests of the restart manager's core: the request lines, the address checks, the browser's
// parameter string, the tab table with its watch pass, the recent list's rotation and the
// settings.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qz/plat/env.h"
#include "qz/rebrow/program.h"
#include "qz/rebrow/request.h"
#include "qz/rebrow/settings.h"
#include "qz/rebrow/tables.h"

namespace qz::rebrow {
namespace {

using Strings = std::vector<std::string>;

TEST(RebrowRequest, CommandsAreComparedExactly) {
  EXPECT_EQ(parseCommand("RESTART_IE"), Command::RestartIe);
  EXPECT_EQ(parseCommand("RESTART_IE_NOMERGE"), Command::RestartIeNoMerge);
  // Each string is a near miss: empty, wrong case, a trailing blank, a bare prefix, one character
  // too many. Unlike request lines and answers, a command gets no trimming before it is compared.
  for (const char* other : {"", "restart_ie", "RESTART_IE ", "RESTART", "RESTART_IE_NOMERGEX"})
    EXPECT_FALSE(parseCommand(other).has_value()) << other;
  EXPECT_EQ(errorReply(-2101), "ERROR\n-2101\n");
}

TEST(RebrowRequest, LinesFillTheRequestUntilWarning) {
  struct Case {
    Strings lines;
    int code;  // of the first refused line, else 0
    bool complete;
    std::string pid, tid, hostname, warning;
  };
  // Only the rows with a WARNING line expect complete to be true; PID and TID alone leave it
  // false. A line splits at its first equals sign, so "HOSTNAME=a=b" gives the host name "a=b".
  // Keys are case-sensitive, and an unknown key is refused like a line with no key.
  const Case cases[] = {
      {{"PID=12", "TID=34", "HOSTNAME=http://a.example/x?y=1", "WARNING=NO"}, 0, true, "12",
       "34", "http://a.example/x?y=1", "NO"},
      // Trailing blanks, tabs and line ends go; leading ones stay; a later line replaces.
      {{"TID=1 \t\r", "TID=7", "PID= 5", "WARNING=YES \t"}, 0, true, " 5", "7", "", "YES"},
      {{"PID=1", "TID=2"}, 0, false, "1", "2", "", ""},
      {{"PID=1", "COOKIE=2"}, kErrBadRequest, false, "1", "", "", ""},
      {{"no equals sign"}, kErrBadRequest, false, "", "", "", ""},
      {{"pid=1"}, kErrBadRequest, false, "", "", "", ""},
      {{"HOSTNAME=a=b"}, 0, false, "", "", "a=b", ""},
  };
  for (const auto& c : cases) {
    RestartRequest r;
    int code = 0;
    for (const auto& l : c.lines) {
      // The loop stops at the first refusal, so code belongs to that line and the fields keep what
      // earlier lines stored: "PID=1" followed by "COOKIE=2" still leaves pid at "1".
      code = addRequestLine(r, l);
      if (code != 0) break;
    }
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.tid, c.tid);
    EXPECT_EQ(r.hostname, c.hostname);
    EXPECT_EQ(r.warning, c.warning);
  }
}

TEST(RebrowRequest, ChecksIdsAddressesAndAnswers) {
  struct Case {
    std::string pid, tid, hostname;
    int code;
  };
  const Case cases[] = {
      {"1", "2", "http://a.example/", 0},
      {"1", "2", "", 0},
      {"1", "2", "http://a.example/it's", 0},  // single quotes are fine
      {"", "2", "x", kErrBadRequest},
      {"1", "", "x", kErrBadRequest},
      {"1", "2", "-nomerge", kErrBadRequest},
      {"1", "2", "http://a b", kErrBadRequest},
      {"1", "2", "http://a\tb", kErrBadRequest},
      {"1", "2", "http://a\"b", kErrBadRequest},
      {"1", "2", std::string("http://a\x01", 9), kErrBadRequest},
      {"1", "2", "http://a\x7f", kErrBadRequest},
  };
  for (const auto& c : cases) {
    // The values go in by position: pid, tid, hostname, warning, complete. The first four are all
    // strings, so reordering those members would still compile and quietly test the wrong ones.
    RestartRequest r{c.pid, c.tid, c.hostname, "NO", true};
    EXPECT_EQ(checkRequest(r), c.code) << c.pid << "|" << c.tid << "|" << c.hostname;
  }
  // Only the start of the warning value counts, and its case matters: "YES!" asks for
  // confirmation, while "yes" and the shorter "YE" do not.
  EXPECT_TRUE((RestartRequest{"1", "2", "", "YES!", true}).wantsConfirmation());
  EXPECT_FALSE((RestartRequest{"1", "2", "", "yes", true}).wantsConfirmation());
  EXPECT_FALSE((RestartRequest{"1", "2", "", "YE", true}).wantsConfirmation());

  EXPECT_EQ(parseAnswer("STOP"), Answer::Stop);
  // Trailing blanks, tabs and line ends are dropped before the comparison, but a leading blank is
  // not, which is why " STOP" is refused below.
  EXPECT_EQ(parseAnswer("CONTINUE \t\r\n"), Answer::Continue);
  for (const char* other : {"", "stop", " STOP", "CONTINUE!", "OK"})
    EXPECT_FALSE(parseAnswer(other).has_value()) << other;
}

TEST(RebrowRequest, BrowserParametersAreTheAddressAsItIs) {
  EXPECT_EQ(browserParameters(Command::RestartIe, "http://a.example/?q=1&r='2'"),
            "http://a.example/?q=1&r='2'");
  EXPECT_EQ(browserParameters(Command::RestartIeNoMerge, "http://a.example/"),
            "-nomerge http://a.example/");
  EXPECT_EQ(browserParameters(Command::RestartIe, ""), "");
}

TEST(RebrowTables, TabEntriesAreTwoDecimalIds) {
  EXPECT_EQ(tabEntry(4242, 4243), "4242:4243");
  auto ids = parseTabEntry("4242:4243");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->pid, 4242u);
  EXPECT_EQ(ids->tid, 4243u);
  // Zero is refused for either id, as are a sign, a blank inside the entry and a third part, so an
  // entry that parses holds two nonzero numbers.
  for (const char* bad : {"", "1", "1:", ":2", "0:2", "1:0", "a:2", "1:2:3", "-1:2", "1 :2"})
    EXPECT_FALSE(parseTabEntry(bad).has_value()) << bad;
}

TEST(RebrowTables, TheTabTableFillsFirstEmptySlotsAndRefusesWhenFull) {
  TabTable table(3);
  EXPECT_EQ(table.capacity(), 3u);
  EXPECT_TRUE(table.add("1:1"));
  EXPECT_TRUE(table.add("2:2"));
  EXPECT_TRUE(table.add("3:3"));
  EXPECT_FALSE(table.add("4:4"));
  EXPECT_TRUE(table.contains("2:2"));
  EXPECT_FALSE(table.contains("4:4"));
  EXPECT_FALSE(table.contains(""));
  EXPECT_EQ(TabTable().capacity(), kTabTableSize);

  // The watch pass frees the middle slot; the next tab takes it.
  std::set<DWORD> processes = {1, 2, 3};
  // Process 2 still runs but its thread 2 is missing, so "2:2" must go because of the thread check
  // alone.
  std::set<std::pair<DWORD, DWORD>> threads = {{1, 1}, {3, 3}};
  TabLiveness live{[&](DWORD p) { return processes.count(p) > 0; },
                   [&](DWORD p, DWORD t) { return threads.count({p, t}) > 0; }};
  EXPECT_TRUE(table.prune(live));
  EXPECT_EQ(table.entries(), (Strings{"1:1", "3:3"}));
  EXPECT_TRUE(table.add("5:5"));
  // Entries come back in slot order, not in the order they were added: the newest, "5:5", stands
  // in the middle.
  EXPECT_EQ(table.entries(), (Strings{"1:1", "5:5", "3:3"}));
}

TEST(RebrowTables, TheWatchPassSkipsEmptySlotsAndDropsWholeProcesses) {
  struct Case {
    const char* name;
    Strings slots;  // "" is an empty slot
    std::set<DWORD> processes;
    std::set<std::pair<DWORD, DWORD>> threads;
    // The result expected of prune: false for the table of empty slots, true for the others,
    // whether or not the pass dropped an entry.
    bool sawAny;
    Strings left;
  };
  const Case cases[] = {
      {"empty table", {"", "", ""}, {}, {}, false, {}},
      {"all alive behind a hole", {"", "7:70", "", "8:80"}, {7, 8}, {{7, 70}, {8, 80}}, true,
       {"7:70", "8:80"}},
      {"a gone process takes all its tabs",
       {"7:70", "8:80", "7:71"}, {8}, {{8, 80}}, true, {"8:80"}},
      {"a gone thread goes alone", {"7:70", "7:71"}, {7}, {{7, 71}}, true, {"7:71"}},
      {"an unreadable entry goes", {"x", "7:70"}, {7}, {{7, 70}}, true, {"7:70"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TabTable table(c.slots.size());
    // Fill every slot, then empty the holes through a pass that sees them gone.
    for (std::size_t i = 0; i < c.slots.size(); ++i)
      ASSERT_TRUE(table.add(c.slots[i].empty() ? "999:" + std::to_string(i + 1) : c.slots[i]));
    // Only process 999 counts as gone, and each thread as alive, so this pass frees the
    // placeholder slots and leaves the case's live tabs where they are. A case must therefore not
    // use 999 as a process id of its own.
    TabLiveness holesGone{[](DWORD p) { return p != 999; }, [](DWORD, DWORD) { return true; }};
    (void)table.prune(holesGone);
    TabLiveness live{[&](DWORD p) { return c.processes.count(p) > 0; },
                     [&](DWORD p, DWORD t) { return c.threads.count({p, t}) > 0; }};
    EXPECT_EQ(table.prune(live), c.sawAny);
    EXPECT_EQ(table.entries(), c.left);
  }
}

TEST(RebrowTables, TheRecentListKeepsTheLastFiveRequesters) {
  RecentList recent;
  // Asked before anything is added: an unused slot must not match an empty requester.
  EXPECT_FALSE(recent.contains(""));
  recent.add("A");
  for (const char* other : {"B", "C", "D", "E"}) {
    EXPECT_TRUE(recent.contains("A"));  // within the next four restarts
    recent.add(other);
  }
  EXPECT_TRUE(recent.contains("A"));
  EXPECT_EQ(recent.entries(), (Strings{"A", "B", "C", "D", "E"}));
  recent.add("F");  // overwrites the oldest, the first slot
  EXPECT_FALSE(recent.contains("A"));
  EXPECT_EQ(recent.entries(), (Strings{"F", "B", "C", "D", "E"}));
  // The write position moves on by one slot, so the seventh requester replaces "B" in the second
  // slot. The list is in slot order, and the oldest entry is now "C" in the third.
  recent.add("G");
  EXPECT_EQ(recent.entries(), (Strings{"F", "G", "C", "D", "E"}));
}

TEST(RebrowSettings, DefaultsAndTheirEnvironmentOverrides) {
  struct Case {
    std::optional<std::string> slots, confirm;
    std::size_t wantSlots;
    std::chrono::milliseconds wantConfirm;
  };
  // The confirmation time is given in seconds. Zero, 129 slots and the non-number "x" fall back to
  // the defaults of 128 slots and 10 minutes, while 86400 seconds is accepted as 24 hours.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 128, std::chrono::minutes(10)},
      {"3", "20", 3, std::chrono::seconds(20)},
      {"0", "0", 128, std::chrono::minutes(10)},
      {"129", "x", 128, std::chrono::minutes(10)},
      {"128", "86400", 128, std::chrono::hours(24)},
  };
  for (const auto& c : cases) {
    qz::plat::setEnv(kTabSlotsVariable, c.slots);
    qz::plat::setEnv(kConfirmTimeoutVariable, c.confirm);
    const Settings s = settingsFromEnvironment();
    EXPECT_EQ(s.tabSlots, c.wantSlots);
    EXPECT_EQ(s.confirmTimeout, c.wantConfirm);
    // Checked for each row, so the lock wait has to grow with the confirmation time: a fixed wait
    // of one hour would fail on the 24-hour row.
    EXPECT_GT(s.restartLockWait, s.confirmTimeout);
  }
  // The environment belongs to the whole process, so the overrides are taken back before other
  // tests can read them.
  qz::plat::setEnv(kTabSlotsVariable, std::nullopt);
  qz::plat::setEnv(kConfirmTimeoutVariable, std::nullopt);
  const Settings d;
  EXPECT_EQ(d.watchInterval, std::chrono::seconds(15));
  EXPECT_EQ(d.searchTries, 200);
  EXPECT_EQ(d.searchPause, std::chrono::milliseconds(50));
}

TEST(RebrowProgram, StringResources) {
  EXPECT_EQ(loadString(kIdsTitle), "Rebrow");
  EXPECT_EQ(loadString(kIdsClass), "REBROW");
  // An id without a string gives empty text rather than an error.
  EXPECT_EQ(loadString(1), "");
}

}  // namespace
}  // namespace qz::rebrow
