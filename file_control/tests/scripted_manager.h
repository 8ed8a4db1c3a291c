// A scripted session manager for the transfer tests: listens on 127.0.0.1:3303 (inside the
// test's own network namespace) and hands out one session of known keys: CONNECT_ENC gets the
// client key set, SEARCH_ENC the server key set, every notice "OK". One connection at a time, as
// the control makes them; counts the lookups of each kind.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "qz/common/line.h"
#include "qz/gateway/sessions.h"
#include "qz/plat/socket.h"
#include "qzv/channel.h"

namespace qz::filectl::test_support {

inline std::string plainKey(const uint8_t* bytes, std::size_t n) {
  char text[QZV_KEY_TEXT_SIZE];
  EXPECT_EQ(EncodeKeyPlain(bytes, n, text), 0);
  return text;
}

// The session manager's record of a session with one of its key sets.
inline std::string sessionRecord(const gateway::Session& s, const KeySet& keys) {
  return "OK\nBLOCK_ALGORITHM=" + std::to_string(s.block) +
         "\nHASH_ALGORITHM=" + std::to_string(s.hash) +
         "\nMAC_KEY=" + plainKey(keys.mac, sizeof keys.mac) +
         "\nKEY=" + plainKey(keys.key, sizeof keys.key) +
         "\nINIT_VECTOR=" + plainKey(keys.iv, sizeof keys.iv) + "\nSID=" + s.sid +
         "\nENCICCARDPWD=\n";
}

class ScriptedManager {
 public:
  static constexpr std::chrono::seconds kWait{30};  // bounds a hang, never a speed

  ScriptedManager() {
    auto s = plat::Socket::tcp();
    if (!s || !s->setReuseAddress() || !s->bind({plat::kLoopbackAddress, 3303}) ||
        !s->listen(8))
      return;
    listener_ = std::move(*s);
    thread_ = std::thread([this] { serveAll(); });
  }
  ~ScriptedManager() {
    (void)listener_.shutdown();
    if (thread_.joinable()) thread_.join();
  }
  ScriptedManager(const ScriptedManager&) = delete;
  ScriptedManager& operator=(const ScriptedManager&) = delete;

  bool listening() const { return listener_.valid(); }
  void setSession(gateway::Session session) {
    std::lock_guard lock(m_);
    session_ = std::move(session);
  }
  int lookups() const { return lookups_; }    // CONNECT_ENC
  int searches() const { return searches_; }  // SEARCH_ENC

 private:
  void serveAll() {
    for (;;) {
      auto c = listener_.accept();
      if (!c) return;
      serve(*c);
    }
  }
  static bool line(plat::Socket& s, std::string& out) {
    char buffer[common::kLineBufferSize];
    if (common::readLine(s.fd(), buffer, sizeof buffer) < 0) return false;
    out = buffer;
    return true;
  }
  void serve(plat::Socket& s) {
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string command, more;
    if (!line(s, command)) return;
    int extra = 0;
    std::string reply = "OK\n";
    if (command == "CONNECT_ENC") {
      extra = 4;
      ++lookups_;
      std::lock_guard lock(m_);
      reply = sessionRecord(session_, session_.client);
    } else if (command == "SEARCH_ENC") {
      extra = 1;
      ++searches_;
      std::lock_guard lock(m_);
      reply = sessionRecord(session_, session_.server);
    } else if (command == "CSMINVISIBLE" || command == "PROCESSDIE") {
      extra = 1;
    }
    for (int i = 0; i < extra; ++i)
      if (!line(s, more)) return;
    (void)common::sendAll(s.fd(), reply);
    char rest[256];
    for (;;) {
      auto n = s.receive(rest, sizeof rest);
      if (!n || *n == 0) break;
    }
  }

  plat::Socket listener_;
  std::thread thread_;
  std::mutex m_;
  gateway::Session session_;
  std::atomic<int> lookups_{0};
  std::atomic<int> searches_{0};
};

}  // namespace qz::filectl::test_support
