// The endpoint of this process's windows; see endpoint.h.
#include "win/endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qz/plat/time.h"
#include "qz/plat/window.h"
#include "win/published.h"
#include "win/win_internal.h"

namespace qz::plat::detail {
namespace {

constexpr char kMagic[4] = {'Q', 'Z', 'W', '1'};
enum Kind : uint32_t { kPost = 1, kSend = 2, kPaintLog = 3 };
// Requests handled at the same time; a sender beyond this gets ERROR_BUSY at once.
constexpr int kMaxConnections = 32;
// How long a peer may take to hand over its request, and a post's reply.
constexpr std::chrono::milliseconds kRequestTimeout{5000};
// A sender waits this much beyond its own timeout: the receiver withdraws a send that was not
// taken in time and says so.
constexpr std::chrono::milliseconds kReplyGrace{2000};
// Reply bytes (a paint log) beyond this are cut.
constexpr uint32_t kMaxReplyBytes = 1u << 20;
// Messages above this number are the platform's own (a destroy request) and never travel.
constexpr UINT kHighestMessage = 0xFFFF;

struct Request {
  char magic[4];
  uint32_t kind;
  uint64_t window;
  uint32_t message;
  uint32_t timeoutMs;
  uint64_t wParam;
  int64_t lParam;
  uint64_t copyKind;
  uint32_t copySize;
  uint32_t reserved;
};

struct Reply {
  uint32_t status;
  uint32_t dataSize;
  int64_t result;
};

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Writes everything before the deadline. False on failure or time-out.
bool writeAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      int ms = remainingMs(deadline);
      if (ms == 0 || ::poll(&pf, 1, ms) == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads exactly `size` bytes before the deadline.
bool readAll(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pf{fd, POLLIN, 0};
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    int rc = ::poll(&pf, 1, ms);
    if (rc == 0) return false;
  }
  return true;
}

std::string socketPath(const std::string& folder, pid_t pid) {
  return folder + "/proc-" + std::to_string(pid) + ".sock";
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// ---- the server side ----

struct EndpointState {
  std::mutex mutex;
  pid_t pid = 0;  // the process whose endpoint runs (a forked child has none)
  std::string path;
  int listener = -1;
  bool exitHandler = false;
  std::atomic<int> connections{0};
};

EndpointState& endpointState() {
  static auto* s = new EndpointState;  // the endpoint thread runs until the process ends
  return *s;
}

// At process end: no new requests, and the replies of requests already taken are written (a
// WM_CLOSE that ends the process must not look lost to its sender), bounded by kExitDrain.
constexpr std::chrono::milliseconds kExitDrain{2000};

void removeSocketAtExit() {
  auto& s = endpointState();
  {
    std::lock_guard lock(s.mutex);
    if (s.pid != ::getpid()) return;
    if (!s.path.empty()) ::unlink(s.path.c_str());
    if (s.listener >= 0) ::shutdown(s.listener, SHUT_RDWR);
  }
  unpublishAllOwn();
  const auto until = Clock::now() + kExitDrain;
  while (s.connections.load() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool permitted(uid_t peer, UINT message) {
  if (peer == ::geteuid()) return true;
  // The elevated updater and installer end the suite's programs by their windows.
  return peer == 0 && (message == msg::Destroy || message == msg::Close);
}

void reply(int fd, DWORD status, LRESULT result, const std::string& data = {}) {
  Reply r{};
  r.status = status;
  r.result = result;
  r.dataSize = static_cast<uint32_t>(std::min<size_t>(data.size(), kMaxReplyBytes));
  auto deadline = Clock::now() + scaled(kRequestTimeout);
  if (writeAll(fd, &r, sizeof r, deadline) && r.dataSize > 0)
    (void)writeAll(fd, data.data(), r.dataSize, deadline);
}

void serveConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;

  Request req{};
  auto deadline = Clock::now() + scaled(kRequestTimeout);
  if (!readAll(fd, &req, sizeof req, deadline) || std::memcmp(req.magic, kMagic, 4) != 0) return;
  if (req.copySize > kMaxCopyDataBytes) {
    reply(fd, QZ_ERROR_INVALID_PARAMETER, 0);
    return;
  }
  std::vector<char> bytes(req.copySize);
  if (req.copySize > 0 && !readAll(fd, bytes.data(), bytes.size(), deadline)) return;

  const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.window));
  const UINT message = req.message;
  if (!permitted(cred.uid, message)) {
    reply(fd, QZ_ERROR_ACCESS_DENIED, 0);
    return;
  }
  if (!isOwnHandle(window) || !isWindow(window)) {
    reply(fd, QZ_ERROR_INVALID_WINDOW_HANDLE, 0);
    return;
  }
  switch (req.kind) {
    case kPost: {
      if (message > kHighestMessage) return reply(fd, QZ_ERROR_INVALID_PARAMETER, 0);
      if (message == msg::CopyData) return reply(fd, QZ_ERROR_MESSAGE_SYNC_ONLY, 0);
      auto s = postMessage(window, message, static_cast<WPARAM>(req.wParam),
                           static_cast<LPARAM>(req.lParam));
      return reply(fd, s ? 0 : s.error(), 0);
    }
    case kSend: {
      if (message > kHighestMessage) return reply(fd, QZ_ERROR_INVALID_PARAMETER, 0);
      CopyData copy{static_cast<ULONG_PTR>(req.copyKind), req.copySize,
                    bytes.empty() ? nullptr : bytes.data()};
      LPARAM lParam = message == msg::CopyData ? reinterpret_cast<LPARAM>(&copy)
                                               : static_cast<LPARAM>(req.lParam);
      auto timeout = std::min(std::chrono::milliseconds(req.timeoutMs), sendTimeout());
      auto r = sendMessageWithTimeout(window, message, static_cast<WPARAM>(req.wParam), lParam,
                                      timeout);
      return reply(fd, r ? 0 : r.error(), r ? *r : 0);
    }
    case kPaintLog: {
      auto text = ownPaintLogText(window);
      return reply(fd, text ? 0 : text.error(), 0, text ? *text : std::string());
    }
    default:
      return reply(fd, QZ_ERROR_INVALID_PARAMETER, 0);
  }
}

void acceptLoop(int listener) {
  auto& s = endpointState();
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // the listener is gone
    }
    if (s.connections.fetch_add(1) >= kMaxConnections) {
      s.connections.fetch_sub(1);
      reply(fd, QZ_ERROR_BUSY, 0);
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd] {
        serveConnection(fd);
        ::close(fd);
        endpointState().connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      endpointState().connections.fetch_sub(1);
      reply(fd, QZ_ERROR_BUSY, 0);
      ::close(fd);
    }
  }
}

