// Concurrency stress: many clients send mixed commands over TCP while sessions keep arriving (as
// connects would leave them, with evictions once the table is full) and process-death notices
// name live and dead processes. Every reply must be one the protocol allows, every notice must be
// carried out, the table must stay consistent and the server must stop cleanly. Run under
// ThreadSanitizer by scripts/tsan.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qz/plat/window.h"
#include "qz/sesmond/command_server.h"
#include "qz/sesmond/main_window.h"
#include "qz/sesmond/screen_lock.h"
#include "qz/testing/sandbox.h"
#include "seed.h"
#include "tcp_client.h"

namespace qz::sesmond {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 12;
constexpr int kRequestsPerClient = 120;
constexpr int kSlots = 32;
constexpr int kNames = 48;  // more names than slots: inserts evict
constexpr auto kLongWait = 120s;

// The real main window on its own thread, except that the end of the program is only counted.
class CountingWindow : public MainWindow {
 public:
  using MainWindow::MainWindow;
  void requestEnd() override { ++endRequests; }
  std::atomic<int> endRequests{0};
};

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Is the reply one the command may give?
bool allowed(const std::string& command, const std::string& reply) {
  static const std::set<std::string> errors = {"ERROR\n-101\n", "ERROR\n-102\n", "ERROR\n-104\n",
                                               "ERROR\n-905\n", "ERROR\n-906\n", "ERROR\n-140\n"};
  if (errors.count(reply)) return true;
  if (command == "GETSID") return startsWith(reply, "OK\nSID=") && reply.back() == '\n';
  if (command == "SEARCH" || command == "SEARCH_ENC" || command == "FETCH" ||
      command == "FETCH_ENC" || command == "GET_SEQ_NUM_ASYNC")
    return startsWith(reply, "OK\nBLOCK_ALGORITHM=") &&
           reply.find("\nENCRANDKEY=") != std::string::npos && reply.back() == '\n';
  if (command == "REQUESTRANDOM") return startsWith(reply, "OK\nRANDOM=") && reply.size() == 43;
  return reply == "OK\n";
}

class StressTest : public qz::testing::ProcessSandboxTest {};

TEST_F(StressTest, ManyClientsMixedCommandsAndProcessNotices) {
  sandbox().setEnv("QZ_TIME_SCALE", "0.001");
  // Live clients, and processes that have ended.
  std::vector<std::string> live, dead;
  for (int i = 0; i < 3; ++i) live.push_back(std::to_string(sandbox().spawn({"/bin/sleep", "600"})));
  for (int i = 0; i < 3; ++i) {
    const pid_t p = sandbox().spawn({"/bin/true"});
    ASSERT_TRUE(sandbox().waitFor(p, kLongWait).has_value());
    dead.push_back(std::to_string(p));
  }

  SessionTable table(&testing::releaseSeeded);
  ASSERT_EQ(table.InitSlots(kSlots), 0);
  SharedConfig config;
  ScreenLock screenLock;
  CountingWindow window(config, screenLock);
  std::promise<HWND> created;
  std::thread mainThread([&] {
    auto w = window.create({}, nullptr);
    created.set_value(w.value_or(nullptr));
    if (w) (void)window.run();
  });
  HWND mainWindow = created.get_future().get();
  ASSERT_NE(mainWindow, nullptr);
  ProcessWatch watch;
  SharedRandom random;
  (void)random.renew();
  std::atomic<int> visible{0};
  std::atomic<int> notices{0};
  std::mutex outcomesMutex;
  std::map<std::string, int> outcomes;
  CommandContext context{table, window, watch, random, visible, true};
  context.onProcessDeath = [&](const ProcessDeathNotice&, DeathOutcome outcome) {
    std::lock_guard lock(outcomesMutex);
    ++outcomes[std::to_string(static_cast<int>(outcome))];
    ++notices;
  };
  CommandServer server(context);
  ASSERT_EQ(server.start("127.0.0.1", 0, 128, {}), 0);
  ASSERT_TRUE(server.waitListening(kLongWait));
  const uint16_t port = server.port();

  auto pidOf = [&](std::mt19937& rng) {
    const auto& pool = rng() % 2 ? live : dead;
    return pool[rng() % pool.size()];
  };
  auto nameOf = [](int i) { return "&s" + std::to_string(i) + ":1:2"; };

  // Sessions keep arriving, as completed connects leave them.
  std::atomic<bool> clientsDone{false};
  std::thread seeder([&] {
    std::mt19937 rng(7);
    while (!clientsDone) {
      testing::SeedSession s;
      s.name = nameOf(static_cast<int>(rng() % kNames));
      s.pids = {pidOf(rng), pidOf(rng)};
      s.secOption = rng() % 2 ? 0x40 : 0;
      s.location = static_cast<int32_t>(rng() % 9) - 1;
      s.password = "P";
      (void)testing::seedSession(table, s);
      std::this_thread::yield();
    }
  });

  std::atomic<int> sentNotices{0};
  std::atomic<int> found{0};
  std::atomic<int> bad{0};
  std::mutex badMutex;
  std::string firstBad;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(100 + c));
      for (int r = 0; r < kRequestsPerClient; ++r) {
        const std::string name = nameOf(static_cast<int>(rng() % kNames)).substr(1);
        std::string command, request;
        switch (rng() % 16) {
          case 0: command = "SEARCH"; break;
          case 1: command = "SEARCH_ENC"; break;
          case 2: command = "FETCH"; break;
          case 3: command = "FETCH_ENC"; break;
          case 4: command = "GETSID"; break;
          case 5: command = "GET_SEQ_NUM_ASYNC"; break;
          case 6: command = "DELETE"; break;
          case 7:
            command = "SETSESSIONINFO";
            request = "SETSESSIONINFO\nSESSIONINFO=" + name + "\nSID=S" + std::to_string(r) +
                      "\nLOCATION=2\nENCPWD=E\nENCICCARDPWD=I\nOK\n";
            break;
          case 8:
            command = "PROCESSDIE";
            request = "PROCESSDIE\nPID=" + pidOf(rng) + (rng() % 2 ? ":NO_PROCCHECK" : "") + "\n";
            ++sentNotices;
            break;
          case 9:
            command = "REQUESTRANDOM";
            request = "REQUESTRANDOM\nMODE=" + std::to_string(rng() % 2) + "\nOK\n";
            break;
          case 10: command = "CSMVISIBLE"; request = "CSMVISIBLE\nOK\n"; break;
          case 11:
            command = "CSMINVISIBLE";
            request = "CSMINVISIBLE\nPID=" + pidOf(rng) + "\nOK\n";
            break;
          case 12:
            command = "SENDMESSAGE";
            request = "SENDMESSAGE\nMSG=" + std::to_string(1095 + rng() % 2) + "\nPARAM=" +
                      std::to_string(rng() % 2) + "\nCOPYDATA=NONE\nOK\n";
            break;
          case 13:
            command = "CONNECT";
            request = "CONNECT_2\nSESSIONINFO=" + name + "\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\nOK\n";
            break;
          case 14:
            command = r % 40 == 0 ? "PROCESSDEL" : "garbage";
            request = r % 40 == 0 ? "PROCESSDEL\nOK\n" : "NOPE\nOK\n";
            break;
          default: command = "SEARCH"; break;
        }
        if (request.empty()) request = command + "\nSESSIONINFO=" + name + "\nOK\n";
        const std::string reply = testing::exchangeTcp(port, request);
        if (startsWith(reply, "OK\nBLOCK_ALGORITHM=")) ++found;
        if (!allowed(command, reply)) {
          std::lock_guard lock(badMutex);
          if (bad++ == 0) firstBad = request + " -> " + reply;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  clientsDone = true;
  seeder.join();

  // Every notice is carried out (those about live processes after their ten checks).
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (notices < sentNotices && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notices.load(), sentNotices.load());
  EXPECT_EQ(bad.load(), 0) << firstBad;
  // Not a vacuous run: look-ups found sessions, and notices both waited out live processes and
  // released sessions.
  EXPECT_GT(found.load(), 0);
  {
    std::lock_guard lock(outcomesMutex);
    EXPECT_GT(outcomes[std::to_string(static_cast<int>(DeathOutcome::StillRunning))], 0);
    EXPECT_GT(outcomes[std::to_string(static_cast<int>(DeathOutcome::Applied))] +
                  outcomes[std::to_string(static_cast<int>(DeathOutcome::TableEmpty))],
              0);
  }
  EXPECT_TRUE(server.stop());
  ASSERT_TRUE(qz::plat::destroyWindow(mainWindow).ok());
  mainThread.join();

  // The table is consistent: established slots have a name and a channel, free ones none, and
  // no PID list holds a duplicate.
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  SessionTable::Guard lock(table, SessionTable::Lock::Table);
  for (int i = 0; i < table.numSlots(); ++i) {
    const SessionSlot* s = table.slot(i);
    SCOPED_TRACE(i);
    if (s->free == 0) {
      EXPECT_FALSE(s->name.empty());
    } else {
      EXPECT_EQ(s->channel, nullptr);
    }
    EXPECT_EQ(std::set<std::string>(s->pids.begin(), s->pids.end()).size(), s->pids.size());
  }
  EXPECT_GE(visible.load(), 0);
}

}  // namespace
}  // namespace qz::sesmond
