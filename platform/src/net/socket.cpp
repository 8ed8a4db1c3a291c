// TCP sockets, the socket library's start count and IPv4 names; see qz/plat/socket.h.
#include "qz/plat/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "qz/plat/time.h"

namespace qz::plat {
namespace {

// Guards g_startCount. Startups and stops may come from several threads, so the count is read and
// changed only under this lock.
std::mutex g_startMutex;
// Starts not yet matched by a stop. While it is zero, Socket::tcp and resolveIpv4 refuse to work;
// sockets already open are not touched by it.
int g_startCount = 0;

// Ipv4Endpoint keeps address and port in host byte order, the kernel wants network order. The swap
// happens here and in fromSockaddr, so callers never swap themselves.
sockaddr_in toSockaddr(const Ipv4Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address);
  sa.sin_port = htons(e.port);
  return sa;
}

Ipv4Endpoint fromSockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// Reads errno, so it has to run directly after the failed call, before anything else can overwrite
// it.
Error lastSocketError() { return Error{socketErrorFromErrno(errno)}; }

// A nominal time of zero or less is passed as a zero timeval, which the kernel takes as no
// timeout. A scaled value of 1500 ms becomes 1 s and 500000 us.
Status setTimeoutOption(int fd, int option, std::chrono::milliseconds nominal) {
  const auto ms = nominal.count() > 0 ? scaled(nominal).count() : 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return lastSocketError();
  return Done{};
}

// A blocking socket that ran into its SO_RCVTIMEO/SO_SNDTIMEO: Winsock reports a timeout.
Error transferError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Error{QZ_WSAETIMEDOUT};
  return lastSocketError();
}

}  // namespace

void startSockets() {
  std::lock_guard lock(g_startMutex);
  ++g_startCount;
}

// A stop without a matching start is reported and leaves the count at zero, so it cannot cancel a
// later start.
Status stopSockets() {
  std::lock_guard lock(g_startMutex);
  if (g_startCount == 0) return Error{QZ_WSANOTINITIALISED};
  --g_startCount;
  return Done{};
}

bool socketsStarted() {
  std::lock_guard lock(g_startMutex);
  return g_startCount > 0;
}

// Codes without a case of their own become QZ_WSAEINVAL. EAGAIN means "would block" here; send and
// receive catch it earlier, in transferError, where it means an expired timeout.
DWORD socketErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return QZ_WSAEINTR;
    case EBADF:
    case ENOTSOCK: return QZ_WSAENOTSOCK;
    case EACCES:
    case EPERM: return QZ_WSAEACCES;
    case EFAULT: return QZ_WSAEFAULT;
    case EMFILE:
    case ENFILE: return QZ_WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:
    case EALREADY: return QZ_WSAEWOULDBLOCK;
    case EMSGSIZE: return QZ_WSAEMSGSIZE;
    case EAFNOSUPPORT: return QZ_WSAEAFNOSUPPORT;
    case EADDRINUSE: return QZ_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return QZ_WSAEADDRNOTAVAIL;
    case ENETDOWN: return QZ_WSAENETDOWN;
    case ENETUNREACH: return QZ_WSAENETUNREACH;
    case ECONNABORTED: return QZ_WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return QZ_WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return QZ_WSAENOBUFS;
    case EISCONN: return QZ_WSAEISCONN;
    case ENOTCONN: return QZ_WSAENOTCONN;
    case ESHUTDOWN: return QZ_WSAESHUTDOWN;
    case ETIMEDOUT: return QZ_WSAETIMEDOUT;
    case ECONNREFUSED: return QZ_WSAECONNREFUSED;
    case EHOSTUNREACH: return QZ_WSAEHOSTUNREACH;
    default: return QZ_WSAEINVAL;
  }
}

// Gives the address in host byte order. inet_aton also takes short, hexadecimal and octal forms:
// "127.1" yields 0x7F000001.
Result<uint32_t> parseDottedAddress(std::string_view text) {
  // inet_aton stops at a blank and accepts what follows; inet_addr callers mean the whole text.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos)
    return Error{QZ_WSAEINVAL};
  const std::string s(text);
  in_addr a{};
  if (::inet_aton(s.c_str(), &a) == 0) return Error{QZ_WSAEINVAL};
  return ntohl(a.s_addr);
}