// ---- the sending side ----

// One request to the endpoint of the window's process. While waiting for the reply, messages
// sent to the calling thread are processed (as a thread blocked in SendMessage does).
Result<LRESULT> transact(HWND window, uint32_t kind, UINT message, WPARAM wParam, LPARAM lParam,
                         std::chrono::milliseconds timeout, std::string* replyData) {
  if (message > kHighestMessage) return Error{QZ_ERROR_INVALID_PARAMETER};
  const CopyData* copy = nullptr;
  if (kind == kSend && message == msg::CopyData) {
    copy = reinterpret_cast<const CopyData*>(lParam);
    if (copy == nullptr) return Error{QZ_ERROR_INVALID_PARAMETER};
    if (copy->size > kMaxCopyDataBytes || (copy->size > 0 && copy->data == nullptr))
      return Error{QZ_ERROR_INVALID_PARAMETER};
  }
  auto folder = windowsFolder(false);
  if (!folder) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  sockaddr_un addr{};
  if (!fillAddress(socketPath(*folder, processOfHandle(window)), addr))
    return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};

  const auto deadline = Clock::now() + timeout + scaled(kReplyGrace);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{QZ_ERROR_NOT_ENOUGH_MEMORY};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Clock::now() < deadline) {  // the backlog is full for a moment
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (errno == EACCES || errno == EPERM) return Error{QZ_ERROR_ACCESS_DENIED};
    return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};  // no such process, or it has no endpoint
  }

  Request req{};
  std::memcpy(req.magic, kMagic, 4);
  req.kind = kind;
  req.window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
  req.message = message;
  req.timeoutMs = static_cast<uint32_t>(std::clamp<long long>(timeout.count(), 0, UINT32_MAX));
  req.wParam = wParam;
  req.lParam = copy ? 0 : lParam;
  req.copyKind = copy ? copy->kind : 0;
  req.copySize = copy ? copy->size : 0;
  if (!writeAll(fd, &req, sizeof req, deadline) ||
      (copy && copy->size > 0 && !writeAll(fd, copy->data, copy->size, deadline)))
    return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};

  // Wait for the reply, answering sends to this thread meanwhile.
  auto self = currentQueue();
  for (;;) {
    self->drainWake();
    while (processSentMessages(*self)) {
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {self->wakeDescriptor(), POLLIN, 0}};
    int ms = remainingMs(deadline);
    if (ms == 0) return Error{QZ_ERROR_TIMEOUT};
    int rc = ::poll(fds, 2, ms);
    if (rc < 0 && errno != EINTR) return Error{QZ_ERROR_TIMEOUT};
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
  }
  Reply r{};
  if (!readAll(fd, &r, sizeof r, deadline)) return Error{QZ_ERROR_INVALID_WINDOW_HANDLE};
  if (r.dataSize > kMaxReplyBytes) return Error{QZ_ERROR_INVALID_DATA};
  if (r.dataSize > 0) {
    std::string data(r.dataSize, '\0');
    if (!readAll(fd, data.data(), data.size(), deadline)) return Error{QZ_ERROR_INVALID_DATA};
    if (replyData) *replyData = std::move(data);
  }
  if (r.status != 0) return Error{r.status};
  return static_cast<LRESULT>(r.result);
}

}  // namespace

