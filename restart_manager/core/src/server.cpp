// Rebrow's server; see qz/rebrow/server.h.
#include "qz/rebrow/server.h"

#include <utility>

#include "qz/plat/time.h"

namespace qz::rebrow {
namespace {

// Runs the listener on a thread of its own and hands each connection to
// RestartService::serveConnection. start() works once, and stop() ends the accept loop and waits
// for the thread. The flags they share with the thread are guarded by mutex_, and changed_ reports
// the thread's end.
qz::plat::LoopbackServerSettings loopbackSettings(const Settings& s) {
  qz::plat::LoopbackServerSettings l;
  l.peerRule = qz::plat::PeerRule::LoopbackSameUser;
  // The service sets its own timeouts per request step.
  l.receiveTimeout = s.receiveTimeout;
  l.sendTimeout = s.sendTimeout;
  l.threadStack = kConnectionStack;
  l.stopWait = s.stopWait;
  return l;
}

}  // namespace

RebrowServer::RebrowServer(RestartService& service)
    : service_(service),
      loopback_([this](qz::plat::LoopbackConnection& c) { service_.serveConnection(c.socket()); },
                loopbackSettings(service.settings())) {}

// Returning 0 means only that the thread was started; a failed bind is reported later, through
// onFailure on that thread.
int RebrowServer::start(FailureHandler onFailure) {
  std::lock_guard lock(mutex_);
  if (started_) return -1;
  started_ = true;
  onFailure_ = std::move(onFailure);
  threadRunning_ = true;
  auto thread = qz::plat::Thread::start([this] {
    serverThread();
    std::lock_guard inner(mutex_);
    threadRunning_ = false;
    changed_.notify_all();
    return DWORD{0};
  });
  if (!thread) {
    threadRunning_ = false;
    return -1;
  }
  thread_ = std::move(*thread);
  return 0;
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
    // A stop() that came during the bind ends the thread here, with neither a failure report nor
    // an accept loop.
    if (stopping_) return;
  }
  if (!listening) {
    listener.close();
    if (onFailure_) onFailure_();
    return;
  }
  // Accepts on this thread until the server stops.
  loopback_.run(std::move(listener));
}

std::size_t RebrowServer::openConnections() { return loopback_.openConnections(); }

bool RebrowServer::stop() {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  stopping_ = true;
  // The server thread needs mutex_ to clear threadRunning_, so it must be free while the loop is
  // being stopped.
  lock.unlock();
  const bool ended = loopback_.stop();
  lock.lock();
  const bool threadEnded = changed_.wait_for(
      lock, qz::plat::scaled(service_.settings().stopWait), [&] { return !threadRunning_; });
  // threadRunning_ turns false just before the thread function returns, so the unbounded wait
  // covers only that short rest.
  if (threadEnded && thread_.valid()) {
    (void)thread_.wait(qz::plat::kWaitForever);
    thread_ = qz::plat::Thread();
  }
  return ended && threadEnded;
}

}  // namespace qz::rebrow
