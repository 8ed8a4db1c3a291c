// Rebrow.exe as a real program in a sandbox with its own network namespace, driven over TCP on
// 127.0.0.1:15151, with qz_fakewin installed as "C:\Program Files\Internet Explorer\iexplore.exe".
// The fake browser records its arguments, shows the frame -> tab strip -> tab tree with the tab
// in a child process (or no tree, or shows it late), and ends on WM_CLOSE to its frame.
//
// Covered: restarts and the recorded tab, the tab's own request, the recent list, the
// confirmation exchange, "-nomerge", the table limit, the launch and request errors, one
// instance, the end at the first tick, the life through an open request and while a tab lives,
// the bind failure, the bound on request lines, and a peer of another user refused.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/common/line.h"
#include "qz/plat/message.h"
#include "qz/plat/socket.h"
#include "qz/plat/window.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace plat = qz::plat;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 15151;
constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";
constexpr const char* kBrowser = "C:\\Program Files\\Internet Explorer\\iexplore.exe";
// 15 s ticks become 3 s; the browser's waits and the tab search shrink alike.
constexpr const char* kTimeScale = "0.2";
constexpr auto kTick = 3s;

// The fake browser's scripts. ${args} is its whole command line after the program name.
std::string browserScript(const std::string& recordFile, bool withTree, int delayMs) {
  std::string s = R"({"record":")" + recordFile + "\"}\n";
  if (delayMs > 0) s += R"({"sleep_ms":)" + std::to_string(delayMs) + "}\n";
  s += R"({"window":"frame","class":"IEFrame","title":"Fake ${args}"})" "\n";
  if (withTree) {
    s += R"({"window":"tabs","class":"Frame Tab","parent":"frame"})" "\n";
    s += R"({"spawn":"tabproc","parent":"tabs","script":[)"
         R"({"window":"tab","class":"TabWindowClass","parent":"${parent}"}]})" "\n";
  }
  s += R"({"on_close":"frame","do":"exit","code":0})" "\n";
  return s;
}

// One connection to Rebrow: send, read a given number of bytes or up to the close.
class Client {
 public:
  Client() {
    auto s = plat::Socket::tcp();
    if (!s) return;
    socket_ = std::move(*s);
    if (!socket_.connect({plat::kLoopbackAddress, kPort}, 30s)) {
      socket_.close();
      return;
    }
    // Unscaled: QZ_TIME_SCALE shrinks the program's waits, not the test's patience.
    timeval tv{static_cast<time_t>(kLongWait.count()), 0};
    (void)::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return socket_.valid(); }
  void send(std::string_view text) { (void)qz::common::sendAll(socket_.fd(), text); }
  void endSending() { (void)::shutdown(socket_.fd(), SHUT_WR); }
  std::string read(std::size_t bytes) {
    std::string out;
    char buf[256];
    while (out.size() < bytes) {
      auto n = socket_.receive(buf, std::min(sizeof buf, bytes - out.size()));
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  std::string readToClose() { return read(1 << 16); }
  // Everything up to the end, and whether the end was orderly (not a reset or a timeout).
  std::pair<std::string, bool> readWithEnd() {
    std::string out;
    char buf[256];
    for (;;) {
      auto n = socket_.receive(buf, sizeof buf);
      if (!n) return {out, false};
      if (*n == 0) return {out, true};
      out.append(buf, *n);
    }
  }

 private:
  plat::SocketLibraryUse sockets_;
  plat::Socket socket_;
};

std::string restartRequest(const std::string& command, const std::string& pid,
                           const std::string& tid, const std::string& host,
                           const std::string& warning = "NO") {
  return command + "\nPID=" + pid + "\nTID=" + tid + "\nHOSTNAME=" + host + "\nWARNING=" +
         warning + "\n";
}

class RebrowProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().stagePackage();
    sandbox().setEnv("QZ_TIME_SCALE", kTimeScale);
    records_ = sandbox().dir() + "/browser.jsonl";
    script_ = sandbox().dir() + "/browser.script";
    writeScript(/*withTree=*/true, /*delayMs=*/0);
    sandbox().setEnv("QZ_FAKEWIN_SCRIPT", script_);
    const fs::path browser = sandbox().hostPath(kBrowser);
    fs::create_directories(browser.parent_path());
    fs::copy_file(QZ_FAKEWIN, browser);
  }

