// Sockets of the reference gateway: loopback listeners, a wake-up signal that every wait also
// watches, and bounded reads and writes.
//
// Ownership: an Fd owns one descriptor and closes it; a WakeSignal owns its eventfd.
// Return contract: 0 or a negative errno value; reads give the byte count, 0 at end of stream.
// Every wait has a timeout; a wait also ends when its WakeSignal is raised (the gateway stops).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz::gateway {

// A descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd raised once to wake every wait that watches it (stop, or "look again").
class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void raise();  // stays raised until drain()
  void drain();

 private:
  Fd fd_;
};

// A TCP socket bound to 127.0.0.1:port (0: the system picks), listening when `listen` is set.
// A bound socket that does not listen refuses connections while it keeps the port. -errno.
int bindLoopback(std::uint16_t port, bool listen, Fd& out);
// The local port of a bound socket (0 when unknown).
std::uint16_t localPort(int fd);
// listen() on a bound socket. 0 or -errno.
int startListening(int fd);

// Waits until fd is readable: 1 readable, 0 timeout, -ECANCELED when the wake signal was
// raised, other -errno on failure.
int waitReadable(int fd, const WakeSignal* wake, std::chrono::milliseconds timeout);

// One read of at most n bytes after waitReadable: bytes read, 0 at end of stream, -ETIMEDOUT,
// -ECANCELED or -errno.
long readSome(int fd, void* data, std::size_t n, const WakeSignal* wake,
              std::chrono::milliseconds timeout);

// Sends every byte, each wait for buffer space bounded by timeout; never raises SIGPIPE.
// 0 or -errno (-ETIMEDOUT).
int sendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Ends our side of a connection without resetting it: shuts the write side down, then reads and
// drops what the peer still sends (at most kDrainBytes, each wait at most kDrainTimeout), so the
// peer reads our last answer before the descriptor is closed.
inline constexpr std::size_t kDrainBytes = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDrainTimeout{2000};
void finishSending(int fd);

// Connects to 127.0.0.1:port with a timeout (the tests' client side). -errno on failure.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout, Fd& out);

}  // namespace qz::gateway
