// Rebrow's server; see qz/rebrow/server.h.
#include "qz/rebrow/server.h"

#include <sys/socket.h>

#include <memory>
#include <utility>

#include "qz/plat/thread.h"
#include "qz/plat/time.h"

namespace qz::rebrow {

int RebrowServer::start(FailureHandler onFailure) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return -1;
    started_ = true;
    onFailure_ = std::move(onFailure);
    ++threads_;
  }
  auto thread = qz::plat::Thread::start([this] {
    serverThread();
    threadEnded();
    return DWORD{0};
  });
  if (thread) return 0;
  std::lock_guard lock(mutex_);
  --threads_;
  return -1;
}

void RebrowServer::threadEnded() {
  std::lock_guard lock(mutex_);
  --threads_;
  changed_.notify_all();
}

void RebrowServer::serverThread() {
  qz::plat::SocketLibraryUse sockets;
  qz::plat::Socket listener;
  bool listening = false;
  if (auto s = qz::plat::Socket::tcp(); s) {
    listener = std::move(*s);
    auto ip = qz::plat::parseDottedAddress(kServerAddress);
    listening = listener.setReuseAddress(true) && ip && listener.bind({*ip, kServerPort}) &&
                listener.listen(kServerBacklog);
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (listening) listenerFd_ = listener.fd();
  }
  bool failed = !listening;
  while (listening) {
    auto accepted = listener.accept();
    std::unique_lock lock(mutex_);
    if (stopping_) break;
    if (!accepted) {
      failed = true;
      break;
    }
    const int fd = accepted->fd();
    open_.insert(fd);
    ++threads_;
    lock.unlock();
    auto thread = qz::plat::Thread::start(
        [this, c = std::make_shared<qz::plat::Socket>(std::move(*accepted))]() mutable {
          connectionThread(std::move(*c));
          threadEnded();
          return DWORD{0};
        },
        kConnectionStack);
    if (!thread) {
      // The connection closes with its socket (the lambda that held it is gone); no more
      // accepting.
      lock.lock();
      open_.erase(fd);
      --threads_;
      failed = true;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    listenerFd_ = -1;
    if (stopping_) failed = false;
  }
  listener.close();
  if (failed && onFailure_) onFailure_();
}

void RebrowServer::connectionThread(qz::plat::Socket connection) {
  // Only peers on the loopback network that belong to this user; anyone else gets nothing.
  auto peer = connection.peerAddress();
  bool allowed = peer && qz::plat::isLoopbackAddress(peer->address);
  if (allowed) {
    auto same = qz::plat::peerIsSameUser(connection);
    allowed = same && *same;
  }
  if (allowed) service_.serveConnection(connection);
  std::lock_guard lock(mutex_);
  open_.erase(connection.fd());
  connection.close();
}

std::size_t RebrowServer::openConnections() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool RebrowServer::stop() {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  stopping_ = true;
  if (listenerFd_ >= 0) (void)::shutdown(listenerFd_, SHUT_RDWR);
  for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  return changed_.wait_for(lock, qz::plat::scaled(service_.settings().stopWait),
                           [&] { return threads_ == 0; });
}

}  // namespace qz::rebrow
