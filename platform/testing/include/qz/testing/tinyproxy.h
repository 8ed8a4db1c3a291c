// A real HTTP proxy for proxy tests: Debian's tinyproxy, started inside a test's sandbox.
//
// TinyProxy::start writes a configuration into the sandbox (listen on 127.0.0.1 on a free port,
// allow only 127.0.0.1, its own log file, optional Basic authentication, no Via header where
// the installed version knows that switch), starts `/usr/bin/tinyproxy -d -c <conf>` through the
// sandbox and waits until the port accepts. It runs as the test's user (as root too: no User or
// Group switch is written, so it never needs to change identity), inside the test's network
// namespace when the sandbox has one. Tests show that a request went through the proxy with
// log(), and point clients at it with url() (for `http_proxy`).
//
// Ownership: the proxy process belongs to the object; the destructor ends it (SIGTERM, then
// SIGKILL) if the sandbox has not already done so. The sandbox must outlive the object.
// Return contract: start() gives nullptr and the reason when the program is missing or does not
// come up in time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qz/testing/sandbox.h"

namespace qz::testing {

inline constexpr const char* kTinyProxyProgram = "/usr/bin/tinyproxy";

struct TinyProxyOptions {
  std::string user;      // Basic authentication when not empty
  std::string password;
};

class TinyProxy {
 public:
  static std::unique_ptr<TinyProxy> start(Sandbox& sandbox, const TinyProxyOptions& options = {},
                                          std::string* why = nullptr);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // True when the program is installed (tests skip otherwise).
  static bool available();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for `http_proxy`.
  std::string url() const;
  // Everything the proxy logged so far.
  std::string log() const;

 private:
  TinyProxy(Sandbox& sandbox, std::string dir) : sandbox_(sandbox), dir_(std::move(dir)) {}
  bool launch(const TinyProxyOptions& options, bool viaSwitch, std::string& why);
  void stop();

  Sandbox& sandbox_;
  std::string dir_;  // configuration and log
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qz::testing
