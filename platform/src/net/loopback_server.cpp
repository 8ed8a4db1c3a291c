// The loopback server; see qz/plat/loopback_server.h.
#include "qz/plat/loopback_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qz/plat/thread.h"
#include "qz/plat/time.h"

namespace qz::plat {

struct LoopbackServer::Worker {
  Thread thread;
  bool ended = false;  // the body is about to return (set under the server's mutex)
};

namespace {

// What a closing connection drops of the bytes its peer sent and no handler read.
constexpr std::size_t kUnreadDropLimit = 64 * 1024;

// Failures accept4(2) asks to retry at once: the connection went away before it was taken, a
// signal, or a network error already pending on the new connection.
bool retryAtOnce(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t connectionCapUnderDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto half = static_cast<std::size_t>(limit.rlim_cur / 2);
  const std::size_t cap = wanted < half ? wanted : half;
  return cap > 0 ? cap : 1;
}

LoopbackConnection::LoopbackConnection(LoopbackServer& server, Socket socket)
    : server_(server), socket_(std::move(socket)), acceptedFd_(socket_.fd()) {}

void LoopbackConnection::close() {
  if (closed_) return;
  closed_ = true;
  // Bytes of the peer that no handler read (a closing line after an early end, a request cut
  // short by stop) would make the close a reset: what has already arrived is dropped first,
  // without waiting, so the peer sees the end of the stream.
  if (socket_.fd() >= 0) {
    char sink[4096];
    std::size_t dropped = 0;
    while (dropped < kUnreadDropLimit) {
      const ssize_t n = ::recv(socket_.fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  server_.forget(acceptedFd_);  // before the number can be reused
  socket_.close();
}

LoopbackServer::LoopbackServer(Handler handler, LoopbackServerSettings settings, Log log)
    : handler_(std::move(handler)), settings_(std::move(settings)), log_(std::move(log)) {
  cap_ = connectionCapUnderDescriptorLimit(settings_.maxConnections);
  // The server's own waits are scaled once, here: its threads never read the settings of the
  // process while they wait (a test's sandbox may be replacing them as an idle thread ends).
  for (auto* wait : {&settings_.idleThreadLife, &settings_.stopWait, &settings_.resourceBackoff})
    *wait = scaled(*wait);
  if (settings_.maxThreads == 0) settings_.maxThreads = 1;
}

LoopbackServer::~LoopbackServer() {
  if (stop()) return;
  // Handlers that outlived the stop's wait still use this object.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    for (const auto& w : workers_)
      if (!w->ended) return false;
    return !accepting_;
  });
  reapEnded();
  if (acceptThread_) (void)acceptThread_->thread.wait(kWaitForever);
}

void LoopbackServer::logLine(std::string_view line) const {
  if (log_) log_(line);
}

void LoopbackServer::run(Socket listener) {
  {
    std::lock_guard lock(mutex_);
    if (used_) return;
    used_ = true;
    if (stopping_) return;  // the listener closes here
    listener_ = std::move(listener);
    accepting_ = true;
  }
  acceptLoop();
}

Status LoopbackServer::start(Socket listener) {
  {
    std::lock_guard lock(mutex_);
    if (used_) return Error{QZ_ERROR_INVALID_HANDLE};
    used_ = true;
    if (stopping_) return Done{};
    listener_ = std::move(listener);
    accepting_ = true;
  }
  auto thread = Thread::start(
      [this] {
        acceptLoop();
        return DWORD{0};
      },
      settings_.threadStack);
  if (!thread) {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    listener_.close();
    changed_.notify_all();
    return Error{thread.error()};
  }
  // The accept thread is joined through its ended flag like the connection threads.
  auto worker = std::make_shared<Worker>();
  worker->thread = std::move(*thread);
  worker->ended = true;  // counted by accepting_; joined once that is false
  std::lock_guard lock(mutex_);
  acceptThread_ = std::move(worker);
  return Done{};
}

void LoopbackServer::acceptLoop() {
  bool backingOff = false;  // one log line per run of failures
  for (;;) {
    int listenerFd = -1;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || open_.size() < cap_; });
      if (stopping_) break;
      reapEnded();
      listenerFd = listener_.fd();
    }
    int fd = -1;
    int err = 0;
    if (settings_.acceptFaultForTesting) err = settings_.acceptFaultForTesting();
    if (err == 0) {
      fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) err = errno;
    }
    if (fd >= 0) {
      backingOff = false;
      dispatch(Socket(fd));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (retryAtOnce(err)) continue;
    if (!backingOff) {
      backingOff = true;
      logLine("accept failed (" + std::string(std::strerror(err)) + "); retrying");
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, settings_.resourceBackoff, [&] { return stopping_; });
  }
  std::lock_guard lock(mutex_);
  listener_.close();
  accepting_ = false;
  changed_.notify_all();
}

