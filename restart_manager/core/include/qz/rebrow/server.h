// Rebrow's server: "127.0.0.1":15151, backlog 5, one thread per connection.
//
// The server thread binds with address reuse, listens and accepts; every accepted connection gets
// a thread of its own (8 KB of stack asked for; the platform's minimum applies) that serves only a
// loopback peer of the same user and closes anything else without a reply. When a connection
// thread cannot be started, that connection is closed and accepting stops. When the socket cannot
// be made, bound or listened on, or accepting fails, the listening socket is closed and the
// failure handler runs once on the server thread (the program shows its message box); the
// program goes on until its timer ends it.
//
// stop() closes the listening socket, shuts every open connection down (so no thread waits on its
// client any more) and waits, bounded, for every thread.
//
// Ownership: the server refers to the service, which outlives it. The destructor stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "qz/plat/socket.h"
#include "qz/rebrow/service.h"

namespace qz::rebrow {

inline constexpr const char* kServerAddress = "127.0.0.1";
inline constexpr uint16_t kServerPort = 15151;
inline constexpr int kServerBacklog = 5;
inline constexpr std::size_t kConnectionStack = 8 * 1024;

class RebrowServer {
 public:
  using FailureHandler = std::function<void()>;

  explicit RebrowServer(RestartService& service) : service_(service) {}
  ~RebrowServer() { (void)stop(); }
  RebrowServer(const RebrowServer&) = delete;
  RebrowServer& operator=(const RebrowServer&) = delete;

  // Starts the server thread: 0, or -1 when it cannot start.
  int start(FailureHandler onFailure);

  // True when every thread ended within the bound.
  bool stop();

  // Connections accepted and not yet closed (counted from the accept on, before their thread
  // runs), so the program does not end under a connection that has just come in.
  std::size_t openConnections();

 private:
  void serverThread();
  void connectionThread(qz::plat::Socket connection);
  void threadEnded();

  RestartService& service_;
  FailureHandler onFailure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool started_ = false;
  int threads_ = 0;             // the server thread and the connection threads
  int listenerFd_ = -1;         // shut down by stop(); owned by the server thread
  std::set<int> open_;          // descriptors of open connections
};

}  // namespace qz::rebrow
