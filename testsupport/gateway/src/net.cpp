// Sockets of the reference gateway (see qz/gateway/net.h).
#include "qz/gateway/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qz::gateway {

// Wraps IPv4 loopback TCP sockets in calls with timeouts. Binding and connecting hold a new socket
// in an owning Fd and move it to the caller's out only on success, so an early return closes it.
// Waiting goes through one poll helper, which can also be woken through an eventfd and then gives
// -ECANCELED. Binding, connecting, reading and sending report failures as negative errno values.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The new descriptor must not be the one already held, since that one is closed first.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Nonblocking, so drain returns at once when nothing was raised.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::raise() {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

// One read sets the eventfd's counter back to zero, so several raises before it collapse into one
// wake-up.
void WakeSignal::drain() {
  std::uint64_t value = 0;
  (void)!::read(fd_.get(), &value, sizeof value);
}

namespace {

// A negative timeout becomes 0 because poll would take it as waiting forever; 3000000000 ms is cut
// to 2147483647, the most an int holds.
int pollMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return timeout.count() > INT32_MAX ? INT32_MAX : static_cast<int>(timeout.count());
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for `events` on fd (and readability of the wake signal).
int waitFor(int fd, short events, const WakeSignal* wake, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  const nfds_t count = wake ? 2 : 1;
  for (;;) {
    const int rc = ::poll(fds, count, pollMillis(timeout));
    // An interrupted wait starts over with the full timeout.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -errno;
    if (rc == 0) return 0;
    // The wake signal wins over data that is ready at the same moment. It is not drained here, so
    // it stays raised for other waiters until drain is called.
    if (count == 2 && (fds[1].revents & POLLIN)) return -ECANCELED;
    // An error or hang-up on fd also counts as ready; the socket call that follows reports it.
    return 1;
  }
}

}  // namespace

int bindLoopback(std::uint16_t port, bool listen, Fd& out) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -errno;
  const int on = 1;
  // A port the gateway held a moment ago (refuse mode switching back) is bound again at once.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -errno;
  sockaddr_in a = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -errno;
  if (listen) {
    if (int rc = startListening(s.get()); rc != 0) return rc;
  }
  out = std::move(s);
  return 0;
}

// Tells which port the system chose after a bind to port 0. A result of 0 means failure.
std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

int startListening(int fd) {
  constexpr int kBacklog = 64;
  return ::listen(fd, kBacklog) == 0 ? 0 : -errno;
}

int waitReadable(int fd, const WakeSignal* wake, std::chrono::milliseconds timeout) {
  return waitFor(fd, POLLIN, wake, timeout);
}

long readSome(int fd, void* data, std::size_t n, const WakeSignal* wake,
              std::chrono::milliseconds timeout) {
  const int ready = waitReadable(fd, wake, timeout);
  if (ready == 0) return -ETIMEDOUT;
  if (ready < 0) return ready;
  for (;;) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the peer's orderly end of stream; a timeout is -ETIMEDOUT instead.
    return got < 0 ? -errno : static_cast<long>(got);
  }
}

int sendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full buffer show as EAGAIN even on a blocking socket, so the wait below
    // can apply its timeout, which starts anew at each stall. MSG_NOSIGNAL turns a closed peer
    // into EPIPE instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    const int ready = waitFor(fd, POLLOUT, nullptr, timeout);
    if (ready == 0) return -ETIMEDOUT;
    if (ready < 0) return ready;
  }
  return 0;
}

void finishSending(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Closing a socket with unread input can make TCP send a reset that destroys the answer still on
  // its way, so the peer's remaining bytes are read and dropped, up to a byte limit.
  char scratch[4096];
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    const long got = readSome(fd, scratch, sizeof scratch, nullptr, kDrainTimeout);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout, Fd& out) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return -errno;
  sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return -errno;
    const int ready = waitFor(s.get(), POLLOUT, nullptr, timeout);
    if (ready == 0) return -ETIMEDOUT;
    if (ready < 0) return ready;
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -errno;
    if (err != 0) return -err;
  }
  // Nonblocking mode served only the timed connect; the caller gets a blocking socket.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -errno;
  out = std::move(s);
  return 0;
}

}  // namespace qz::gateway
