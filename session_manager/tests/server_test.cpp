// The command server over real TCP in the test's own network namespace: replies on loopback,
// peers refused without a reply (an address outside 127.0.0.0/8, another user), a failing bind
// handed to the failure handler, and a stop that does not wait for idle clients.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fakes.h"
#include "qz/common/line.h"
#include "qz/plat/socket.h"
#include "qz/plat/thread.h"
#include "qz/sesmond/command_server.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"
#include "seed.h"
#include "tcp_client.h"

namespace qz::sesmond {
namespace {

using namespace std::chrono_literals;
using qz::plat::Ipv4Endpoint;
using qz::plat::Socket;

constexpr auto kLongWait = 30s;  // bounds a hang; never an expectation about speed
constexpr uid_t kNobody = 65534;

using testing::exchangeTcp;

class ServerTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    ASSERT_EQ(table_.InitSlots(8), 0);
    testing::SeedSession s;
    s.name = "&gw:443:80";
    ASSERT_GE(testing::seedSession(table_, s), 0);
  }
  // Starts the server on address:port (0: the kernel's choice).
  void start(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    ASSERT_EQ(server_.start(address, port, 16, [this](int reason) { failure_ = reason; }), 0);
    ASSERT_TRUE(server_.waitListening(kLongWait));
    endpoint_ = {qz::plat::kLoopbackAddress, server_.port()};
  }

  qz::plat::SocketLibraryUse sockets_;
  SessionTable table_{&testing::releaseSeeded};
  testing::RecordingMainLink main_;
  testing::ScriptedWatch watch_;
  SharedRandom random_;
  std::atomic<int> visible_{0};
  CommandContext context_{table_, main_, watch_, random_, visible_, true};
  CommandServer server_{context_};
  std::atomic<int> failure_{0};
  Ipv4Endpoint endpoint_;
};

TEST_F(ServerTest, ServesLoopbackPeersOfTheSameUser) {
  start();
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_EQ(exchangeTcp(endpoint_, "search\nOK\n"), "ERROR\n-104\n");
  // From another loopback address of 127.0.0.0/8.
  const Ipv4Endpoint from{0x7f000002, 0};
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n", &from),
            "OK\nSID=SID-0001\n");
  EXPECT_TRUE(server_.stop());
  EXPECT_EQ(failure_, 0);  // a stop is no failure
}

TEST_F(ServerTest, ConnectionsDoNotWaitForEachOtherAndSpareThreadsComeAndGo) {
  // Spare threads give up after a millisecond, so they come and go between the requests; none of
  // that may look like a failing server.
  ServerSettings settings;
  settings.idleThreadLife = std::chrono::milliseconds(1);
  CommandServer server(context_, settings);
  std::atomic<int> failure{0};
  ASSERT_EQ(server.start("127.0.0.1", 0, 16, [&](int r) { failure = r; }), 0);
  ASSERT_TRUE(server.waitListening(kLongWait));
  const Ipv4Endpoint endpoint{qz::plat::kLoopbackAddress, server.port()};
  // A client that has sent half its request holds its connection's thread.
  auto slow = Socket::tcp();
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow->connect(endpoint, kLongWait).ok());
  ASSERT_EQ(qz::common::sendAll(slow->fd(), "GETSID\n"), 7);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(exchangeTcp(endpoint, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
  }
  ASSERT_EQ(qz::common::sendAll(slow->fd(), "SESSIONINFO=&gw:443:80\n"), 23);
  char reply[64] = {};
  (void)slow->setReceiveTimeout(kLongWait);
  EXPECT_EQ(qz::common::readLine(slow->fd(), reply, sizeof reply), 2);
  EXPECT_STREQ(reply, "OK");
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(failure, 0);
}

