/*
 * Receives and sends the text protocols over stream sockets and takes their lines apart. The
 * readers keep no state between calls: bytes behind the line stay in the socket, so the next call
 * goes on from there. splitKeyLine and the trimming functions return views into the caller's text,
 * which must outlive them.
 */
#include "qz/common/line.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace qz::common {

int readLine(int sock, char* buf, std::size_t size) {
  if (!buf || size == 0) return -1;
  std::size_t n = 0;
  // One byte stays free for the closing zero: a size of 4 stores at most 3 bytes, and a size of 1
  // receives nothing.
  while (n + 1 < size) {
    char c = 0;
    ssize_t r = ::recv(sock, &c, 1, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      buf[n] = '\0';
      return -1;
    }
    if (r == 0) {
      // End of the stream: what was read is the line, unless it is less than two bytes.
      if (n < 2) {
        buf[0] = '\0';
        return 0;
      }
      break;
    }
    if (c == '\n') break;
    buf[n++] = c;
  }
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  return static_cast<int>(n);
}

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
    const auto arrived = static_cast<std::size_t>(seen);
    const auto* lf = static_cast<const char*>(std::memchr(buf + n, '\n', arrived));
    // With "ab\ncd" waiting, the line feed is at offset 2, so 3 bytes are taken and "cd" stays for
    // the next call.
    const std::size_t take = lf ? static_cast<std::size_t>(lf - (buf + n)) + 1 : arrived;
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
    // No line feed has come yet, so these bytes are kept and the loop peeks for more behind them.
    n += got;
    if (got < take) {
      ended = true;
      break;
    }
  }
  // The flag tells a short line from a short rest: "a\n" returns 1, while "a" followed by the end
  // of the stream returns 0.
  if (ended && n < 2) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  return static_cast<int>(n);
}

int64_t sendAll(int sock, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    ssize_t r = ::send(sock, p + sent, len - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    // A len of 0 returns 0 as well, without any send.
    if (r == 0) return 0;
    sent += static_cast<std::size_t>(r);
  }
  return static_cast<int64_t>(len);
}

int64_t sendAll(int sock, std::string_view text) { return sendAll(sock, text.data(), text.size()); }

std::string_view trimWhiteSpace(std::string_view text, std::string_view set) {
  auto first = text.find_first_not_of(set);
  // Text made up only of bytes from the set stops here, before npos could enter the length
  // arithmetic below.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string_view trimTrailing(std::string_view text, std::string_view set) {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string errorReply(int code) { return "ERROR\n" + std::to_string(code) + "\n"; }

// "a=b=c" gives key "a" and value "b=c". The key is not trimmed under either rule.
std::optional<KeyLine> splitKeyLine(std::string_view line, ValueTrim trim) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  if (trim == ValueTrim::Trim) value = trimWhiteSpace(value);
  return KeyLine{line.substr(0, eq), value};
}

}  // namespace qz::common
