// The client side of the command protocol over TCP, for process-level tests: one request per
// connection, the whole reply up to the server's close, and a bounded wait for a listener.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "qz/common/line.h"
#include "qz/plat/socket.h"

namespace qz::sesmond::testing {

inline constexpr std::chrono::seconds kClientWait{30};  // bounds a hang, never a speed

// A reply and how the stream ended: the server's orderly close, or an error (a reset, the wait
// bound).
struct TcpExchange {
  std::string reply;
  bool orderlyEnd = false;
};

// Sends the request and reads until the server closes (or the wait bound passes).
inline TcpExchange exchangeTcpWithEnd(const qz::plat::Ipv4Endpoint& server,
                                      std::string_view request,
                                      const qz::plat::Ipv4Endpoint* from = nullptr) {
  qz::plat::SocketLibraryUse sockets;
  auto s = qz::plat::Socket::tcp();
  if (!s) return {"<no socket>"};
  if (from && !s->bind(*from)) return {"<bind failed>"};
  if (!s->connect(server, kClientWait)) return {"<connect failed>"};
  // Unscaled: QZ_TIME_SCALE shrinks the programs' waits, not the test's patience.
  timeval tv{static_cast<time_t>(kClientWait.count()), 0};
  (void)::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)qz::common::sendAll(s->fd(), request);
  TcpExchange out;
  char buf[4096];
  for (;;) {
    auto n = s->receive(buf, sizeof buf);
    if (!n) break;
    if (*n == 0) {
      out.orderlyEnd = true;
      break;
    }
    out.reply.append(buf, *n);
  }
  return out;
}

inline std::string exchangeTcp(const qz::plat::Ipv4Endpoint& server, std::string_view request,
                               const qz::plat::Ipv4Endpoint* from = nullptr) {
  return exchangeTcpWithEnd(server, request, from).reply;
}

inline std::string exchangeTcp(uint16_t port, std::string_view request) {
  return exchangeTcp({qz::plat::kLoopbackAddress, port}, request);
}

// Waits until something accepts connections on 127.0.0.1:port; false when the bound passed.
inline bool waitForListener(uint16_t port, std::chrono::milliseconds bound = kClientWait) {
  qz::plat::SocketLibraryUse sockets;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = qz::plat::Socket::tcp();
    if (s && s->connect({qz::plat::kLoopbackAddress, port}, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qz::sesmond::testing