  void writeScript(bool withTree, int delayMs) {
    std::ofstream(script_, std::ios::binary | std::ios::trunc)
        << browserScript(records_, withTree, delayMs);
  }
  void removeBrowser() { fs::remove(sandbox().hostPath(kBrowser)); }

  pid_t startRebrow(const std::string& name = "Rebrow") {
    qz::testing::SpawnOptions options;
    options.outputName = name;
    return sandbox().spawn({sandbox().hostPath(std::string(kInstall) + "Rebrow.exe")}, options);
  }
  pid_t startServing() {
    const pid_t pid = startRebrow();
    EXPECT_TRUE(waitForListener()) << sandbox().output("Rebrow", true);
    return pid;
  }
  static bool waitForListener() {
    plat::SocketLibraryUse sockets;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = plat::Socket::tcp();
      if (s && s->connect({plat::kLoopbackAddress, kPort}, 1s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<qz::testing::ExitStatus> waitFor(pid_t pid, std::chrono::milliseconds bound) {
    return sandbox().waitFor(pid, bound);
  }

  // A whole exchange: the request and the closing line, the reply up to the close.
  static std::string ask(std::string_view request) {
    Client c;
    if (!c.connected()) return "<no connection>";
    c.send(request);
    c.send("BYE\n");
    return c.readToClose();
  }

  // The argument lists the fake browser recorded, in start order.
  std::vector<std::vector<std::string>> browserStarts() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(records_);
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
    return out;
  }

  // "PID=..\nTID=.." of the tab in the frame titled "Fake <args>", as the test sees it.
  static std::pair<std::string, std::string> tabOf(const std::string& args) {
    const std::string title = "Fake " + args;
    HWND frame = plat::findWindow("IEFrame", title.c_str());
    HWND strip = frame ? plat::findChildWindow(frame, nullptr, "Frame Tab", nullptr) : nullptr;
    HWND tab = strip ? plat::findChildWindow(strip, nullptr, "TabWindowClass", nullptr) : nullptr;
    if (!tab) return {};
    DWORD pid = 0;
    auto tid = plat::windowThreadId(tab, &pid);
    if (!tid) return {};
    return {std::to_string(pid), std::to_string(*tid)};
  }

  std::string records_;
  std::string script_;
};

constexpr std::string_view kRestarted = "OK\nRESTART=TRUE\n";

TEST_F(RebrowProcessTest, RestartsRecordsTabsAndRefusesRepeats) {
  sandbox().setEnv("QZ_REBROW_TAB_SLOTS", "5");
  startServing();

  // A restart: the browser gets the address as its one argument, and its tab is recorded.
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "500", "1001", "http://h1.example/a?b=1&c='d'")),
            kRestarted);
  ASSERT_EQ(browserStarts().size(), 1u);
  EXPECT_EQ(browserStarts()[0], (std::vector<std::string>{"http://h1.example/a?b=1&c='d'"}));
  const auto [tabPid, tabTid] = tabOf("http://h1.example/a?b=1&c='d'");
  ASSERT_FALSE(tabPid.empty());
  EXPECT_EQ(ask(restartRequest("RESTART_IE", tabPid, tabTid, "http://h1.example/")),
            "OK\nRESTART=FALSE\n");

  // A proposed restart: "STOP" declines it and starts nothing ...
  {
    Client c;
    c.send(restartRequest("RESTART_IE", "500", "1002", "http://h2.example/", "YES"));
    EXPECT_EQ(c.read(kRestarted.size()), kRestarted);
    c.send("STOP\nBYE\n");
    EXPECT_EQ(c.readToClose(), "OK\n");
  }
  EXPECT_EQ(browserStarts().size(), 1u);
  // ... and "CONTINUE" (the same requester: a declined one is not recent) restarts.
  {
    Client c;
    c.send(restartRequest("RESTART_IE", "500", "1002", "http://h2.example/", "YES"));
    EXPECT_EQ(c.read(kRestarted.size()), kRestarted);
    c.send("CONTINUE \r\nBYE\n");
    EXPECT_EQ(c.readToClose(), kRestarted);
  }
  ASSERT_EQ(browserStarts().size(), 2u);

  // "-nomerge" comes first, as its own argument.
  EXPECT_EQ(ask(restartRequest("RESTART_IE_NOMERGE", "500", "1003", "http://h3.example/")),
            kRestarted);
  ASSERT_EQ(browserStarts().size(), 3u);
  EXPECT_EQ(browserStarts()[2], (std::vector<std::string>{"-nomerge", "http://h3.example/"}));

  // Two more fill the five slots; the first requester is still among the last five.
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "500", "1004", "http://h4.example/")), kRestarted);
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "500", "1005", "http://h5.example/")), kRestarted);
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "500", "1001", "http://h6.example/")),
            "ERROR\n-2100\n");
  EXPECT_EQ(browserStarts().size(), 5u);
  // A sixth tab has no slot (its browser was started all the same).
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "500", "1006", "http://h6.example/")),
            "ERROR\n-2104\n");
  EXPECT_EQ(browserStarts().size(), 6u);
}

