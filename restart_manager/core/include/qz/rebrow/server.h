// Rebrow's server: "127.0.0.1":15151, backlog 5.
//
// The server thread binds with address reuse and listens, then accepts there through the
// platform's loopback server (qz/plat/loopback_server.h): connections are served by a bounded
// set of reused threads, only a loopback peer of the same user is served (anyone else is closed
// without a reply, in order), and no accept failure or missing thread stops the accepting
// (resource shortages are waited out). When the socket cannot be made, bound or listened on, the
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

#include "qz/plat/loopback_server.h"
#include "qz/plat/socket.h"
#include "qz/plat/thread.h"
#include "qz/rebrow/service.h"

namespace qz::rebrow {

inline constexpr const char* kServerAddress = "127.0.0.1";
inline constexpr uint16_t kServerPort = 15151;
inline constexpr int kServerBacklog = 5;
inline constexpr std::size_t kConnectionStack = 8 * 1024;

class RebrowServer {
 public:
  using FailureHandler = std::function<void()>;

  explicit RebrowServer(RestartService& service);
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

  RestartService& service_;
  FailureHandler onFailure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool started_ = false;
  bool threadRunning_ = false;  // the server thread
  qz::plat::Thread thread_;     // joined by stop()
  qz::plat::LoopbackServer loopback_;
};

}  // namespace qz::rebrow
