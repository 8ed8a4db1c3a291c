// One loopback listening port of the reference gateway with one thread per connection.
//
// The listener binds 127.0.0.1 only, accepts on its own thread and hands every connection to
// `serve` on a new thread, at most maxConnections at once (beyond that `overloaded` answers and
// the connection is closed). With sameUserOnly, connections from another user's processes are
// closed at once. In refusing mode the port stays bound but does not listen, so connections are
// refused while the port number stays ours.
//
// Ownership: the listener owns its socket and its threads; a connection's descriptor belongs to
// the listener and is closed after `serve` returns. stop() (also run by the destructor) stops
// accepting, shuts every open connection down so its waits end, and joins every thread.
// Return contract: 0 or a negative errno value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "qz/gateway/log.h"
#include "qz/gateway/net.h"

namespace qz::gateway {

struct ListenerOptions {
  std::size_t maxConnections = 64;
  bool sameUserOnly = true;  // loopback endpoints serve only peers of the same user
};

class Listener {
 public:
  using Serve = std::function<void(int fd)>;
  using Overloaded = std::function<void(int fd)>;

  Listener(std::string name, ListenerOptions options, Serve serve, Overloaded overloaded,
           Logger log);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1:port (0: the system picks), listening unless `refusing`.
  int bind(std::uint16_t port, bool refusing);
  // Starts the accept thread.
  int start();
  std::uint16_t port() const { return port_; }

  // Switches between serving and refusing; takes effect on the accept thread.
  void setRefusing(bool refusing);
  bool refusing() const { return refusing_.load(); }

  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  void applyMode();
  void accepted(Fd connection);
  void reapFinished();

  std::string name_;
  ListenerOptions options_;
  Serve serve_;
  Overloaded overloaded_;
  Logger log_;

  Fd socket_;
  bool listening_ = false;  // accept thread only (and bind before start)
  std::uint16_t port_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stopping_{false};
  WakeSignal wake_;  // mode changes and stop
  std::thread acceptThread_;

  std::mutex mutex_;  // guards workers_ and open_
  std::list<Worker> workers_;
  std::set<int> open_;  // descriptors of running connections
};

}  // namespace qz::gateway
