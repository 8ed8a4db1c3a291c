// The owner of the other end of a local TCP connection; see qz/plat/socket.h.
//
// One exact look-up of the peer's socket by its 4-tuple through NETLINK_SOCK_DIAG (inet_diag,
// INET_DIAG_REQ_V2 without NLM_F_DUMP). Half-open request sockets and TIME_WAIT sockets carry
// no owner (the kernel reports uid 0 for them): the first is waited for until the connection is
// established, the second means the peer is gone. /proc/net/tcp is read only when the netlink
// look-up finds nothing.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "qz/plat/socket.h"
#include "qz/plat/time.h"

namespace qz::plat {
namespace {

// One reply holds one inet_diag_msg and its attributes (none requested).
constexpr std::size_t kDiagReplyLimit = 8192;
// The kernel answers while the request is sent; this bounds a lost answer.
constexpr auto kDiagReplyTimeout = std::chrono::milliseconds(2000);
// A line of /proc/net/tcp is about 150 bytes.
constexpr std::size_t kProcLineLimit = 512;
// How long a half-open connection (a request socket) may take to become established.
constexpr auto kHandshakeWait = std::chrono::milliseconds(2000);
constexpr auto kHandshakePoll = std::chrono::milliseconds(2);

// TCP states of the kernel's tcp_states.h, as inet_diag and /proc/net/tcp report them.
enum : int { kTcpSynRecv = 3, kTcpTimeWait = 6, kTcpNewSynRecv = 12 };

// What one look-up found: an owned socket, a socket without an owner yet (request socket),
// none (the socket does not exist here), or no answer from the interface.
enum class Lookup { Owned, HalfOpen, Gone, NoAnswer };

struct Found {
  Lookup kind = Lookup::NoAnswer;
  uid_t uid = 0;
};

Found classify(int state, uid_t uid) {
  if (state == kTcpSynRecv || state == kTcpNewSynRecv) return {Lookup::HalfOpen, 0};
  if (state == kTcpTimeWait) return {Lookup::Gone, 0};
  return {Lookup::Owned, uid};
}

Found sockDiagLookup(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  Socket nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return {};

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  static std::atomic<uint32_t> sequence{0};
  const uint32_t seq = ++sequence;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its id, not a dump
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  request.body.id.idiag_src[0] = htonl(local.address);
  request.body.id.idiag_dst[0] = htonl(remote.address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return {};

  alignas(nlmsghdr) char reply[kDiagReplyLimit];
  const auto deadline = std::chrono::steady_clock::now() + scaled(kDiagReplyTimeout);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{nl.fd(), POLLIN, 0};
    const int p = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) return {};
    const ssize_t n = ::recv(nl.fd(), reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return {e->error == -ENOENT ? Lookup::Gone : Lookup::NoAnswer, 0};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return classify(m->idiag_state, static_cast<uid_t>(m->idiag_uid));
    }
  }
}

// "0100007F:0CEA": the address as the kernel prints its network-order word, then the port.
bool parseProcAddress(const std::string& text, uint32_t& rawAddress, uint16_t& port) {
  unsigned int a = 0, p = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%8X:%4X%c", &a, &p, &tail) != 2) return false;
  rawAddress = a;
  port = static_cast<uint16_t>(p);
  return true;
}

Found procNetTcpLookup(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  // This thread's network namespace (the test sandbox may have entered its own).
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/proc/thread-self/net/tcp", "re"),
                                             std::fclose);
  if (!file) return {};
  char line[kProcLineLimit];
  bool header = true;
  while (std::fgets(line, sizeof line, file.get())) {
    if (std::exchange(header, false)) continue;
    std::istringstream fields(line);
    std::string slot, localText, remoteText, queues, timer, retransmits;
    unsigned int state = 0;
    unsigned long uid = 0;
    fields >> slot >> localText >> remoteText >> std::hex >> state >> std::dec >> queues >>
        timer >> retransmits >> uid;
    if (!fields) continue;  // also the rest of a line longer than the buffer
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parseProcAddress(localText, la, lp) || !parseProcAddress(remoteText, ra, rp)) continue;
    if (la == htonl(local.address) && lp == local.port && ra == htonl(remote.address) &&
        rp == remote.port)
      return classify(static_cast<int>(state), static_cast<uid_t>(uid));
  }
  return {Lookup::Gone, 0};
}

Result<uid_t> waitForOwner(Found (*lookup)(const Ipv4Endpoint&, const Ipv4Endpoint&),
                           const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(kHandshakeWait);
  for (;;) {
    const Found f = lookup(local, remote);
    switch (f.kind) {
      case Lookup::Owned: return f.uid;
      case Lookup::Gone: return Error{QZ_ERROR_NOT_FOUND};
      case Lookup::NoAnswer: return Error{QZ_ERROR_NOT_SUPPORTED};
      case Lookup::HalfOpen: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Error{QZ_ERROR_NOT_FOUND};
    std::this_thread::sleep_for(kHandshakePoll);
  }
}

}  // namespace

namespace detail {

Result<uid_t> tcpOwnerFromSockDiag(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return waitForOwner(sockDiagLookup, local, remote);
}

Result<uid_t> tcpOwnerFromProcNetTcp(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return waitForOwner(procNetTcpLookup, local, remote);
}

}  // namespace detail

Result<uid_t> peerOwnerUid(const Socket& connection) {
  auto ours = connection.localAddress();
  auto theirs = connection.peerAddress();
  if (!ours || !theirs) return Error{QZ_ERROR_INVALID_HANDLE};
  // The other end's socket has our peer as its local address and us as its peer.
  // ENOENT from the kernel is also its answer when no TCP diagnostics handler can be loaded, so
  // a socket it did not find is looked for in the file before it counts as gone.
  auto owner = detail::tcpOwnerFromSockDiag(*theirs, *ours);
  if (owner) return owner;
  return detail::tcpOwnerFromProcNetTcp(*theirs, *ours);
}

Result<bool> peerIsSameUser(const Socket& connection) {
  auto owner = peerOwnerUid(connection);
  if (!owner) return Error{owner.error()};
  return *owner == ::geteuid();
}

}  // namespace qz::plat