TEST_F(ServerTest, PeersOutsideLoopbackGetNoReply) {
  // An address of this namespace that is not in 127.0.0.0/8, on the loopback interface.
  const pid_t ip = sandbox().spawn({"/usr/sbin/ip", "addr", "add", "10.77.0.1/32", "dev", "lo"});
  auto status = sandbox().waitFor(ip, kLongWait);
  ASSERT_TRUE(status && status->exited && status->code == 0) << sandbox().output("ip", true);
  start("0.0.0.0");
  const Ipv4Endpoint outside{0x0a4d0001, server_.port()};
  const Ipv4Endpoint from{0x0a4d0001, 0};
  // No reply, and an orderly end of the stream: what it sent was read, not reset.
  const auto refused =
      testing::exchangeTcpWithEnd(outside, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n", &from);
  EXPECT_EQ(refused.reply, "");
  EXPECT_TRUE(refused.orderlyEnd);
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
}

TEST_F(ServerTest, PeersOfAnotherUserGetNoReply) {
  QZ_REQUIRE_ROOT("to become another user");
  start();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    const auto e = testing::exchangeTcpWithEnd(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n");
    ::_exit(e.reply.empty() && e.orderlyEnd ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the foreign peer got a reply or a reset; 2: setresuid failed";
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
}

TEST_F(ServerTest, ABindFailureGoesToTheFailureHandler) {
  auto holder = Socket::tcp();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->bind({qz::plat::kLoopbackAddress, 0}).ok());
  ASSERT_TRUE(holder->listen(1).ok());
  const uint16_t taken = holder->localAddress().value_or({}).port;
  ASSERT_EQ(server_.start("127.0.0.1", taken, 5, [this](int reason) { failure_ = reason; }), 0);
  EXPECT_FALSE(server_.waitListening(kLongWait));
  EXPECT_TRUE(server_.stop());
  EXPECT_EQ(failure_, kPortBindBindFailed);
  // An address that is not a dotted address cannot be bound either.
  CommandServer other(context_);
  std::atomic<int> reason{0};
  ASSERT_EQ(other.start("localhost", 0, 5, [&](int r) { reason = r; }), 0);
  EXPECT_FALSE(other.waitListening(kLongWait));
  EXPECT_TRUE(other.stop());
  EXPECT_EQ(reason, kPortBindBindFailed);
}

TEST_F(ServerTest, AThreadThatCannotStartDropsOnlyItsConnection) {
  start();
  // No thread can serve the connection: it is closed without a reply, and the server goes on.
  qz::plat::failThreadStartForTesting(0, 1);
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "");
  qz::plat::clearThreadStartFaultForTesting();
  EXPECT_EQ(exchangeTcp(endpoint_, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_TRUE(server_.stop());
  EXPECT_EQ(failure_, 0);
}

TEST_F(ServerTest, AcceptFailuresDoNotEndTheServer) {
  // Every kind of accept failure once, then real accepts.
  std::atomic<std::size_t> next{0};
  const int errors[] = {ECONNABORTED, EPROTO, EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM};
  ServerSettings settings;
  settings.acceptFaultForTesting = [&] {
    const std::size_t i = next++;
    return i < std::size(errors) ? errors[i] : 0;
  };
  CommandServer server(context_, settings);
  std::atomic<int> failure{0};
  ASSERT_EQ(server.start("127.0.0.1", 0, 16, [&](int r) { failure = r; }), 0);
  ASSERT_TRUE(server.waitListening(kLongWait));
  const Ipv4Endpoint endpoint{qz::plat::kLoopbackAddress, server.port()};
  EXPECT_EQ(exchangeTcp(endpoint, "GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_GE(next, std::size(errors));
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(failure, 0);
}

TEST_F(ServerTest, StopEndsIdleConnectionsAndWaitingProcessNotices) {
  // The real process watch, at the real time scale: a notice about a running process would wait
  // 28 seconds, longer than the server's stop waits.
  ProcessWatch watch;
  CommandContext context{table_, main_, watch, random_, visible_, true};
  ServerSettings settings;
  settings.stopWait = std::chrono::seconds(10);
  CommandServer server(context, settings);
  ASSERT_EQ(server.start("127.0.0.1", 0, 16, {}), 0);
  ASSERT_TRUE(server.waitListening(kLongWait));
  const Ipv4Endpoint endpoint{qz::plat::kLoopbackAddress, server.port()};
  auto idle = Socket::tcp();
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle->connect(endpoint, kLongWait).ok());
  EXPECT_EQ(exchangeTcp(endpoint, "PROCESSDIE\nPID=" + std::to_string(::getpid()) + "\n"), "OK\n");
  EXPECT_TRUE(server.stop());
  // The idle client sees the end of the stream, without a reply; nothing listens any more.
  char byte = 0;
  (void)idle->setReceiveTimeout(kLongWait);
  EXPECT_EQ(idle->receive(&byte, 1).value_or(1), 0u);
  EXPECT_EQ(exchangeTcp(endpoint, "SEARCH\nOK\n"), "<connect failed>");
  EXPECT_GE(table_.sman_search("&gw:443:80"), 0);  // the notice changed nothing
}

}  // namespace
}  // namespace qz::sesmond
