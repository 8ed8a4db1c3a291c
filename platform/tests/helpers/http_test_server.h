// A small HTTP/1.1 server for the HTTP client tests: it keeps every request it receives byte for
// byte and answers with what the test's handler returns (any bytes, so broken answers too).
//
// Loopback only, port chosen by the system; each connection is served on its own thread, several
// requests per connection. Every wait is a poll in short slices that also watches for the stop,
// bounded by kIdleWait. A test can make the server a slow reader (setReadPace: small receives
// with a pause after each) or stop it reading altogether (setStalled), to keep a client's
// upload behind; headsSeen() counts request heads as they arrive, before their bodies. With
// setAnswerBeforeBody the server answers as soon as a head is in (the request is kept without
// its body), then reads and drops the body and closes the connection. Ownership: the server owns its threads; the destructor ends them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qz::testing {

struct ServedRequest {
  std::string head;  // request line and fields, up to and without the blank line
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first field of that name (without regard to case).
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

struct ServedAnswer {
  std::string bytes;          // the whole answer as sent
  bool close = false;         // close the connection after it
  // The usual answer: status line, the extra fields (CRLF-terminated lines), Content-Length.
  static ServedAnswer of(int status, const std::string& body, const std::string& fields = {}) {
    return {"HTTP/1.1 " + std::to_string(status) + " Test\r\n" + fields +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            false};
  }
};

class TestHttpServer {
 public:
  using Handler = std::function<ServedAnswer(const ServedRequest&)>;
  static constexpr std::size_t kMaxHead = 64 * 1024;
  static constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
  static constexpr auto kIdleWait = std::chrono::seconds(30);
  static constexpr int kSliceMs = 20;
  static constexpr std::size_t kMaxRead = 16384;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<ServedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t headsSeen() const { return headsSeen_.load(); }

  // Each receive takes at most `bytes` (1..kMaxRead), then waits `pause` (in kSliceMs slices).
  void setReadPace(std::size_t bytes, std::chrono::milliseconds pause) {
    readSize_ = std::clamp<std::size_t>(bytes, 1, kMaxRead);
    readPauseMs_ = static_cast<int>(pause.count());
  }
  // While stalled, nothing more is received on any connection (the stop still ends the wait).
  void setStalled(bool stalled) { stalled_ = stalled; }
  void setAnswerBeforeBody(bool early) { answerEarly_ = early; }

 private:
  // Waits for `events` on fd in slices; false on stop, idle wait or error.
  bool wait(int fd, short events) {
    const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, kSliceMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // More bytes into `buffer`; false when the peer ended or a wait failed.
  bool fill(int fd, std::string& buffer) {
    const auto stallEnd = std::chrono::steady_clock::now() + kIdleWait;
    while (stalled_ && !stop_) {
      if (std::chrono::steady_clock::now() >= stallEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    if (!wait(fd, POLLIN)) return false;
    char chunk[kMaxRead];
    const ssize_t n = ::recv(fd, chunk, readSize_.load(), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (int left = readPauseMs_.load(); left > 0 && !stop_; left -= kSliceMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSliceMs)));
    return true;
  }

  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !fill(fd, buffer)) return;
      }
      ServedRequest r;
      r.head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      parseHead(r);
      ++headsSeen_;
      std::size_t length = 0;
      if (auto cl = r.field("Content-Length")) length = std::stoul(*cl);
      if (length > kMaxBody) return;
      if (answerEarly_) {
        ServedAnswer a = handler_(r);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(r));
        }
        if (!a.bytes.empty() && !sendAll(fd, a.bytes)) return;
        for (std::size_t drained = 0; drained < length && (!buffer.empty() || fill(fd, buffer));) {
          drained += buffer.size();
          buffer.clear();
        }
        return;
      }
      while (buffer.size() < length) {
        if (!fill(fd, buffer)) return;
      }
      r.body = buffer.substr(0, length);
      buffer.erase(0, length);
      ServedAnswer a = handler_(r);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
      }
      if (!a.bytes.empty() && !sendAll(fd, a.bytes)) return;
      if (a.close) return;
    }
  }

  static void parseHead(ServedRequest& r) {
    std::string_view head = r.head;
    std::size_t lf = head.find("\r\n");
    const std::string_view line = head.substr(0, lf);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    while (lf != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", lf + 2);
      const std::string_view field = head.substr(lf + 2, next == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : next - lf - 2);
      const std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.fields.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      }
      lf = next;
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> answerEarly_{false};
  std::atomic<std::size_t> readSize_{kMaxRead};
  std::atomic<int> readPauseMs_{0};
  std::atomic<std::size_t> headsSeen_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<ServedRequest> requests_;
};

}  // namespace qz::testing
