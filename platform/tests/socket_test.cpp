// Sockets: the start count, dotted addresses and name resolution, a loopback server and client
// with peer addresses and the line helpers, and the owner of the other end of a connection (the
// same user, and another uid through fork + setresuid).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qz/common/line.h"
#include "qz/plat/socket.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

using namespace std::chrono_literals;
using qz::plat::Ipv4Endpoint;
using qz::plat::kLoopbackAddress;
using qz::plat::Socket;

namespace {

constexpr auto kLongWait = 30s;  // bounds a hang; never an expectation about speed
constexpr uid_t kNobody = 65534;

TEST(SocketLibrary, StartCountAndWasItStarted) {
  ASSERT_FALSE(qz::plat::socketsStarted());
  EXPECT_EQ(Socket::tcp().error(), QZ_WSANOTINITIALISED);
  EXPECT_EQ(qz::plat::resolveIpv4("127.0.0.1").error(), QZ_WSANOTINITIALISED);
  EXPECT_EQ(qz::plat::stopSockets().error(), QZ_WSANOTINITIALISED);

  qz::plat::startSockets();
  {
    qz::plat::SocketLibraryUse nested;
    EXPECT_TRUE(qz::plat::socketsStarted());
  }
  EXPECT_TRUE(qz::plat::socketsStarted());  // one start is still counted
  auto s = Socket::tcp();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(qz::plat::stopSockets().ok());
  EXPECT_FALSE(qz::plat::socketsStarted());
}

TEST(Addresses, DottedAddressesAndTheLoopbackTest) {
  struct Case {
    const char* text;
    std::optional<uint32_t> address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001, true},
      {"127.1", 0x7f000001, true},  // the short forms inet_addr takes
      {"0x7f.0.0.1", 0x7f000001, true},
      {"127.255.255.254", 0x7ffffffe, true},
      {"126.255.255.255", 0x7effffff, false},
      {"128.0.0.1", 0x80000001, false},
      {"10.1.2.3", 0x0a010203, false},
      {"255.255.255.255", 0xffffffff, false},
      {"1.2.3.256", std::nullopt, false},
      {"1.2.3.4 ", std::nullopt, false},
      {" 1.2.3.4", std::nullopt, false},
      {"1.2.3.4 junk", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = qz::plat::parseDottedAddress(c.text);
    ASSERT_EQ(a.ok(), c.address.has_value());
    if (!a) {
      EXPECT_EQ(a.error(), QZ_WSAEINVAL);
      continue;
    }
    EXPECT_EQ(*a, *c.address);
    EXPECT_EQ(qz::plat::isLoopbackAddress(*a), c.loopback);
  }
  EXPECT_EQ(qz::plat::formatAddress(0x7f000001), "127.0.0.1");
  EXPECT_EQ(qz::plat::formatAddress(0x0a010203), "10.1.2.3");
}

// Fixture: a sandbox with its own network namespace, the socket library started, and a
// listener on 127.0.0.1 with a port of the kernel's choice.
class SocketTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    auto s = Socket::tcp();
    ASSERT_TRUE(s.ok()) << s.error();
    listener_ = std::move(*s);
    ASSERT_TRUE(listener_.setReuseAddress().ok());
    ASSERT_TRUE(listener_.bind({kLoopbackAddress, 0}).ok());
    ASSERT_TRUE(listener_.listen(5).ok());
    auto local = listener_.localAddress();
    ASSERT_TRUE(local.ok());
    server_ = *local;
  }

  Socket connectToServer() {
    auto s = Socket::tcp();
    EXPECT_TRUE(s.ok());
    if (!s) return Socket();
    auto rc = s->connect(server_, kLongWait);
    EXPECT_TRUE(rc.ok()) << rc.error();
    return std::move(*s);
  }

  // accept, bounded: a client that never comes fails the test instead of hanging it.
  Socket acceptClient(Ipv4Endpoint* peer = nullptr) {
    pollfd pfd{listener_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLongWait).count())) != 1) {
      ADD_FAILURE() << "no client came";
      return Socket();
    }
    auto c = listener_.accept(peer);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : Socket();
  }

  qz::plat::SocketLibraryUse sockets_;
  Socket listener_;
  Ipv4Endpoint server_;
};

