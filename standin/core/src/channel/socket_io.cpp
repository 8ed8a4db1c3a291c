// Socket waits of the channel's direct way.
#include "channel/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace qzv::core::channel::io {
namespace {

// poll() for one event; 1 ready, 0 timed out, -1 failed. EINTR waits again for the time left.
int waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = limitTo(timeout, deadline);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r > 0) return 1;  // ready, or an error/hang-up that the next call reports
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

std::chrono::milliseconds limitTo(std::chrono::milliseconds timeout, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return std::min(timeout, left);
}

Received receiveSome(int fd, std::uint8_t* buf, std::size_t cap, std::chrono::milliseconds timeout,
                     std::size_t& n) {
  n = 0;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = waitFor(fd, POLLIN, limitTo(timeout, deadline));
    if (ready == 0) return Received::TimedOut;
    if (ready < 0) return Received::Failed;
    const ssize_t r = ::recv(fd, buf, cap, MSG_DONTWAIT);
    if (r > 0) {
      n = static_cast<std::size_t>(r);
      return Received::Data;
    }
    if (r == 0) return Received::End;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // A reset counts as the end of the peer's stream.
    return errno == ECONNRESET ? Received::End : Received::Failed;
  }
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds timeout) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd, POLLOUT, timeout) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace qzv::core::channel::io