void ensureEndpoint() {
  auto& s = endpointState();
  std::lock_guard lock(s.mutex);
  const pid_t pid = ::getpid();
  auto folder = windowsFolder(true);
  if (!folder) return;  // publishing reports the folder problem
  const std::string path = socketPath(*folder, pid);
  if (s.pid == pid && s.path == path) return;
  if (s.pid == pid && s.listener >= 0) {
    // The runtime folder changed (tests give every case its own): the old listener ends, which
    // ends its accept loop.
    ::shutdown(s.listener, SHUT_RDWR);
    ::close(s.listener);
    s.listener = -1;
  }
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  ::unlink(path.c_str());  // a socket left by an earlier process with this pid
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 64) != 0) {
    ::close(listener);
    return;
  }
  s.pid = pid;
  s.path = path;
  s.listener = listener;
  s.connections.store(0);
  if (!std::exchange(s.exitHandler, true)) std::atexit(&removeSocketAtExit);
  std::thread(acceptLoop, listener).detach();
}

Status postToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::CopyData) return Error{QZ_ERROR_MESSAGE_SYNC_ONLY};
  auto r = transact(window, kPost, message, wParam, lParam, scaled(kRequestTimeout), nullptr);
  if (!r) return Error{r.error() == QZ_ERROR_TIMEOUT ? QZ_ERROR_INVALID_WINDOW_HANDLE : r.error()};
  return Done{};
}

Result<LRESULT> sendToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                   std::chrono::milliseconds timeout) {
  return transact(window, kSend, message, wParam, lParam, timeout, nullptr);
}

Result<std::string> paintLogOfOtherProcess(HWND window) {
  std::string data;
  auto r = transact(window, kPaintLog, 0, 0, 0, scaled(kRequestTimeout), &data);
  if (!r) return Error{r.error()};
  return data;
}

}  // namespace qz::plat::detail
