// One loopback listening port with a thread per connection (see qz/gateway/listener.h).
#include "qz/gateway/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "qz/plat/socket.h"

namespace qz::gateway {
namespace {

// The accept thread looks at its mode and the stop flag at least this often, even when no
// wake-up arrives.
constexpr std::chrono::milliseconds kAcceptPollInterval{1000};

// A failed lookup counts as another user. Socket owns the descriptor while it exists, and without
// release() its destructor would close the caller's connection.
bool peerIsSameUser(int fd) {
  qz::plat::Socket socket(fd);
  auto same = qz::plat::peerIsSameUser(socket);
  socket.release();  // the descriptor stays with the caller
  return same.ok() && *same;
}

}  // namespace

Listener::Listener(std::string name, ListenerOptions options, Serve serve, Overloaded overloaded,
                   Logger log)
    : name_(std::move(name)),
      options_(options),
      serve_(std::move(serve)),
      overloaded_(std::move(overloaded)),
      log_(std::move(log)) {}

Listener::~Listener() { stop(); }

// With refusing set, the port is held but not listened on, so clients are refused while no other
// program gets the port.
int Listener::bind(std::uint16_t port, bool refusing) {
  if (!wake_.valid()) return -EMFILE;
  if (int rc = bindLoopback(port, !refusing, socket_); rc != 0) return rc;
  port_ = localPort(socket_.get());
  listening_ = !refusing;
  refusing_ = refusing;
  return port_ != 0 ? 0 : -EADDRNOTAVAIL;
}

int Listener::start() {
  if (!socket_.valid()) return -EBADF;
  try {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    return -e.code().value();
  }
  return 0;
}

// Only the flag changes here; the accept thread alone swaps the socket, in applyMode(), so it is
// never replaced during a poll.
void Listener::setRefusing(bool refusing) {
  refusing_ = refusing;
  wake_.raise();
}

// A listening socket cannot stop listening: refusing closes it and binds the same port again
// without listening; serving again starts listening on that socket.
void Listener::applyMode() {
  const bool wantListening = !refusing_.load();
  if (wantListening == listening_) return;
  if (wantListening) {
    if (startListening(socket_.get()) == 0) {
      listening_ = true;
      logLine(log_, name_ + ": serving on port " + std::to_string(port_));
    }
    return;
  }
  socket_.reset();
  Fd rebound;
  // On failure listening_ stays true, so the next round of acceptLoop() tries again.
  if (int rc = bindLoopback(port_, false, rebound); rc != 0) {
    logLine(log_,
            name_ + ": cannot keep port " + std::to_string(port_) + ": " + std::strerror(-rc));
    return;
  }
  socket_ = std::move(rebound);
  listening_ = false;
  logLine(log_, name_ + ": refusing connections on port " + std::to_string(port_));
}

void Listener::acceptLoop() {
  while (!stopping_.load()) {
    applyMode();
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // A bound socket that does not listen is left out, because poll can report it as hung up at
    // once and the loop would spin.
    const nfds_t count = listening_ ? 2 : 1;
    const int rc = ::poll(fds, count, static_cast<int>(kAcceptPollInterval.count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      wake_.drain();
      // Going round again applies a new mode or sees the stop flag before another connection is
      // accepted.
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      Fd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) accepted(std::move(connection));
    }
  }
}

void Listener::reapFinished() {
  // mutex_ held by the caller.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      // done is set as the thread's last step, so this join hardly waits.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::accepted(Fd connection) {
  if (options_.sameUserOnly && !peerIsSameUser(connection.get())) {
    logLine(log_, name_ + ": connection of another user closed");
    return;
  }
  std::lock_guard lock(mutex_);
  // Finished workers are removed first so that they do not count against maxConnections.
  reapFinished();
  if (workers_.size() >= options_.maxConnections) {
    if (overloaded_) overloaded_(connection.get());
    logLine(log_, name_ + ": connection limit reached, connection closed");
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int fd = connection.get();
  // Registered before the thread starts, so stop() can shut down even a connection whose worker
  // has not run yet.
  open_.insert(fd);
  auto run = [this, done, conn = std::make_shared<Fd>(std::move(connection))]() {
    serve_(conn->get());
    {
      std::lock_guard inner(mutex_);
      open_.erase(conn->get());
      conn->reset();  // closed under the lock: stop() never shuts down a reused number
    }
    done->store(true);
  };
  try {
    // mutex_ is still held, so a worker that finishes at once waits to deregister until its entry
    // is in the list.
    workers_.push_back(Worker{std::thread(std::move(run)), done});
  } catch (const std::system_error&) {
    open_.erase(fd);
    logLine(log_, name_ + ": no thread for a connection");
  }
}

void Listener::stop() {
  // The first call does the work; a later one, such as the destructor's, at most waits for the
  // accept thread.
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  wake_.raise();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The accept thread has ended, so open_ gains no more entries. Shutdown wakes workers blocked
    // on their sockets but leaves closing to them.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined outside the lock, since each worker needs mutex_ to finish; joining under it would
  // deadlock.
  for (auto& w : workers) w.thread.join();
  socket_.reset();
}

}  // namespace qz::gateway
