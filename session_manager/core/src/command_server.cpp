// The command server; see qz/sesmond/command_server.h.
#include "qz/sesmond/command_server.h"

#include <sys/socket.h>

#include <utility>

#include "qz/plat/time.h"
#include "qz/sesmond/log.h"

namespace qz::sesmond {

int PortBind(qz::plat::Socket& socket, std::string_view address, uint16_t port, int backlog) {
  if (!socket.setReuseAddress(true)) return kPortBindReuseFailed;
  auto ip = qz::plat::parseDottedAddress(address);
  if (!ip || !socket.bind({*ip, port})) return kPortBindBindFailed;
  if (!socket.listen(backlog)) return kPortBindListenFailed;
  return 0;
}

CommandServer::CommandServer(CommandContext& context, ServerSettings settings)
    : context_(context), settings_(settings) {}

CommandServer::~CommandServer() {
  (void)stop();
  // Threads that outlived the stop's bound still use the socket: leave it to them.
  std::lock_guard lock(mutex_);
  if (threads_ > 0) (void)listener_.release();
}

int CommandServer::start(std::string address, uint16_t port, int backlog,
                         FailureHandler onFailure) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return -1;
    state_ = State::Starting;
    onFailure_ = std::move(onFailure);
    ++threads_;
  }
  auto thread = qz::plat::Thread::start(
      [this, address = std::move(address), port, backlog] {
        SocketServer(address, port, backlog);
        std::lock_guard lock(mutex_);
        --threads_;
        changed_.notify_all();
        return DWORD{0};
      },
      settings_.connectionStack);
  if (!thread) {
    std::lock_guard lock(mutex_);
    --threads_;
    state_ = State::Failed;
    changed_.notify_all();
    return -1;
  }
  return 0;
}

bool CommandServer::waitListening(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, qz::plat::scaled(bound), [&] { return state_ != State::Starting; });
  return state_ == State::Listening;
}

uint16_t CommandServer::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void CommandServer::SocketServer(std::string address, uint16_t port, int backlog) {
  qz::plat::SocketLibraryUse sockets;
  int reason = 0;
  qz::plat::Socket listener;
  if (auto s = qz::plat::Socket::tcp(); s) {
    listener = std::move(*s);
    reason = PortBind(listener, address, port, backlog);
    // Spare threads wake from accept now and then to see whether they are still needed.
    if (reason == 0) (void)listener.setReceiveTimeout(settings_.idleThreadLife);
  } else {
    reason = kPortBindBindFailed;
  }
  std::unique_lock lock(mutex_);
  if (reason != 0 || stopping_) {
    state_ = stopping_ ? State::Stopped : State::Failed;
    changed_.notify_all();
    lock.unlock();
    listener.close();
    if (reason != 0) {
      sesmondLog(kLogRequest, "command server cannot listen on %s:%u (%d)", address.c_str(),
                 port, reason);
      if (onFailure_) onFailure_(reason);
    }
    return;
  }
  state_ = State::Listening;
  port_ = listener.localAddress().value_or({}).port;
  listener_ = std::move(listener);
  changed_.notify_all();
  lock.unlock();
  // This thread is the first connection thread.
  connectionThread(/*started=*/false);
}

bool CommandServer::startConnectionThread() {
  ++threads_;
  ++starting_;
  auto thread = qz::plat::Thread::start(
      [this] {
        connectionThread(/*started=*/true);
        std::lock_guard lock(mutex_);
        --threads_;
        changed_.notify_all();
        return DWORD{0};
      },
      settings_.connectionStack);
  if (thread) return true;
  --threads_;
  --starting_;
  return false;
}

void CommandServer::fail(std::unique_lock<std::mutex>& lock, int reason) {
  if (state_ != State::Listening) return;  // stopped, or failed already
  state_ = State::Failed;
  (void)listener_.shutdown();
  changed_.notify_all();
  lock.unlock();
  sesmondLog(kLogRequest, "command server ended: %d", reason);
  if (onFailure_) onFailure_(reason);
  lock.lock();
}

void CommandServer::connectionThread(bool started) {
  std::unique_lock lock(mutex_);
  if (started) --starting_;  // counted as accepting below, under the same lock
  for (;;) {
    // Accepting pauses while the limit of open connections is reached.
    changed_.wait(lock, [&] {
      return state_ != State::Listening || open_.size() < settings_.maxConnections;
    });
    if (state_ != State::Listening) return;
    ++accepting_;
    lock.unlock();
    auto accepted = listener_.accept();
    lock.lock();
    --accepting_;
    if (state_ != State::Listening) return;  // an accepted connection closes with it
    if (!accepted) {
      if (accepted.error() == QZ_WSAEWOULDBLOCK || accepted.error() == QZ_WSAETIMEDOUT) {
        // The listening socket's receive timeout: a spare thread that got nothing.
        if (accepting_ + starting_ > 0) return;  // another one waits: this one is not needed
        continue;
      }
      fail(lock, -1);
      return;
    }
    qz::plat::Socket connection = std::move(*accepted);
    open_.insert(connection.fd());
    // Someone must wait for the next connection while this one is served.
    if (accepting_ + starting_ == 0 && !startConnectionThread()) {
      open_.erase(connection.fd());
      fail(lock, -1);
      return;
    }
    lock.unlock();
    session_proc(std::move(connection));
    lock.lock();
  }
}

void CommandServer::connectionEnded(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  changed_.notify_all();
}

void CommandServer::session_proc(qz::plat::Socket socket) {
  Connection connection(std::move(socket), [this](int fd) { connectionEnded(fd); });
  // Only peers on the loopback network that belong to this user; anyone else gets nothing.
  qz::plat::Socket& conn = connection.socket();
  auto peer = conn.peerAddress();
  bool allowed = peer && qz::plat::isLoopbackAddress(peer->address);
  if (allowed) {
    auto same = qz::plat::peerIsSameUser(conn);
    allowed = same && *same;
  }
  if (!allowed) {
    sesmondLog(kLogRequest, "connection refused: not a local peer of this user");
    return;
  }
  (void)conn.setReceiveTimeout(settings_.receiveTimeout);
  (void)conn.setSendTimeout(settings_.sendTimeout);
  serveConnection(context_, connection);
}

bool CommandServer::stop() {
  std::unique_lock lock(mutex_);
  if (state_ == State::Idle) return true;
  stopping_ = true;
  if (state_ == State::Listening) state_ = State::Stopped;
  if (listener_.valid()) (void)listener_.shutdown();
  for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
  lock.unlock();
  context_.watch.stop();
  lock.lock();
  const bool ended = changed_.wait_for(lock, qz::plat::scaled(settings_.stopWait),
                                       [&] { return threads_ == 0; });
  if (ended) listener_.close();
  return ended;
}

}  // namespace qz::sesmond
