// The loopback server over real TCP in the test's own network namespace: loopback peers of this
// user are served by reused threads; accept failures are retried (at once, or after a back-off
// with one log line) and never end the server; peers outside loopback and of another user are
// refused with an orderly end (the peer reads the end of the stream, not a reset); the cap of
// open connections follows the descriptor limit; a thread that cannot start drops only its
// connection; stop() waits for a running handler.
#include "qz/plat/loopback_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/common/line.h"
#include "qz/plat/thread.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

namespace qz::plat {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 30s;  // bounds a hang; never an expectation about speed
constexpr uid_t kNobody = 65534;

// How a client's exchange ended.
struct Exchange {
  std::string reply;
  bool orderlyEnd = false;  // the stream ended (not a reset, not a timeout)
  DWORD error = 0;
};

// One request from the address `from` (0: the kernel's choice) to `to`.
Exchange exchange(uint16_t port, std::string_view request, uint32_t from = 0,
                  uint32_t to = kLoopbackAddress) {
  Exchange out;
  SocketLibraryUse sockets;
  auto s = Socket::tcp();
  if (!s) return out;
  if (from != 0 && !s->bind({from, 0})) return out;
  if (!s->connect({to, port}, kLongWait)) {
    out.reply = "<connect failed>";
    return out;
  }
  timeval tv{static_cast<time_t>(kLongWait.count()), 0};
  (void)::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)qz::common::sendAll(s->fd(), request);
  char buf[256];
  for (;;) {
    auto n = s->receive(buf, sizeof buf);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) {
      out.orderlyEnd = true;
      return out;
    }
    out.reply.append(buf, *n);
  }
}

// A server whose handler answers "OK <line>" to one line, then reads the closing line.
class LoopbackServerTest : public qz::testing::ProcessSandboxTest {
 protected:
  void start(LoopbackServerSettings settings = {}, uint32_t address = kLoopbackAddress) {
    server_ = std::make_unique<LoopbackServer>(
        [this](LoopbackConnection& c) {
          ++served_;
          char line[128] = {};
          if (qz::common::readLine(c.fd(), line, sizeof line) > 0)
            (void)qz::common::sendAll(c.fd(), "OK " + std::string(line) + "\n");
          (void)qz::common::readLine(c.fd(), line, sizeof line);
        },
        std::move(settings), [this](std::string_view line) {
          std::lock_guard lock(logMutex_);
          log_.emplace_back(line);
        });
    auto s = Socket::tcp();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->setReuseAddress().ok());
    ASSERT_TRUE(s->bind({address, 0}).ok());
    ASSERT_TRUE(s->listen(16).ok());
    port_ = s->localAddress().value_or({}).port;
    ASSERT_TRUE(server_->start(std::move(*s)).ok());
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  void addAddress(const char* cidr) {
    const pid_t ip = sandbox().spawn({"/usr/sbin/ip", "addr", "add", cidr, "dev", "lo"});
    auto status = sandbox().waitFor(ip, kLongWait);
    ASSERT_TRUE(status && status->exited && status->code == 0) << sandbox().output("ip", true);
  }

  SocketLibraryUse sockets_;
  std::unique_ptr<LoopbackServer> server_;
  uint16_t port_ = 0;
  std::atomic<int> served_{0};
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(LoopbackServerTest, ServesLoopbackPeersWithReusedThreads) {
  LoopbackServerSettings settings;
  settings.maxThreads = 2;
  start(settings);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const auto e = exchange(port_, "ping\nBYE\n", i % 2 ? 0x7f000002 : 0);
    EXPECT_EQ(e.reply, "OK ping\n");
    EXPECT_TRUE(e.orderlyEnd);
    EXPECT_LE(server_->threads(), 2u);
  }
  EXPECT_EQ(served_, 30);
  EXPECT_TRUE(server_->stop());
  EXPECT_EQ(server_->threads(), 0u);
  EXPECT_EQ(exchange(port_, "ping\n").reply, "<connect failed>");  // the socket is closed
}

TEST_F(LoopbackServerTest, AcceptFailuresAreRetriedAndNeverEndTheServer) {
  // Each run of failures comes before one real accept.
  struct Case {
    std::vector<int> errors;
    std::size_t logLines;  // the back-off's one line per run
  };
  const Case cases[] = {
      {{ECONNABORTED, EPROTO, EINTR}, 0},
      {{EMFILE, EMFILE, EMFILE}, 1},
      {{ENFILE, ENOBUFS, ENOMEM}, 1},
      {{ECONNABORTED, EMFILE, EINTR, ENOMEM}, 1},
      {{EBADF}, 1},  // unexpected: waited out as well
  };
  // The hook's whole script: each run of failures, then 0 for a real accept.
  std::mutex m;
  std::vector<int> script;
  for (const auto& c : cases) {
    script.insert(script.end(), c.errors.begin(), c.errors.end());
    script.push_back(0);
  }
  LoopbackServerSettings settings;
  settings.resourceBackoff = 1ms;
  settings.acceptFaultForTesting = [&] {
    std::lock_guard lock(m);
    if (script.empty()) return 0;
    const int e = script.front();
    script.erase(script.begin());
    return e;
  };
  start(settings);
  // Run i is met before the accept of exchange i; run i + 1 may already be met while exchange i
  // is served.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange(port_, "x\nBYE\n").reply, "OK x\n");
    lines += cases[i].logLines;
    const std::size_t next = i + 1 < std::size(cases) ? cases[i + 1].logLines : 0;
    EXPECT_GE(log().size(), lines);
    EXPECT_LE(log().size(), lines + next);
  }
  EXPECT_EQ(log().size(), lines);
  for (const auto& line : log()) EXPECT_NE(line.find("accept failed"), std::string::npos) << line;
  EXPECT_TRUE(server_->stop());
}

