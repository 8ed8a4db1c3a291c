// The protocol line reader (readProtocolLine) against the byte-by-byte reference reader
// (readLine): the same results, the same stored lines and the same bytes taken from the socket,
// for a table of streams and for many random ones, with both buffer sizes of the protocol.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qz/common/line.h"

namespace qz::common {
namespace {

struct Call {
  int result;
  std::string stored;
  std::size_t consumed;
  bool operator==(const Call&) const = default;
};

// Every call a reader makes on the whole stream (written first, then the end of the stream).
template <typename Reader>
std::vector<Call> readAll(const std::string& stream, std::size_t size, Reader read) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int big = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  EXPECT_EQ(::send(fds[1], stream.data(), stream.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream.size()));
  ::close(fds[1]);
  std::vector<Call> calls;
  std::vector<char> buf(size);
  for (std::size_t i = 0; i <= stream.size() + 1; ++i) {
    int before = 0, after = 0;
    ::ioctl(fds[0], FIONREAD, &before);
    const int r = read(fds[0], buf.data(), buf.size());
    ::ioctl(fds[0], FIONREAD, &after);
    calls.push_back({r, std::string(buf.data()), static_cast<std::size_t>(before - after)});
    if (before == 0) break;
  }
  ::close(fds[0]);
  return calls;
}

void expectSame(const std::string& stream, std::size_t size) {
  SCOPED_TRACE("stream of " + std::to_string(stream.size()) + " bytes, buffer " +
               std::to_string(size));
  EXPECT_EQ(readAll(stream, size, readProtocolLine), readAll(stream, size, readLine));
}

TEST(LineReader, ReadsAsTheReferenceReader) {
  const std::vector<std::string> streams = {
      "",
      "\n",
      "a",
      "ab",
      "a\r\n",
      "\r\n\r\n",
      "SEARCH\nSESSIONINFO=x:1:2\r\nOK\n",
      "a\r\r\nb\rc\n\r",
      std::string(1022, 'x') + "\n",
      std::string(1023, 'x') + "\n",
      std::string(1024, 'x') + "\n" + "tail",
      std::string(1025, 'x') + "\r\n",
      std::string(1022, 'x') + "\r\n",
      std::string(1023, 'x') + "\r\n",
      std::string(3000, 'y'),
      std::string("a\0b\nc", 5),
      std::string(6143, 'c') + "\n" + std::string(6144, 'd') + "\n",
  };
  for (const auto& s : streams) {
    expectSame(s, kLineBufferSize);
    expectSame(s, kConnectLineBufferSize);
    expectSame(s, 2);
  }
}

TEST(LineReader, ReadsRandomStreamsAsTheReferenceReader) {
  std::mt19937 rng(2024);
  const char alphabet[] = {'a', 'b', '\r', '\n', '=', '\0'};
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 2500, 'a');
    for (char& c : s) c = alphabet[rng() % (i % 3 == 0 ? 6 : 3)];
    expectSame(s, kLineBufferSize);
    if (i % 10 == 0) expectSame(s, 7);
  }
}

TEST(LineReader, ReceiveErrorGivesMinusOneAsTheReferenceReader) {
  char buf[16];
  EXPECT_EQ(readProtocolLine(-1, buf, sizeof buf), -1);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not a socket: recv fails
  EXPECT_EQ(readProtocolLine(p[0], buf, sizeof buf), -1);
  EXPECT_EQ(readLine(p[0], buf, sizeof buf), -1);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace qz::common
