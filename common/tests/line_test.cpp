// Line rules of the local protocols: readLine, sendAll, key lines.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/common/line.h"

namespace {

using qz::common::readLine;

// A connected stream socket pair; the writing end is shut down after the input is sent, so the
// reader sees the end of the stream.
struct StreamPair {
  // Index 0 is the reading end, 1 the writing end. A test that closes an end itself must store -1
  // here, or the destructor closes that number a second time.
  int fds[2] = {-1, -1};
  StreamPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~StreamPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Sends everything before any read on the same thread, so the input must fit in the socket's
  // buffers or sendAll would block. Only the writing direction is shut down; the descriptor stays
  // open for the destructor.
  void sendAndEnd(const std::string& bytes) {
    ASSERT_EQ(qz::common::sendAll(fds[1], bytes), static_cast<int64_t>(bytes.size()));
    shutdown(fds[1], SHUT_WR);
  }
};

// The result is the length after a final carriage return is removed. 0 stands for an empty line as
// well as for the end of the stream.
struct Line {
  int result;
  std::string text;
};

struct ReadCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string input;
  // Counts the terminating zero, so 1024 leaves room for 1023 bytes of text.
  std::size_t bufferSize;
  std::vector<Line> lines;  // successive readLine results, the last one at the end of the stream
};

std::string run(std::size_t n, char c = 'x') { return std::string(n, c); }

class ReadLineTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadLineTest, ReadsLinesAsTheProtocolSplitsThem) {
  const ReadCase& c = GetParam();
  StreamPair pair;
  pair.sendAndEnd(c.input);
  // The filler is not zero, so the text comparison below depends on readLine writing its own
  // terminator. The buffer is not refilled between calls: a 0 result must also clear the previous
  // line's text.
  std::vector<char> buf(c.bufferSize, '#');
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    int r = readLine(pair.fds[0], buf.data(), buf.size());
    EXPECT_EQ(r, c.lines[i].result) << "line " << i;
    EXPECT_EQ(std::string(buf.data()), c.lines[i].text) << "line " << i;
  }
}

const std::vector<Line> kEnd = {{0, ""}};

// A full buffer ends a line without looking for its line feed. In tiny_buffer, size 2 leaves one
// byte per call: "a", "b", "c", and the final 0 is the line feed read as an empty line, not the
// end of the stream. A lone byte before the end also gives 0, while "AB" gives 2.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(
        ReadCase{"plain", "SEARCH\nSESSIONINFO=a:1:2\n", 1024,
                 {{6, "SEARCH"}, {17, "SESSIONINFO=a:1:2"}, {0, ""}}},
        ReadCase{"crlf", "OK\r\n", 1024, {{2, "OK"}, {0, ""}}},
        ReadCase{"only_last_cr_removed", "A\r\r\n", 1024, {{2, "A\r"}, {0, ""}}},
        ReadCase{"empty_line_reads_as_nothing", "\nB\n", 1024, {{0, ""}, {1, "B"}, {0, ""}}},
        // Buffer of 1024: at most 1023 bytes form a line.
        ReadCase{"len_1022", run(1022) + "\n", 1024, {{1022, run(1022)}, {0, ""}}},
        ReadCase{"len_1023_line_feed_is_next_line", run(1023) + "\nZZ\n", 1024,
                 {{1023, run(1023)}, {0, ""}, {2, "ZZ"}, {0, ""}}},
        ReadCase{"len_1024_split", run(1024) + "\n", 1024,
                 {{1023, run(1023)}, {1, "x"}, {0, ""}}},
        ReadCase{"len_1024_split_rest_then_more", run(1024) + "ab\n", 1024,
                 {{1023, run(1023)}, {3, "xab"}, {0, ""}}},
        ReadCase{"len_1025_split", run(1025) + "\n", 1024,
                 {{1023, run(1023)}, {2, "xx"}, {0, ""}}},
        // A carriage return that ends a split part is removed as well.
        ReadCase{"cr_at_split", run(1022) + "\r" + "yz\n", 1024,
                 {{1022, run(1022)}, {2, "yz"}, {0, ""}}},
        ReadCase{"cr_at_split_then_line_feed", run(1022) + "\r\n", 1024,
                 {{1022, run(1022)}, {0, ""}, {0, ""}}},
        // The end of the stream.
        ReadCase{"stream_ends_mid_line", "AB", 1024, {{2, "AB"}, {0, ""}}},
        ReadCase{"cr_at_end_of_stream", "AB\r", 1024, {{2, "AB"}, {0, ""}}},
        ReadCase{"one_byte_stream", "A", 1024, {{0, ""}}},
        ReadCase{"one_cr_stream", "\r", 1024, {{0, ""}}},
        ReadCase{"empty_stream", "", 1024, {{0, ""}, {0, ""}}},
        ReadCase{"line_then_one_byte", "OK\nX", 1024, {{2, "OK"}, {0, ""}}},
        // Buffer of 6144 (connect commands): at most 6143 bytes.
        ReadCase{"connect_6143", run(6143) + "\n", 6144, {{6143, run(6143)}, {0, ""}}},
        ReadCase{"connect_6145_split", run(6145, 'k') + "\n", 6144,
                 {{6143, run(6143, 'k')}, {2, "kk"}, {0, ""}}},
        ReadCase{"tiny_buffer", "abc\n", 2, {{1, "a"}, {1, "b"}, {1, "c"}, {0, ""}}}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