TEST_F(RebrowProcessTest, ReportsRequestAndLaunchErrors) {
  startServing();
  // A live tab keeps the program running through the whole test.
  ASSERT_EQ(ask(restartRequest("RESTART_IE", "500", "2000", "http://keep.example/")), kRestarted);

  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"HELLO\n", "ERROR\n-2101\n"},
      {"\n", "ERROR\n-100\n"},
      {"RESTART_IE\nPID=1\nCOOKIE=2\nWARNING=NO\n", "ERROR\n-2101\n"},
      {"RESTART_IE\nPID=1\nTID=\nWARNING=NO\n", "ERROR\n-2101\n"},
      {"RESTART_IE\nTID=3\nWARNING=NO\n", "ERROR\n-2101\n"},
      {restartRequest("RESTART_IE", "1", "2001", "-silent"), "ERROR\n-2101\n"},
      {restartRequest("RESTART_IE", "1", "2001", "http://a.example/ -x"), "ERROR\n-2101\n"},
      {restartRequest("RESTART_IE", "1", "2001", "http://a.example/\"x"), "ERROR\n-2101\n"},
      {restartRequest("RESTART_IE", "1", "2001", "http://a.example/\tx"), "ERROR\n-2101\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // The stream ends before "WARNING", or before the confirmation answer.
  for (const std::string& request :
       {std::string("RESTART_IE\nPID=1\nTID=2001\n"),
        restartRequest("RESTART_IE", "1", "2001", "http://a.example/", "YES")}) {
    Client c;
    c.send(request);
    c.endSending();
    const std::string reply = c.readToClose();
    EXPECT_TRUE(reply.ends_with("ERROR\n-905\n")) << reply;
  }
  {
    Client c;
    c.send(restartRequest("RESTART_IE", "1", "2001", "http://a.example/", "YES"));
    EXPECT_EQ(c.read(kRestarted.size()), kRestarted);
    c.send("MAYBE\nBYE\n");
    EXPECT_EQ(c.readToClose(), "ERROR\n-2101\n");
  }
  {
    // More request lines than any request has: refused once the limit is passed (the line
    // after the limit is read as the closing line, so nothing is left unread).
    std::string request = "RESTART_IE\n";
    for (std::size_t i = 0; i < 256; ++i) request += "PID=1\n";
    Client c;
    c.send(request + "WARNING=NO\n");
    EXPECT_EQ(c.readToClose(), "ERROR\n-2101\n");
  }
  EXPECT_EQ(browserStarts().size(), 1u);  // none of these started a browser

  // A browser that shows no tab, then no browser at all.
  writeScript(/*withTree=*/false, 0);
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "1", "2002", "http://a.example/")), "ERROR\n-2102\n");
  EXPECT_EQ(browserStarts().size(), 2u);
  removeBrowser();
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "1", "2003", "http://a.example/")), "ERROR\n-2103\n");
  // Both were written into the recent list before the launch.
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "1", "2002", "http://a.example/")), "ERROR\n-2100\n");
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "1", "2003", "http://a.example/")), "ERROR\n-2100\n");
}

