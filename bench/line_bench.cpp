// The protocol line readers over a socket pair against a bulk recv of the same stream. readLine
// takes one byte per recv call (the rest of the stream stays in the socket for whoever reads
// next), so its cost is one system call per byte; readProtocolLine leaves the same bytes in the
// socket with two calls per line (a peek and a take); the bulk figure is what the same socket
// delivers when read in 64 KiB pieces. A writer thread keeps the socket full with lines of the given length.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qz/common/line.h"

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kBulkReadBytes = 64 * 1024;

// A socket pair whose far end is fed with "xxxx...\r\n" lines of lineBytes bytes (CR LF
// included) until the near end is shut down.
class LineStream {
 public:
  explicit LineStream(std::size_t lineBytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    reader_ = fds[0];
    writer_ = fds[1];
    std::string line(lineBytes - 2, 'x');
    line += "\r\n";
    std::string chunk;
    while (chunk.size() + line.size() <= kChunkBytes) chunk += line;
    feeder_ = std::thread([fd = writer_, chunk = std::move(chunk)] {
      while (qz::common::sendAll(fd, chunk) == static_cast<int64_t>(chunk.size())) {
      }
    });
  }
  ~LineStream() {
    if (reader_ < 0) return;
    ::shutdown(reader_, SHUT_RDWR);  // the feeder's next send fails
    feeder_.join();
    ::close(reader_);
    ::close(writer_);
  }
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  bool ok() const { return reader_ >= 0; }
  int reader() const { return reader_; }

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::thread feeder_;
};

template <int (*Read)(int, char*, std::size_t)>
void lineThroughput(benchmark::State& state) {
  const auto lineBytes = static_cast<std::size_t>(state.range(0));
  LineStream stream(lineBytes);
  if (!stream.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<char> buf(qz::common::kLineBufferSize);
  const int expected = static_cast<int>(lineBytes - 2);
  for (auto _ : state) {
    if (Read(stream.reader(), buf.data(), buf.size()) != expected) {
      state.SkipWithError("unexpected line");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(lineBytes));
}

void bulkRecvThroughput(benchmark::State& state) {
  const auto lineBytes = static_cast<int64_t>(state.range(0));
  LineStream stream(static_cast<std::size_t>(lineBytes));
  if (!stream.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<char> buf(kBulkReadBytes);
  int64_t bytes = 0;
  for (auto _ : state) {
    ssize_t r = ::recv(stream.reader(), buf.data(), buf.size(), 0);
    if (r <= 0) {
      state.SkipWithError("recv failed");
      break;
    }
    bytes += r;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(bytes / lineBytes);  // lines' worth of bytes
}

// Line lengths: a short command line and a long one within the 1024-byte buffer.
BENCHMARK(lineThroughput<qz::common::readLine>)
    ->Name("readLine")
    ->ArgName("line_bytes")
    ->Arg(64)
    ->Arg(512)
    ->UseRealTime();
BENCHMARK(lineThroughput<qz::common::readProtocolLine>)
    ->Name("readProtocolLine")
    ->ArgName("line_bytes")
    ->Arg(64)
    ->Arg(512)
    ->UseRealTime();
BENCHMARK(bulkRecvThroughput)->Name("bulkRecv")->ArgName("line_bytes")->Arg(64)->Arg(512)->UseRealTime();

}  // namespace
