// What several fuzz targets share: a private emulated machine for the process, and a stream
// socket pair that carries one peer's whole input.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "qz/plat/config.h"

namespace qz::fuzz {

// Points QZ_ROOT and QZ_RUNTIME_DIR into a new folder below /tmp (removed at exit), with the
// headless UI provider: key texts and encoded values need a per-user secret file, and nothing a
// target does may touch the real user's files. Returns the folder ("" when none could be made).
inline std::string useOwnMachine(std::string_view tag) {
  static std::string folder;
  std::string pattern = "/tmp/qz-fuzz-" + std::string(tag) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  folder = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  ::setenv("QZ_ROOT", (folder + "/root").c_str(), 1);
  ::setenv("QZ_RUNTIME_DIR", (folder + "/run").c_str(), 1);
  ::setenv("QZ_UI", "headless", 1);
  qz::plat::reloadConfig();
  return folder;
}

// A connected pair of stream sockets: the peer sends the whole input at once and ends its sending
// side, so the reader sees the input and then the end of the stream.
class StreamPair {
 public:
  // The whole input is written before reading, so it must fit in the socket buffer.
  static constexpr std::size_t kMaxStream = 20000;

  StreamPair() {
    int fds[2];
    QZ_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    reader_ = fds[0];
    peer_ = fds[1];
    int buffer = static_cast<int>(2 * kMaxStream + 4096);
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  ~StreamPair() {
    ::close(reader_);
    ::close(peer_);
  }
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  int reader() const { return reader_; }

  void sendAndEnd(const void* data, std::size_t size) {
    if (size > 0) {
      const ssize_t sent = ::send(peer_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      QZ_FUZZ_CHECK(sent == static_cast<ssize_t>(size));
    }
    ::shutdown(peer_, SHUT_WR);
  }

  // What the reader's side sent back, once it sends nothing more.
  std::string received() {
    ::shutdown(reader_, SHUT_WR);
    std::string got;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int reader_ = -1;
  int peer_ = -1;
};

}  // namespace qz::fuzz