TEST_F(LoopbackServerTest, APeerOutsideLoopbackIsClosedInOrderWithoutAReply) {
  addAddress("10.77.0.1/32");
  start({}, kAnyAddress);
  // It has sent a whole request before the server looks at it; it sees the end of the stream.
  const auto outside = exchange(port_, "ping\nBYE\n", 0x0a4d0001, 0x0a4d0001);
  EXPECT_EQ(outside.reply, "");
  EXPECT_TRUE(outside.orderlyEnd) << "error " << outside.error;
  EXPECT_EQ(served_, 0);
  EXPECT_EQ(exchange(port_, "ping\nBYE\n").reply, "OK ping\n");
  ASSERT_FALSE(log().empty());
  EXPECT_NE(log()[0].find("not a loopback peer"), std::string::npos);
}

TEST_F(LoopbackServerTest, APeerOfAnotherUserIsClosedInOrderUnlessAnyUserMayConnect) {
  QZ_REQUIRE_ROOT("to become another user");
  for (PeerRule rule : {PeerRule::LoopbackSameUser, PeerRule::LoopbackAnyUser}) {
    SCOPED_TRACE(static_cast<int>(rule));
    LoopbackServerSettings settings;
    settings.peerRule = rule;
    start(settings);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody))
        ::_exit(2);
      const auto e = exchange(port_, "ping\nBYE\n");
      if (rule == PeerRule::LoopbackAnyUser) ::_exit(e.reply == "OK ping\n" ? 0 : 1);
      ::_exit(e.reply.empty() && e.orderlyEnd ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong reply or a reset; 2: setresuid failed";
    EXPECT_EQ(served_, rule == PeerRule::LoopbackAnyUser ? 1 : 0);
    EXPECT_TRUE(server_->stop());
    served_ = 0;
  }
}

TEST_F(LoopbackServerTest, TheConnectionCapStaysBelowTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(connectionCapUnderDescriptorLimit(1024), 50u);
  EXPECT_EQ(connectionCapUnderDescriptorLimit(20), 20u);
  LoopbackServer capped([](LoopbackConnection&) {});
  EXPECT_EQ(capped.connectionCap(), 50u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // At the cap the server stops accepting; the waiting clients are served once others close.
  LoopbackServerSettings settings;
  settings.maxConnections = 2;
  start(settings);
  std::vector<std::future<Exchange>> clients;
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::async(std::launch::async, [this] { return exchange(port_, "c\nBYE\n"); }));
  for (auto& c : clients) EXPECT_EQ(c.get().reply, "OK c\n");
  EXPECT_LE(server_->openConnections(), 2u);
  EXPECT_TRUE(server_->stop());
}

TEST_F(LoopbackServerTest, AThreadThatCannotStartDropsOnlyItsConnection) {
  start();
  failThreadStartForTesting(0, 1);
  const auto dropped = exchange(port_, "x\nBYE\n");
  clearThreadStartFaultForTesting();
  EXPECT_EQ(dropped.reply, "");
  EXPECT_EQ(exchange(port_, "y\nBYE\n").reply, "OK y\n");
  EXPECT_TRUE(server_->stop());
}

TEST_F(LoopbackServerTest, StopWaitsForARunningHandler) {
  std::promise<void> entered;
  std::promise<void> gate;
  auto gateOpen = gate.get_future().share();
  std::atomic<bool> finished{false};
  LoopbackServer server([&](LoopbackConnection&) {
    entered.set_value();
    gateOpen.wait();
    finished = true;
  });
  auto s = Socket::tcp();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->bind({kLoopbackAddress, 0}).ok());
  ASSERT_TRUE(s->listen(4).ok());
  const uint16_t port = s->localAddress().value_or({}).port;
  ASSERT_TRUE(server.start(std::move(*s)).ok());
  auto client = std::async(std::launch::async, [port] { return exchange(port, "z\n"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] {
    const bool ended = server.stop();
    return ended && finished.load();
  });
  gate.set_value();
  EXPECT_TRUE(stopped.get()) << "stop returned before the handler ended";
  EXPECT_TRUE(client.get().orderlyEnd);
}

}  // namespace
}  // namespace qz::plat