void LoopbackServer::dispatch(Socket connection) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // closes with it
  const int fd = connection.fd();
  open_.insert(fd);
  waiting_.push_back(std::move(connection));
  if (waiting_.size() > idle_ && workers_.size() < settings_.maxThreads) {
    auto worker = std::make_shared<Worker>();
    // The body refers to its entry without owning it (the entry owns the thread's handle); the
    // entry lives until the thread has ended and is reaped.
    auto thread = Thread::start(
        [this, w = worker.get()] {
          workerLoop(*w);
          return DWORD{0};
        },
        settings_.threadStack);
    if (thread) {
      worker->thread = std::move(*thread);
      workers_.push_back(std::move(worker));
    } else if (workers_.empty()) {
      // Nobody could ever serve it: close it now.
      waiting_.pop_back();
      open_.erase(fd);
      changed_.notify_all();
      lock.unlock();
      logLine("no thread for a connection; connection closed");
      return;
    }
  }
  changed_.notify_all();
}

void LoopbackServer::workerLoop(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = changed_.wait_for(lock, settings_.idleThreadLife,
                                        [&] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (waiting_.empty()) {
      if (stopping_ || !woke) break;
      continue;
    }
    Socket connection = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    serve(std::move(connection));
    lock.lock();
  }
  self.ended = true;
  changed_.notify_all();
}

void LoopbackServer::serve(Socket socket) {
  LoopbackConnection connection(*this, std::move(socket));
  Socket& s = connection.socket();
  // The peer is checked before anything is read.
  auto peer = s.peerAddress();
  bool allowed = peer && isLoopbackAddress(peer->address);
  if (allowed && settings_.peerRule == PeerRule::LoopbackSameUser) {
    auto same = peerIsSameUser(s);
    allowed = same && *same;
  }
  if (!allowed) {
    logLine(peer && isLoopbackAddress(peer->address)
                ? "connection refused: a peer of another user"
                : "connection refused: not a loopback peer");
    // An orderly end: our side is shut, what the peer sent is read, then the socket closes (a
    // close with unread bytes would reset the connection).
    (void)::shutdown(s.fd(), SHUT_WR);
    (void)s.setReceiveTimeout(settings_.refusedDrainWait);
    char sink[4096];
    std::size_t drained = 0;
    while (drained < settings_.refusedDrainLimit) {
      auto n = s.receive(sink, sizeof sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
    return;  // closed by the connection
  }
  (void)s.setReceiveTimeout(settings_.receiveTimeout);
  (void)s.setSendTimeout(settings_.sendTimeout);
  handler_(connection);
}

void LoopbackServer::forget(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  changed_.notify_all();
}

void LoopbackServer::reapEnded() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      (void)(*it)->thread.wait(kWaitForever);  // the body returns right after the flag
      it = workers_.erase(it);                 // the handle joins the ended thread
    } else {
      ++it;
    }
  }
}

bool LoopbackServer::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (listener_.valid()) (void)listener_.shutdown();
  for (auto& waiting : waiting_) open_.erase(waiting.fd());
  waiting_.clear();
  for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
  const bool ended = changed_.wait_for(lock, settings_.stopWait, [&] {
    if (accepting_) return false;
    for (const auto& w : workers_)
      if (!w->ended) return false;
    return true;
  });
  if (ended) {
    reapEnded();
    if (acceptThread_) {
      (void)acceptThread_->thread.wait(kWaitForever);
      acceptThread_.reset();
    }
  }
  return ended;
}

std::size_t LoopbackServer::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t LoopbackServer::threads() const {
  std::lock_guard lock(mutex_);
  std::size_t running = 0;
  for (const auto& w : workers_)
    if (!w->ended) ++running;
  return running;
}

}  // namespace qz::plat
