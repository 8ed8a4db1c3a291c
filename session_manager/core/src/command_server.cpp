// The command server; see qz/sesmond/command_server.h.
#include "qz/sesmond/command_server.h"

#include <string>
#include <utility>

#include "qz/plat/time.h"
#include "qz/sesmond/log.h"

namespace qz::sesmond {
// Each step that can fail has its own code, except that an unparsable address shares one with a
// failed bind. The socket stays open on failure; closing it is left to the caller.
int PortBind(qz::plat::Socket& socket, std::string_view address, uint16_t port, int backlog) {
  if (!socket.setReuseAddress(true)) return kPortBindReuseFailed;
  auto ip = qz::plat::parseDottedAddress(address);
  if (!ip || !socket.bind({*ip, port})) return kPortBindBindFailed;
  if (!socket.listen(backlog)) return kPortBindListenFailed;
  return 0;
}

CommandServer::CommandServer(CommandContext& context, ServerSettings settings)
    : context_(context),
      settings_(settings),
      loopback_([this](qz::plat::LoopbackConnection& c) { session_proc(c); },
                settings,
                [](std::string_view line) {
                  const std::string text(line);
                  sesmondLog(kLogRequest, "command server: %s", text.c_str());
                }) {}

CommandServer::~CommandServer() { (void)stop(); }

// Works only from Idle, and no path here sets Idle again, so an object is started once.
// threadRunning_ is set before the thread exists, and the thread needs mutex_ to clear it, so
// stop() cannot mistake a server that is starting for one that has ended.
int CommandServer::start(std::string address, uint16_t port, int backlog,
                         FailureHandler onFailure) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Idle) return -1;
  state_ = State::Starting;
  onFailure_ = std::move(onFailure);
  threadRunning_ = true;
  auto thread = qz::plat::Thread::start(
      [this, address = std::move(address), port, backlog] {
        SocketServer(address, port, backlog);
        std::lock_guard inner(mutex_);
        threadRunning_ = false;
        changed_.notify_all();
        return DWORD{0};
      },
      settings_.threadStack);
  if (!thread) {
    threadRunning_ = false;
    state_ = State::Failed;
    changed_.notify_all();
    return -1;
  }
  serverThread_ = std::move(*thread);
  return 0;
}

// Returns false at once in Idle, Failed or Stopped, since only Starting is waited out, and false
// when the bound passes.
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
  } else {
    reason = kPortBindBindFailed;
  }
  std::unique_lock lock(mutex_);
  // stop() may have run while the socket was being bound; the listener is then closed here and
  // never reaches the accept loop.
  if (reason != 0 || stopping_) {
    state_ = stopping_ ? State::Stopped : State::Failed;
    changed_.notify_all();
    lock.unlock();
    listener.close();
    if (reason != 0) {
      sesmondLog(kLogRequest, "command server cannot listen on %s:%u (%d)", address.c_str(),
                 port, reason);
      // Called with mutex_ released, on the server thread. A stop() from inside the handler would
      // wait its full bound, because threadRunning_ is cleared only after the handler returns.
      if (onFailure_) onFailure_(reason);
    }
    return;
  }
  state_ = State::Listening;
  // Read back from the socket, so a requested port of 0 shows up as the port the system assigned.
  // It is set under the same lock as Listening, so waitListening() followed by port() is
  // consistent.
  port_ = listener.localAddress().value_or({}).port;
  changed_.notify_all();
  lock.unlock();
  // This thread accepts until the server stops; accept failures are waited out there.
  loopback_.run(std::move(listener));
}

void CommandServer::session_proc(qz::plat::LoopbackConnection& accepted) {
  // The peer was checked before this runs: a loopback peer of this user.
  Connection connection(std::move(accepted.socket()), [&accepted](int) { accepted.close(); });
  serveConnection(context_, connection);
}

// mutex_ is released before the watch and the accept loop are stopped, because the server thread
// needs it to report its end. A Failed state is kept.
bool CommandServer::stop() {
  std::unique_lock lock(mutex_);
  if (state_ == State::Idle) return true;
  stopping_ = true;
  if (state_ == State::Listening || state_ == State::Starting) state_ = State::Stopped;
  changed_.notify_all();
  lock.unlock();
  // Process notices waiting on this server's threads end their waits first.
  context_.watch.stop();
  const bool ended = loopback_.stop();
  lock.lock();
  const bool threadEnded = changed_.wait_for(lock, qz::plat::scaled(settings_.stopWait),
                                             [&] { return !threadRunning_; });
  // The flag is cleared at the very end of the thread, so this unbounded wait is short. After a
  // timeout the handle is kept, and a later stop() can try again.
  if (threadEnded && serverThread_.valid()) {
    (void)serverThread_.wait(qz::plat::kWaitForever);
    serverThread_ = qz::plat::Thread();
  }
  return ended && threadEnded;
}

}  // namespace qz::sesmond
