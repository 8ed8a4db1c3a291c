// A TCP server on a loopback address, shared by the system's local command servers.
//
// No Winsock counterpart: the accept loop and the connection threads that every local protocol
// (the session manager's, the restart manager's) had written for itself, with one rule set.
//
// - The caller binds and listens (each program keeps its own bind rules and failure message) and
//   hands the listening socket over; run() accepts on the calling thread, start() on a thread of
//   its own.
// - Every accepted connection is checked before a byte is read: its peer must be on 127.0.0.0/8
//   and, with PeerRule::LoopbackSameUser, belong to this process's effective user (the owner of
//   the other end, qz/plat/socket.h). A refused peer gets no reply; its connection is closed in
//   order: our side is shut for writing, what the peer has sent is read and dropped (at most
//   refusedDrainLimit bytes, waiting at most refusedDrainWait for its end), then the socket is
//   closed, so the peer sees the end of the stream and not a reset.
// - Connections are served by a bounded set of reused threads (at most maxThreads); a thread
//   that found no work for idleThreadLife ends and is joined by the accept loop or by stop().
//   Every served connection gets the receive and send timeouts of the settings.
// - At most connectionCap() connections are open at once (accepted and not yet closed, served or
//   waiting for a thread): the smaller of maxConnections and half of RLIMIT_NOFILE's soft limit,
//   so descriptors stay for everything else the process does. At the cap the loop stops
//   accepting (clients wait in the listen queue) until a connection closes.
// - Accept failures never end the server: ECONNABORTED, EPROTO, EINTR and the network errors
//   accept4(2) says to treat like EAGAIN are retried at once; EMFILE, ENFILE, ENOBUFS, ENOMEM
//   (and anything unexpected) are retried after resourceBackoff, with one log line per run of
//   failures. A connection thread that cannot be started leaves the connection waiting for a
//   running thread, or, when none runs, closes it (logged).
// - stop() stops accepting and closes the listening socket, closes the connections that wait
//   for a thread, shuts down the open ones (so no handler waits on its client any more) and
//   waits, at most stopWait, for every running handler and thread; they are joined.
//
// Ownership: the server owns the listening socket it was given and every accepted connection;
// a handler may close its connection early through LoopbackConnection::close(). The handler and
// the log callback must outlive the server. The destructor stops the server and waits without
// bound for handlers that outlived the stop's wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/socket.h"

namespace qz::plat {

// Who may use a loopback endpoint.
enum class PeerRule {
  LoopbackSameUser,  // 127.0.0.0/8 and the same effective user (the system's rule)
  LoopbackAnyUser,   // 127.0.0.0/8, any local user (a test tool's opt-in)
};

struct LoopbackServerSettings {
  PeerRule peerRule = PeerRule::LoopbackSameUser;
  std::chrono::milliseconds receiveTimeout{30000};  // per connection; nominal, scaled
  std::chrono::milliseconds sendTimeout{30000};
  std::size_t maxConnections = 1024;  // further bounded by half of RLIMIT_NOFILE
  std::size_t maxThreads = 64;
  std::size_t threadStack = 0;  // asked of Thread::start (the platform's minimum applies)
  std::chrono::milliseconds idleThreadLife{10000};
  std::chrono::milliseconds stopWait{10000};
  std::chrono::milliseconds resourceBackoff{200};
  std::size_t refusedDrainLimit = 64 * 1024;
  std::chrono::milliseconds refusedDrainWait{2000};
  // Test hook: called before every accept; a nonzero errno makes that accept fail with it.
  std::function<int()> acceptFaultForTesting;
};

class LoopbackServer;

// One accepted connection, handed to the handler on a connection thread.
class LoopbackConnection {
 public:
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection() { close(); }

  Socket& socket() { return socket_; }
  int fd() const { return socket_.fd(); }
  // Ends the connection now: the server forgets it, then the socket is closed. The socket may
  // have been moved out; the descriptor number given at accept is what the server forgets.
  void close();

 private:
  friend class LoopbackServer;
  LoopbackConnection(LoopbackServer& server, Socket socket);
  LoopbackServer& server_;
  Socket socket_;
  int acceptedFd_;
  bool closed_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection& connection)>;
  using Log = std::function<void(std::string_view line)>;

  explicit LoopbackServer(Handler handler, LoopbackServerSettings settings = {}, Log log = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Accepts on the calling thread from a bound, listening socket until stop(); returns at once
  // when stop() came first. Once per server.
  void run(Socket listener);
  // The same on a thread of its own; QZ_ERROR_NOT_ENOUGH_MEMORY when it cannot start,
  // QZ_ERROR_INVALID_HANDLE when the server ran already.
  Status start(Socket listener);

  // True when every thread ended within stopWait.
  bool stop();

  // Connections accepted and not yet closed.
  std::size_t openConnections() const;
  // Connection threads that have not ended (idle ones included).
  std::size_t threads() const;
  std::size_t connectionCap() const { return cap_; }

 private:
  friend class LoopbackConnection;
  struct Worker;

  void acceptLoop();
  void dispatch(Socket connection);
  void workerLoop(Worker& self);
  void serve(Socket connection);
  void forget(int fd);
  // Joins the threads that have ended; mutex_ held.
  void reapEnded();
  void logLine(std::string_view line) const;

  Handler handler_;
  LoopbackServerSettings settings_;
  Log log_;
  std::size_t cap_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;       // run() or start() was called
  bool stopping_ = false;
  bool accepting_ = false;  // the accept loop runs
  Socket listener_;
  std::list<Socket> waiting_;  // accepted, waiting for a thread
  std::set<int> open_;         // descriptors of accepted connections not yet closed
  std::list<std::shared_ptr<Worker>> workers_;
  std::shared_ptr<Worker> acceptThread_;  // start() only
  std::size_t idle_ = 0;  // threads waiting for a connection
};

// The largest number of connections a server may keep open under this process's descriptor
// limit: half of RLIMIT_NOFILE's soft limit (at least 1), or `wanted` when that is smaller.
std::size_t connectionCapUnderDescriptorLimit(std::size_t wanted);

}  // namespace qz::plat
