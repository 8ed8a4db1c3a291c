// TCP sockets in the shape of Winsock 1.1, for the local command servers and their clients.
//
// BSD sockets directly: a Socket owns one close-on-exec descriptor (closesocket on destruction),
// and its fd() works with the line helpers of qz/common/line.h. Every send uses MSG_NOSIGNAL, so
// SIGPIPE is never raised. Addresses are IPv4 in host byte order.
//
// As in Winsock, the socket library must be started (WSAStartup) before sockets are created or
// names resolved; the count is per process, and WSANOTINITIALISED is returned otherwise.
//
// Functions that can fail return Result/Status with the code WSAGetLastError would report
// (QZ_WSAE*, QZ_WSAHOST_NOT_FOUND, ...). Waits on the network have timeouts scaled by
// QZ_TIME_SCALE.
//
// The owner of the other end of a loopback connection comes from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, one exact look-up of the peer's 4-tuple); /proc/net/tcp is read only when
// that look-up finds nothing, because a kernel without the diagnostics handler answers as it does
// for a missing socket. Loopback endpoints serve only peers of their own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// The socket library's start count.

// WSAStartup: counts one more user of the socket library in this process.
void startSockets();
// WSACleanup: one user less; WSANOTINITIALISED when it was not started.
Status stopSockets();
// Was the socket library started in this process (and not stopped as often)?
bool socketsStarted();

// WSAStartup on construction, WSACleanup on destruction.
class SocketLibraryUse {
 public:
  SocketLibraryUse() { startSockets(); }
  ~SocketLibraryUse() { (void)stopSockets(); }
  SocketLibraryUse(const SocketLibraryUse&) = delete;
  SocketLibraryUse& operator=(const SocketLibraryUse&) = delete;
};

// Addresses.

// An IPv4 address and port (sockaddr_in), both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

inline constexpr uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1 (INADDR_LOOPBACK)
inline constexpr uint32_t kAnyAddress = 0;                // 0.0.0.0 (INADDR_ANY)

// Is the address in 127.0.0.0/8?
constexpr bool isLoopbackAddress(uint32_t address) { return (address >> 24) == 127; }

// inet_addr: a dotted address ("a.b.c.d", and the shorter and octal/hex forms inet_addr
// accepts). WSAEINVAL for anything else, blanks included.
Result<uint32_t> parseDottedAddress(std::string_view text);

// inet_ntoa: "a.b.c.d".
std::string formatAddress(uint32_t address);

// gethostbyname, first IPv4 address, through getaddrinfo (AF_INET): a dotted address stands
// for itself. WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA; WSAEINVAL for a name
// holding a zero byte. The resolver's own timeouts (resolv.conf) bound the wait.
Result<uint32_t> resolveIpv4(std::string_view name);

// The Winsock code for an errno value of a socket call.
DWORD socketErrorFromErrno(int err);

// A TCP socket. Move-only; the destructor closes it (closesocket).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}  // takes ownership
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  // socket(AF_INET, SOCK_STREAM, IPPROTO_TCP).
  static Result<Socket> tcp();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();  // gives up ownership of the descriptor
  void close();   // closesocket

  // setsockopt(SO_REUSEADDR). Unlike Windows, Linux still refuses a second listener on a port
  // in use (WSAEADDRINUSE).
  Status setReuseAddress(bool on = true);
  // setsockopt(SO_RCVTIMEO / SO_SNDTIMEO) with the scaled timeout; zero waits for ever.
  Status setReceiveTimeout(std::chrono::milliseconds timeout);
  Status setSendTimeout(std::chrono::milliseconds timeout);

  // bind / listen with a backlog.
  Status bind(const Ipv4Endpoint& local);
  Status listen(int backlog);
  // accept: the connection (close-on-exec); the peer's address when peer is given.
  // A listening socket that was shut down makes a waiting accept fail.
  Result<Socket> accept(Ipv4Endpoint* peer = nullptr);
  // connect, waiting at most the scaled timeout: WSAETIMEDOUT, WSAECONNREFUSED, ...
  Status connect(const Ipv4Endpoint& remote, std::chrono::milliseconds timeout);
  // shutdown(SD_BOTH): safe while another thread waits in accept or recv on this socket; this
  // is how a server thread is stopped.
  Status shutdown();

  // send with MSG_NOSIGNAL: the bytes taken (possibly fewer than len).
  Result<std::size_t> send(const void* data, std::size_t len);
  // recv: the bytes received; 0 when the peer closed its side.
  Result<std::size_t> receive(void* data, std::size_t len);

  // getpeername / getsockname.
  Result<Ipv4Endpoint> peerAddress() const;
  Result<Ipv4Endpoint> localAddress() const;

 private:
  int fd_ = -1;
};

// No Winsock counterpart: the check that loopback endpoints serve only their own user.
// The uid that owns the other end of a connected TCP socket of this machine (a server asks
// about its client, a client about its listener): the socket whose local address is our peer
// and whose peer is our local address. ERROR_NOT_FOUND when no such socket exists here (a remote
// peer, or the connection is gone); ERROR_INVALID_HANDLE when the socket is not connected.
Result<uid_t> peerOwnerUid(const Socket& connection);

// True when the other end is owned by this process's effective user.
Result<bool> peerIsSameUser(const Socket& connection);

namespace detail {
// The two look-ups behind peerOwnerUid, for tests: the owner of the TCP socket with local
// address `local` and peer address `remote`. ERROR_NOT_FOUND when it does not exist (or is in
// TIME_WAIT, where it has no owner); ERROR_NOT_SUPPORTED when the source gave no answer.
// peerOwnerUid asks the file whenever the netlink look-up fails.
Result<uid_t> tcpOwnerFromSockDiag(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
Result<uid_t> tcpOwnerFromProcNetTcp(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
}  // namespace detail

}  // namespace qz::plat
