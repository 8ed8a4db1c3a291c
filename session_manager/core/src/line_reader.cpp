// The session manager's line reader; see qz/sesmond/line_reader.h.
#include "qz/sesmond/line_reader.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace qz::sesmond {

int readProtocolLine(int sock, char* buf, std::size_t size) {
  if (!buf || size == 0) return -1;
  std::size_t n = 0;
  bool ended = false;
  while (n + 1 < size) {
    // What has arrived, without taking it yet.
    const ssize_t seen = ::recv(sock, buf + n, size - 1 - n, MSG_PEEK);
    if (seen < 0) {
      if (errno == EINTR) continue;
      buf[n] = '\0';
      return -1;
    }
    if (seen == 0) {
      ended = true;
      break;
    }
    const auto* lf = static_cast<const char*>(std::memchr(buf + n, '\n', static_cast<std::size_t>(seen)));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - (buf + n)) + 1 : static_cast<std::size_t>(seen);
    // Exactly those bytes; they are in the socket already, so this does not wait.
    std::size_t got = 0;
    while (got < take) {
      const ssize_t r = ::recv(sock, buf + n + got, take - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        buf[n + got] = '\0';
        return -1;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (lf && got == take) {
      n += got - 1;  // the line feed is not part of the line
      break;
    }
    n += got;
    if (got < take) {
      ended = true;
      break;
    }
  }
  if (ended && n < 2) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  return static_cast<int>(n);
}

}  // namespace qz::sesmond
