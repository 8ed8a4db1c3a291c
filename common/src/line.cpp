#include "qz/common/line.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace qz::common {

int readLine(int sock, char* buf, std::size_t size) {
  if (!buf || size == 0) return -1;
  std::size_t n = 0;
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

int64_t sendAll(int sock, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    ssize_t r = ::send(sock, p + sent, len - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (r == 0) return 0;
    sent += static_cast<std::size_t>(r);
  }
  return static_cast<int64_t>(len);
}

int64_t sendAll(int sock, std::string_view text) { return sendAll(sock, text.data(), text.size()); }

std::string_view trimWhiteSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<KeyLine> splitKeyLine(std::string_view line, ValueTrim trim) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  if (trim == ValueTrim::Trim) value = trimWhiteSpace(value);
  return KeyLine{line.substr(0, eq), value};
}

}  // namespace qz::common