TEST_F(SocketTest, LoopbackServerAndClientExchangeLines) {
  Socket client = connectToServer();
  Ipv4Endpoint peer;
  Socket conn = acceptClient(&peer);
  ASSERT_TRUE(conn.valid());

  auto clientLocal = client.localAddress();
  ASSERT_TRUE(clientLocal.ok());
  EXPECT_EQ(peer, *clientLocal);
  EXPECT_EQ(conn.peerAddress().value_or({}), *clientLocal);
  EXPECT_EQ(client.peerAddress().value_or({}), server_);
  EXPECT_TRUE(qz::plat::isLoopbackAddress(peer.address));

  // The descriptor works with the protocol's line helpers, both ways.
  ASSERT_EQ(qz::common::sendAll(client.fd(), "HELLO 1\r\n"), 9);
  char buf[qz::common::kLineBufferSize];
  ASSERT_EQ(qz::common::readLine(conn.fd(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "HELLO 1");
  ASSERT_TRUE(conn.send("OK\n", 3).ok());
  ASSERT_EQ(qz::common::readLine(client.fd(), buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "OK");

  // The peer closes: the other side reads the end, and a send never raises SIGPIPE.
  client.close();
  char byte = 0;
  EXPECT_EQ(conn.receive(&byte, 1).value_or(1), 0u);
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !conn.send("x", 1).ok();
  EXPECT_TRUE(failed);
}

TEST_F(SocketTest, SecondListenerOnAPortInUseIsRefused) {
  auto second = Socket::tcp();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->setReuseAddress().ok());
  EXPECT_EQ(second->bind(server_).error(), QZ_WSAEADDRINUSE);
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefused) {
  auto unused = Socket::tcp();
  ASSERT_TRUE(unused.ok());
  ASSERT_TRUE(unused->bind({kLoopbackAddress, 0}).ok());  // a port nobody listens on
  const Ipv4Endpoint closed = unused->localAddress().value_or({});
  auto client = Socket::tcp();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->connect(closed, kLongWait).error(), QZ_WSAECONNREFUSED);
}

// A server thread waiting in accept stops when its listening socket is shut down.
TEST_F(SocketTest, ShutdownWakesAWaitingAccept) {
  auto waiting = std::async(std::launch::async, [this] { return listener_.accept().error(); });
  // Whenever the thread reaches accept, the shutdown makes it fail.
  ASSERT_TRUE(listener_.shutdown().ok());
  ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
  EXPECT_NE(waiting.get(), QZ_ERROR_SUCCESS);
}

TEST_F(SocketTest, NamesResolveToTheirFirstIpv4Address) {
  EXPECT_EQ(qz::plat::resolveIpv4("localhost").value_or(0), kLoopbackAddress);
  EXPECT_EQ(qz::plat::resolveIpv4("10.1.2.3").value_or(0), 0x0a010203u);
  EXPECT_EQ(qz::plat::resolveIpv4(std::string_view("a\0b", 3)).error(), QZ_WSAEINVAL);
  // No resolver is reachable from the sandbox's network: an unknown name fails, never a default.
  auto unknown = qz::plat::resolveIpv4("no-such-host.invalid");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(SocketTest, OwnerOfTheOtherEndIsThisUserBothWays) {
  Socket client = connectToServer();
  Socket conn = acceptClient();
  ASSERT_TRUE(conn.valid());

  EXPECT_EQ(qz::plat::peerOwnerUid(conn).value_or(kNobody), geteuid());    // server about client
  EXPECT_EQ(qz::plat::peerOwnerUid(client).value_or(kNobody), geteuid());  // client about server
  EXPECT_EQ(qz::plat::peerIsSameUser(conn).value_or(false), true);

  // Both look-ups agree on our own end of the connection.
  const Ipv4Endpoint local = client.localAddress().value_or({});
  EXPECT_EQ(qz::plat::detail::tcpOwnerFromSockDiag(local, server_).value_or(kNobody), geteuid());
  EXPECT_EQ(qz::plat::detail::tcpOwnerFromProcNetTcp(local, server_).value_or(kNobody), geteuid());

  // A 4-tuple with no socket is not found (and not guessed).
  const Ipv4Endpoint nowhere{kLoopbackAddress, 9};
  EXPECT_EQ(qz::plat::detail::tcpOwnerFromSockDiag(local, nowhere).error(), QZ_ERROR_NOT_FOUND);
  EXPECT_EQ(qz::plat::detail::tcpOwnerFromProcNetTcp(local, nowhere).error(), QZ_ERROR_NOT_FOUND);

  Socket unconnected = Socket::tcp().value();
  EXPECT_EQ(qz::plat::peerOwnerUid(unconnected).error(), QZ_ERROR_INVALID_HANDLE);
}

// A forked child that runs as another user and either connects to our listener or listens for
// us. Only system calls between fork and _exit.
class ForeignPeer {
 public:
  enum class Role { Connect, Listen };

  ForeignPeer(qz::testing::Sandbox& sandbox, Role role, const Ipv4Endpoint& server)
      : sandbox_(sandbox) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) runChild(role, server);
    ::close(ready_[1]);
    ::close(done_[0]);
  }

  ~ForeignPeer() {
    ::close(done_[1]);  // the child's signal to end
    if (pid_ > 0) {
      auto status = sandbox_.waitFor(pid_, kLongWait);
      EXPECT_TRUE(status && status->exited && status->code == 0) << "foreign peer failed";
    }
    ::close(ready_[0]);
  }

  // The port the child reports once it is connected or listening; 0 when it failed.
  uint16_t waitUntilReady() {
    pollfd pfd{ready_[0], POLLIN, 0};
    uint16_t port = 0;
    if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLongWait).count())) != 1 ||
        ::read(ready_[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
      return 0;
    return port;
  }

 private:
  [[noreturn]] void runChild(Role role, const Ipv4Endpoint& server) {
    ::close(ready_[0]);
    ::close(done_[1]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopbackAddress);
    uint16_t port = 0;
    if (role == Role::Connect) {
      sa.sin_port = htons(server.port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
      port = server.port;
    } else {
      socklen_t len = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        ::_exit(12);
      port = ntohs(sa.sin_port);
    }
    if (::write(ready_[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(13);
    // Stay until the test is done (the pipe closes), at most kLongWait.
    pollfd pfd{done_[0], POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLongWait).count()));
    ::_exit(0);
  }

  qz::testing::Sandbox& sandbox_;
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(SocketTest, ServerRecognisesAClientOfAnotherUser) {
  QZ_REQUIRE_ROOT("to run a peer as another user");
  ForeignPeer peer(sandbox(), ForeignPeer::Role::Connect, server_);
  ASSERT_NE(peer.waitUntilReady(), 0);
  Socket conn = acceptClient();
  ASSERT_TRUE(conn.valid());
  EXPECT_EQ(qz::plat::peerOwnerUid(conn).value_or(0), kNobody);
  EXPECT_EQ(qz::plat::peerIsSameUser(conn).value_or(true), false);
}

TEST_F(SocketTest, ClientRecognisesAListenerOfAnotherUser) {
  QZ_REQUIRE_ROOT("to run a peer as another user");
  ForeignPeer peer(sandbox(), ForeignPeer::Role::Listen, server_);
  const uint16_t port = peer.waitUntilReady();
  ASSERT_NE(port, 0);
  auto client = Socket::tcp();
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->connect({kLoopbackAddress, port}, kLongWait).ok());
  // The connection waits in the foreign listener's queue, never accepted: its socket already
  // belongs to the listener's owner.
  EXPECT_EQ(qz::plat::peerOwnerUid(*client).value_or(0), kNobody);
  EXPECT_EQ(qz::plat::peerIsSameUser(*client).value_or(true), false);
}

}  // namespace
