// The command server: `SocketServer` (the listening thread), `PortBind`, and `session_proc` (the
// thread of one connection).
//
// SocketServer binds "CSMIP":"CSMPort" with address reuse and the configured backlog on its own
// thread, then accepts there through the platform's loopback server (qz/plat/loopback_server.h):
// connections are served by a bounded set of reused threads, at most maxConnections (kept below
// the descriptor limit) are open at once, and no accept failure ends the server (resource
// shortages are waited out). Only a socket that cannot be made or bound calls the failure
// handler (the program shows its message and ends); a stop() ends the server without calling it.
//
// session_proc serves only peers on the loopback network of the same user: any other connection
// is closed without a reply, in order (what the peer sent is read first, so it sees the end of
// the stream). Every accepted connection has receive and send timeouts; stop() shuts every open
// connection down, so no connection thread waits on its client after the program decided to end.
//
// Ownership: the server refers to the command context, which outlives it. The destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "qz/plat/loopback_server.h"
#include "qz/plat/socket.h"
#include "qz/plat/thread.h"
#include "qz/sesmond/commands.h"

namespace qz::sesmond {

// PortBind's results.
inline constexpr int kPortBindReuseFailed = -1;
inline constexpr int kPortBindBindFailed = -2;
inline constexpr int kPortBindListenFailed = -3;

// `PortBind`: address reuse on, bind to address:port, listen. 0 or one of the codes above (an
// address that is not a dotted IPv4 address cannot be bound).
int PortBind(qz::plat::Socket& socket, std::string_view address, uint16_t port, int backlog);

// Limits and timeouts of the server: those of the platform's loopback server, whose defaults
// are the server's (30 s receive and send timeouts, 1024 connections under the descriptor limit,
// 64 threads, 10 s idle thread life and stop wait; the peer check of this user).
using ServerSettings = qz::plat::LoopbackServerSettings;

class CommandServer {
 public:
  using FailureHandler = std::function<void(int reason)>;

  explicit CommandServer(CommandContext& context, ServerSettings settings = {});
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Starts `SocketServer` on its own thread. 0, or -1 when the thread cannot be started.
  int start(std::string address, uint16_t port, int backlog, FailureHandler onFailure);

  // Waits (bounded, scaled) until the server listens or has failed: true when it listens.
  bool waitListening(std::chrono::milliseconds bound);
  // The port it listens on (the kernel's choice for port 0); 0 before it listens.
  uint16_t port() const;

  // Closes the listening socket, shuts every open connection down, ends the waits of the process
  // watch and waits (at most settings.stopWait) for every thread: true when all have ended.
  bool stop();

 private:
  enum class State { Idle, Starting, Listening, Failed, Stopped };
  void SocketServer(std::string address, uint16_t port, int backlog);
  void session_proc(qz::plat::LoopbackConnection& connection);

  CommandContext& context_;
  ServerSettings settings_;
  FailureHandler onFailure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // state and the server thread's end
  State state_ = State::Idle;
  bool stopping_ = false;
  bool threadRunning_ = false;  // SocketServer's thread
  qz::plat::Thread serverThread_;  // joined by stop()
  uint16_t port_ = 0;
  qz::plat::LoopbackServer loopback_;
};

}  // namespace qz::sesmond
