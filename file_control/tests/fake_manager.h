// A scripted session manager for the lookup tests: listens on 127.0.0.1:3303 (inside the test's
// own network namespace), reads a fixed number of request lines per connection, answers with the
// script's reply for that request, then records everything the client sends until it closes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz/common/line.h"
#include "qz/plat/socket.h"

namespace qz::filectl::testing {

inline constexpr std::chrono::seconds kFakeWait{30};  // bounds a hang, never a speed

class FakeManager {
 public:
  using Reply = std::function<std::string(const std::string& request)>;

  FakeManager(int requestLines, Reply reply) : lines_(requestLines), reply_(std::move(reply)) {
    auto s = plat::Socket::tcp();
    if (!s || !s->setReuseAddress() || !s->bind({plat::kLoopbackAddress, 3303}) ||
        !s->listen(8))
      return;
    listener_ = std::move(*s);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeManager() {
    (void)listener_.shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : sessions_) t.join();
  }
  bool listening() const { return listener_.valid(); }

  // What each connection sent after its request lines (the closing line), in completion order.
  std::vector<std::string> closings() {
    std::lock_guard<std::mutex> lock(m_);
    return closings_;
  }
  // Every request received, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }
  int connections() const { return connections_; }

  // Waits until `count` connections have closed (bounded).
  bool waitClosed(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kFakeWait, [&] { return closings_.size() >= count; });
  }
  // Waits until `count` requests arrived (bounded); for scripts that order their replies.
  bool waitRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kFakeWait, [&] { return requests_.size() >= count; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_.accept();
      if (!c) return;
      ++connections_;
      sessions_.emplace_back([this, s = std::make_shared<plat::Socket>(std::move(*c))] {
        serve(*s);
      });
    }
  }
  void serve(plat::Socket& s) {
    timeval tv{static_cast<time_t>(kFakeWait.count()), 0};
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char line[common::kLineBufferSize];
    for (int i = 0; i < lines_; ++i) {
      if (common::readLine(s.fd(), line, sizeof line) < 0) break;
      request += line;
      request += '\n';
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    (void)common::sendAll(s.fd(), reply_(request));
    std::string rest;
    char buf[256];
    for (;;) {
      auto n = s.receive(buf, sizeof buf);
      if (!n || *n == 0) break;
      rest.append(buf, *n);
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      closings_.push_back(rest);
    }
    cv_.notify_all();
  }

  int lines_;
  Reply reply_;
  plat::Socket listener_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> closings_, requests_;
};

}  // namespace qz::filectl::testing
