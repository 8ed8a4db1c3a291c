// The command server: `SocketServer` (the listening thread), `PortBind`, and `session_proc` (the
// thread of one connection).
//
// SocketServer binds "CSMIP":"CSMPort" with address reuse and the configured backlog; then every
// connection gets its own thread, which serves that connection alone. The threads accept for
// themselves: one waits in accept, and the thread that accepts a connection first starts a new
// waiting one when no other is waiting, then serves its connection; so connections never wait for
// each other and no connection is handed from thread to thread. A thread whose connection has
// ended waits in accept again, and ends when it got nothing for a while while another one waits.
// When the socket cannot be made or bound, when accepting fails, or when a connection thread
// cannot be started, the server shuts its socket and calls the failure handler once (the program
// shows its message and ends); a stop() ends it without calling the handler.
//
// session_proc serves only peers on the loopback network of the same user: any other connection
// is closed without a reply (the owner comes from one exact socket-diagnostics look-up). Every
// accepted connection has receive and send timeouts; stop() shuts every open connection down, so
// no connection thread waits on its client after the program decided to end.
//
// Ownership: the server refers to the command context, which outlives it. The destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

// Limits and timeouts of the server; the built-in values are the defaults here.
struct ServerSettings {
  std::chrono::milliseconds receiveTimeout{30000};  // nominal, scaled by QZ_TIME_SCALE
  std::chrono::milliseconds sendTimeout{30000};
  std::size_t maxConnections = 1024;  // accepting pauses while this many are open
  std::size_t connectionStack = 8 * 1024;
  std::chrono::milliseconds stopWait{10000};  // bound on waiting for connection threads to end
  std::chrono::milliseconds idleThreadLife{10000};  // a spare thread waits this long for more
};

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
  // Accepts and serves connections until the server stops or fails, or the thread is not needed.
  void connectionThread(bool started);
  void session_proc(qz::plat::Socket socket);
  void connectionEnded(int fd);
  // Starts one more connection thread; false when it cannot start.
  bool startConnectionThread();
  // The server fails (once): the listening socket is shut so every waiting thread wakes, and the
  // handler is called on this thread, without the lock.
  void fail(std::unique_lock<std::mutex>& lock, int reason);

  CommandContext& context_;
  ServerSettings settings_;
  FailureHandler onFailure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // state, thread count, open connections
  State state_ = State::Idle;
  bool stopping_ = false;
  uint16_t port_ = 0;
  qz::plat::Socket listener_;  // closed once every thread has ended
  std::set<int> open_;         // descriptors of open connections
  std::size_t threads_ = 0;    // running connection threads (the first one is SocketServer's)
  std::size_t accepting_ = 0;  // threads waiting in accept
  std::size_t starting_ = 0;   // threads started that have not reached accept yet
};

}  // namespace qz::sesmond
