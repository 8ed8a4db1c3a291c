// Fuzz target of the protocol line readers, qz::common::readLine and qz::common::readProtocolLine:
// the input is the whole byte stream a peer sends before it closes its side. Each reader reads it
// line by line with both buffer sizes of the command protocol into a buffer of exactly that size
// (so the sanitizer sees any write past it), and every call is checked against the bytes it took
// from the socket (so both readers are held to the same rules):
//   - the result is 0..size-1 and the stored line ends with a zero byte there;
//   - the stored line is the consumed bytes without the line feed and one carriage return
//     before it (a stream that ends after fewer than two bytes gives an empty line); the carriage
//     return that ended the consumed bytes is never stored, but one before it is ("a\r\r\n" is
//     the line "a\r");
//   - a call stops only at a line feed, at size-1 bytes or at the end of the stream;
//   - repeated calls consume the whole stream, each call at least one byte until its end.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_support.h"
#include "qz/common/line.h"

namespace {

constexpr std::size_t kMaxStream = qz::fuzz::StreamPair::kMaxStream;

std::size_t unread(int sock) {
  int n = 0;
  QZ_FUZZ_CHECK(::ioctl(sock, FIONREAD, &n) == 0 && n >= 0);
  return static_cast<std::size_t>(n);
}

using Reader = int (*)(int sock, char* buf, std::size_t size);

void readWholeStream(const uint8_t* data, std::size_t size, std::size_t bufferSize,
                     Reader read) {
  qz::fuzz::StreamPair pair;
  pair.sendAndEnd(data, size);
  std::vector<char> buf(bufferSize);

  std::size_t pos = 0;
  // Every call but the last consumes a byte, so size + 1 calls read any stream.
  for (std::size_t call = 0; call <= size; ++call) {
    const std::size_t before = unread(pair.reader());
    QZ_FUZZ_CHECK(before == size - pos);
    std::memset(buf.data(), 0x5a, buf.size());
    const int r = read(pair.reader(), buf.data(), buf.size());
    const std::size_t consumed = before - unread(pair.reader());

    QZ_FUZZ_CHECK(r >= 0);
    const auto len = static_cast<std::size_t>(r);
    QZ_FUZZ_CHECK(len <= bufferSize - 1);
    QZ_FUZZ_CHECK(buf[len] == '\0');

    if (before == 0) {
      QZ_FUZZ_CHECK(r == 0 && consumed == 0);
      return;
    }
    QZ_FUZZ_CHECK(consumed >= 1);
    QZ_FUZZ_CHECK(consumed <= bufferSize);

    const char* took = reinterpret_cast<const char*>(data + pos);
    std::size_t lineBytes = consumed;
    const bool endedByLineFeed = took[consumed - 1] == '\n';
    if (endedByLineFeed) {
      --lineBytes;
      QZ_FUZZ_CHECK(std::memchr(took, '\n', lineBytes) == nullptr);
    } else {
      const bool atEnd = pos + consumed == size;
      QZ_FUZZ_CHECK(consumed == bufferSize - 1 || atEnd);
      QZ_FUZZ_CHECK(std::memchr(took, '\n', consumed) == nullptr);
    }
    QZ_FUZZ_CHECK(lineBytes <= bufferSize - 1);
    std::size_t expected = lineBytes;
    if (expected > 0 && took[expected - 1] == '\r') --expected;
    if (!endedByLineFeed && pos + consumed == size && consumed < 2) expected = 0;
    QZ_FUZZ_CHECK(len == expected);
    QZ_FUZZ_CHECK(std::memcmp(buf.data(), took, len) == 0);
    pos += consumed;
  }
  std::fprintf(stderr, "a reader did not reach the end of a %zu-byte stream\n", size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxStream) return -1;  // not added to the corpus
  for (Reader read : {&qz::common::readLine, &qz::common::readProtocolLine}) {
    readWholeStream(data, size, qz::common::kLineBufferSize, read);
    readWholeStream(data, size, qz::common::kConnectLineBufferSize, read);
  }
  return 0;
}