std::string formatAddress(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

Result<uint32_t> resolveIpv4(std::string_view name) {
  if (!socketsStarted()) return Error{QZ_WSANOTINITIALISED};
  // getaddrinfo reads a C string, so a name with an embedded null would be cut there and a
  // different host looked up.
  if (name.find('\0') != std::string_view::npos) return Error{QZ_WSAEINVAL};
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo lists each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Frees the list on every return below; unique_ptr skips the call for a null list.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  switch (rc) {
    case 0: break;
    case EAI_NONAME: return Error{QZ_WSAHOST_NOT_FOUND};
    case EAI_AGAIN: return Error{QZ_WSATRY_AGAIN};
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return Error{QZ_WSANO_DATA};
    case EAI_MEMORY: return Error{QZ_WSAENOBUFS};
    case EAI_SYSTEM: return lastSocketError();
    default: return Error{QZ_WSANO_RECOVERY};
  }
  // The first IPv4 entry wins; further addresses of the host are ignored.
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, ai->ai_addr, sizeof sa);
    return ntohl(sa.sin_addr.s_addr);
  }
  return Error{QZ_WSANO_DATA};
}

// Closes the descriptor held so far before taking over the other's. Without the self-check, a
// self-move would close the very descriptor it should keep.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The caller owns the returned descriptor from here on; this object will no longer close it.
int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Resetting to -1 makes a second call do nothing. Otherwise it could close an unrelated file that
// has since been given the same number.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Socket> Socket::tcp() {
  if (!socketsStarted()) return Error{QZ_WSANOTINITIALISED};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return lastSocketError();
  return Socket(fd);
}

Status Socket::setReuseAddress(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0)
    return lastSocketError();
  return Done{};
}

Status Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
  return setTimeoutOption(fd_, SO_RCVTIMEO, timeout);
}

Status Socket::setSendTimeout(std::chrono::milliseconds timeout) {
  return setTimeoutOption(fd_, SO_SNDTIMEO, timeout);
}

Status Socket::bind(const Ipv4Endpoint& local) {
  const sockaddr_in sa = toSockaddr(local);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return lastSocketError();
  return Done{};
}

Status Socket::listen(int backlog) {
  if (::listen(fd_, backlog) != 0) return lastSocketError();
  return Done{};
}

// peer may be null, and is written only on success.
Result<Socket> Socket::accept(Ipv4Endpoint* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd;
  do {
    // accept4 overwrites len with the size it stored, so each retry sets it again.
    len = sizeof sa;
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastSocketError();
  if (peer) *peer = fromSockaddr(sa);
  return Socket(fd);
}

// Connects in non-blocking mode so that poll can bound the wait, then puts the old flags back on
// success and failure alike. After a timeout the descriptor stays open and still belongs to this
// object.
Status Socket::connect(const Ipv4Endpoint& remote, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return lastSocketError();
  const sockaddr_in sa = toSockaddr(remote);
  int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int err = rc == 0 ? 0 : errno;
  // An interrupted connect carries on in the background, so it is waited for like EINPROGRESS
  // instead of being called again.
  if (err == EINPROGRESS || err == EINTR) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLOUT, 0};
      // Clamped at zero because poll takes a negative time as "wait forever". Once the deadline
      // has passed, one last poll still notices a connection that is ready.
      const int p = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (p < 0 && errno == EINTR) continue;
      if (p < 0) {
        err = errno;
        break;
      }
      if (p == 0) {
        err = ETIMEDOUT;
        break;
      }
      // A failed attempt also ends the poll, so being ready proves nothing. SO_ERROR holds the
      // outcome, and zero means connected.
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  ::fcntl(fd_, F_SETFL, flags);
  // Uses the saved err, since the fcntl above may have changed errno.
  if (err != 0) return Error{socketErrorFromErrno(err)};
  return Done{};
}

Status Socket::shutdown() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return lastSocketError();
  return Done{};
}

// May send fewer bytes than len; the caller continues from the returned count. MSG_NOSIGNAL turns
// a write to a closed connection into EPIPE, reported as QZ_WSAECONNRESET, instead of a SIGPIPE
// that would end the process by default.
Result<std::size_t> Socket::send(const void* data, std::size_t len) {
  ssize_t n;
  do {
    n = ::send(fd_, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return transferError();
  return static_cast<std::size_t>(n);
}

// For a nonzero len, a result of 0 means the peer has finished sending; it is not an error.
Result<std::size_t> Socket::receive(void* data, std::size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd_, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return transferError();
  return static_cast<std::size_t>(n);
}

Result<Ipv4Endpoint> Socket::peerAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return lastSocketError();
  if (sa.sin_family != AF_INET) return Error{QZ_WSAEAFNOSUPPORT};
  return fromSockaddr(sa);
}

// After a bind to port 0 this tells which port the kernel chose.
Result<Ipv4Endpoint> Socket::localAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return lastSocketError();
  if (sa.sin_family != AF_INET) return Error{QZ_WSAEAFNOSUPPORT};
  return fromSockaddr(sa);
}

}  // namespace qz::plat