// A peer of another user gets no reply and an orderly end of the stream; this user is served.
TEST_F(RebrowProcessTest, APeerOfAnotherUserIsRefused) {
  QZ_REQUIRE_ROOT("to become another user");
  startServing();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    Client c;
    if (!c.connected()) ::_exit(3);
    c.send(restartRequest("RESTART_IE", "1", "2009", "http://other.example/") + "BYE\n");
    const auto ending = c.readWithEnd();
    ::_exit(ending.first.empty() && ending.second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the foreign peer got a reply or a reset; 2: setresuid failed; 3: no connection";
  EXPECT_TRUE(browserStarts().empty());
  EXPECT_EQ(ask(restartRequest("RESTART_IE", "1", "2010", "http://mine.example/")), kRestarted);
}

TEST_F(RebrowProcessTest, RunsOnceAndEndsAtTheFirstTickWithoutRequests) {
  const pid_t first = startServing();
  // A second instance finds the first one's window and ends at once.
  const pid_t second = startRebrow("second");
  auto secondStatus = waitFor(second, kLongWait);
  ASSERT_TRUE(secondStatus.has_value());
  EXPECT_TRUE(secondStatus->exited);
  EXPECT_EQ(secondStatus->code, 0);
  auto status = waitFor(first, kLongWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(browserStarts().empty());
}

TEST_F(RebrowProcessTest, AnOpenRequestKeepsItRunningAcrossTicks) {
  const pid_t pid = startServing();
  Client c;
  c.send(restartRequest("RESTART_IE", "500", "4001", "http://wait.example/", "YES"));
  EXPECT_EQ(c.read(kRestarted.size()), kRestarted);
  // The requester takes its time to answer; no tab is recorded, yet the ticks leave it running.
  EXPECT_FALSE(waitFor(pid, 2 * kTick).has_value());
  c.send("STOP\nBYE\n");
  EXPECT_EQ(c.readToClose(), "OK\n");
  auto status = waitFor(pid, kLongWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(browserStarts().empty());
}

TEST_F(RebrowProcessTest, LivesWhileItsTabLivesAndEndsAfterIt) {
  writeScript(/*withTree=*/true, /*delayMs=*/1000);  // a browser that shows its windows late
  const pid_t pid = startServing();
  ASSERT_EQ(ask(restartRequest("RESTART_IE", "500", "3001", "http://slow.example/")), kRestarted);
  // Several ticks pass with the tab alive.
  EXPECT_FALSE(waitFor(pid, 3 * kTick).has_value());
  // The browser ends when its frame is closed; its tab process goes with it.
  HWND frame = plat::findWindow("IEFrame", "Fake http://slow.example/");
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(plat::postMessage(frame, plat::msg::Close, 0, 0).ok());
  auto status = waitFor(pid, kLongWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST_F(RebrowProcessTest, AServerThatCannotBindShowsItsMessage) {
  plat::SocketLibraryUse sockets;
  auto holder = plat::Socket::tcp();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->bind({plat::kLoopbackAddress, kPort}).ok());
  ASSERT_TRUE(holder->listen(1).ok());
  const std::string rules = sandbox().dir() + "/rules.jsonl";
  std::ofstream(rules) << R"({"on":"messagebox","caption":"Rebrow Error","answer":"OK"})" << "\n";
  sandbox().setEnv("QZ_UI", "strict:" + rules);
  const pid_t pid = startRebrow();
  // The program goes on without its server until the first tick ends it.
  auto status = waitFor(pid, kLongWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << sandbox().output("Rebrow", true);
  std::ifstream in(sandbox().uiLog());
  const std::string ui((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(ui.find("\"caption\":\"Rebrow Error\""), std::string::npos) << ui;
  EXPECT_NE(ui.find("bind"), std::string::npos) << ui;
}

}  // namespace