TEST(ReadLine, ReceiveErrorGivesMinusOne) {
  char buf[16];
  EXPECT_EQ(readLine(-1, buf, sizeof buf), -1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // not a socket: recv fails
  EXPECT_EQ(readLine(p[0], buf, sizeof buf), -1);
  close(p[0]);
  close(p[1]);
}

TEST(SendAll, SendsEveryByteOfALargeBuffer) {
  StreamPair pair;
  // A small send buffer, together with a payload of 3145745 bytes, means the data cannot be queued
  // at once; the reader thread has to drain it while sendAll runs.
  int small = 4096;
  setsockopt(pair.fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The low byte repeats every 256 positions (7, 38, 69, ...), so a lost or repeated 1000-byte
  // piece shifts the pattern and shows up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  std::string received;
  std::thread reader([&] {
    char buf[1000];  // small reads: the sender must loop over partial sends
    ssize_t n;
    while ((n = recv(pair.fds[0], buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(qz::common::sendAll(pair.fds[1], payload.data(), payload.size()),
            static_cast<int64_t>(payload.size()));
  // The reader's loop ends only when recv returns 0 or fails; without this shutdown, join would
  // wait forever. received is read only after the join, since the thread fills it without a lock.
  shutdown(pair.fds[1], SHUT_WR);
  reader.join();
  EXPECT_EQ(received, payload);
}

TEST(SendAll, ClosedPeerGivesNegativeResultWithoutSigpipe) {
  // With the default action of SIGPIPE in place, a raised SIGPIPE would end this test process.
  struct sigaction old {}, dfl {};
  dfl.sa_handler = SIG_DFL;
  // The signal action belongs to the whole process, so the old one is kept and put back after the
  // send.
  sigaction(SIGPIPE, &dfl, &old);
  StreamPair pair;
  close(pair.fds[0]);
  pair.fds[0] = -1;
  std::string data(100000, 'a');
  int64_t r = qz::common::sendAll(pair.fds[1], data);
  // Saved at once, because later calls may overwrite errno before it is checked.
  int err = errno;
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_LT(r, 0);
  EXPECT_EQ(err, EPIPE);
}

// key and value are compared only when isKeyLine is true.
struct KeyCase {
  std::string line;
  qz::common::ValueTrim trim;
  bool isKeyLine;
  std::string key, value;
};

TEST(KeyLine, SplitsAtTheFirstEqualsSign) {
  using qz::common::ValueTrim;
  // Only the first equals sign splits: "COPYDATA=1$5$a=b" gives the value "1$5$a=b". An empty key
  // or value still makes a key line; a line without the sign does not. The trim mode affects the
  // value alone.
  const KeyCase cases[] = {
      {"SESSIONINFO=10.1.2.3:443:80,8080", ValueTrim::Trim, true, "SESSIONINFO",
       "10.1.2.3:443:80,8080"},
      {"PID = 1234 ", ValueTrim::Trim, true, "PID ", "1234"},  // the key is exact
      {"MSG=\t 74 \t", ValueTrim::Trim, true, "MSG", "74"},
      {"COPYDATA=1$5$a=b", ValueTrim::Trim, true, "COPYDATA", "1$5$a=b"},
      {"=value", ValueTrim::Trim, true, "", "value"},
      {"KEY=", ValueTrim::Trim, true, "KEY", ""},
      {"KEY=  ", ValueTrim::Trim, true, "KEY", ""},
      {"KEY=  kept  ", ValueTrim::Exact, true, "KEY", "  kept  "},
      {"no equals sign", ValueTrim::Trim, false, "", ""},
      {"", ValueTrim::Trim, false, "", ""},
  };
  for (const KeyCase& c : cases) {
    auto kl = qz::common::splitKeyLine(c.line, c.trim);
    ASSERT_EQ(kl.has_value(), c.isKeyLine) << c.line;
    // An expected non-key line has no result to dereference, so its row ends here.
    if (!kl) continue;
    EXPECT_EQ(kl->key, c.key) << c.line;
    EXPECT_EQ(kl->value, c.value) << c.line;
  }
}

}  // namespace

namespace {

TEST(Trim, RemovesTheBytesOfTheChosenSet) {
  using qz::common::kLineBlanks;
  using qz::common::kUtilityBlanks;
  using qz::common::kWhiteSpace;
  struct Case {
    std::string text;
    std::string_view set;
    // both is the text with the set's bytes removed from the two ends, trailing with only the end
    // trimmed.
    std::string both;
    std::string trailing;
  };
  // Trimming stops at the first byte outside the set. With kLineBlanks, "\r a \t\r" stays whole:
  // the carriage returns are not in that set and shield the blanks inside them.
  const Case cases[] = {
      {" \t a b \r\n", kWhiteSpace, "a b", " \t a b"},
      {"\v\fa\v\f", kWhiteSpace, "a", "\v\fa"},
      {"\v\fa\v\f", kUtilityBlanks, "\v\fa\v\f", "\v\fa\v\f"},
      {"\r\n a \t\r\n", kUtilityBlanks, "a", "\r\n a"},
      {"\r a \t\r", kLineBlanks, "\r a \t\r", "\r a \t\r"},
      {"\t a \t", kLineBlanks, "a", "\t a"},
      {" \r\n\t", kWhiteSpace, "", ""},
      {"", kWhiteSpace, "", ""},
  };
  for (const Case& c : cases) {
    // PrintToString shows control characters as escapes, which keeps a failing row readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(qz::common::trimWhiteSpace(c.text, c.set), c.both);
    EXPECT_EQ(qz::common::trimTrailing(c.text, c.set), c.trailing);
  }
  EXPECT_EQ(qz::common::trimWhiteSpace("\v x \f"), "x");  // isspace's set unless told otherwise
}

TEST(ErrorReply, IsErrorTheCodeAndALineFeedEach) {
  EXPECT_EQ(qz::common::errorReply(-2101), "ERROR\n-2101\n");
  EXPECT_EQ(qz::common::errorReply(-100), "ERROR\n-100\n");
  EXPECT_EQ(qz::common::errorReply(0), "ERROR\n0\n");
}

}  // namespace
