// Stand-ins for tests of the commands: a main window that records what it is asked, a process
// watch whose checks follow a script and whose waits return at once, and a client side of a
// socket pair that sends a whole request and reads the whole reply.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz/sesmond/commands.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/process_death.h"

namespace qz::sesmond::testing {

class RecordingMainLink : public MainLink {
 public:
  struct Sent {
    UINT message;
    WPARAM wParam;
    std::optional<CopyDataRecord> copyData;
  };
  std::optional<LRESULT> sendMessage(UINT message, WPARAM wParam,
                                     const CopyDataRecord* copyData) override {
    std::lock_guard lock(mutex);
    sent.push_back({message, wParam, copyData ? std::optional(*copyData) : std::nullopt});
    return 0;
  }
  void addTrayIcon() override {
    std::lock_guard lock(mutex);
    tray.push_back("add");
  }
  void removeTrayIcon() override {
    std::lock_guard lock(mutex);
    tray.push_back("remove");
  }
  void requestEnd() override {
    std::lock_guard lock(mutex);
    ++endRequests;
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::string> tray;
  int endRequests = 0;
};

// Checks answer from `script` in order (Gone once it is used up); waits are recorded and return
// at once, unless the watch was stopped.
class ScriptedWatch : public ProcessWatch {
 public:
  Liveness check(DWORD pid) override {
    std::lock_guard lock(mutex_);
    checked.push_back(pid);
    if (script.empty()) return Liveness::Gone;
    const Liveness next = script.front();
    script.pop_front();
    return next;
  }
  bool wait(std::chrono::milliseconds nominal) override {
    {
      std::lock_guard lock(mutex_);
      waits.push_back(nominal.count());
    }
    return !stopped();
  }

  std::deque<Liveness> script;
  std::vector<DWORD> checked;
  std::vector<long long> waits;

 private:
  std::mutex mutex_;
};

// One exchange with the dispatcher over a socket pair, on the calling thread: the request (and,
// unless `endStream` is false, the end of the stream right after it) is written first, the
// dispatcher serves it, and everything it sent until it closed is the reply.
inline std::string exchange(CommandContext& context, std::string_view request,
                            bool closeAfterRequest = true) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "<socketpair failed>";
  int size = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fds[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (closeAfterRequest) ::shutdown(fds[0], SHUT_WR);
  {
    Connection connection{qz::plat::Socket(fds[1])};
    serveConnection(context, connection);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return reply;
}

}  // namespace qz::sesmond::testing
