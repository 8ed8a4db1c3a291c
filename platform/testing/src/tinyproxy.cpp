// The tinyproxy helper of the proxy tests; see qz/testing/tinyproxy.h.
#include "qz/testing/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qz::testing {
namespace {

// Runs tinyproxy as a child process for a test. Starting makes a fresh directory in the sandbox
// and then tries a few launches, each with a new port and a rewritten configuration. A launch
// polls until the port accepts, the process exits or the wait runs out. The pid is the state
// shared by launching and stopping: it is reset to -1 once the process is collected or being
// stopped, so stopping twice does nothing.
constexpr auto kStartWait = std::chrono::seconds(15);  // until the port accepts
constexpr auto kStopWait = std::chrono::seconds(5);    // after SIGTERM, before SIGKILL
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kStartAttempts = 3;  // a free port can be taken by someone else meanwhile

// Numbers the proxies of this process, so that each has its own directory and output files:
// tinyproxy-1, tinyproxy-2 and so on.
std::atomic<int> g_instances{0};

// A socket that closes itself.
class Socket {
 public:
  // Creation can fail and leave -1, so users check get() first.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A loopback port nobody listens on right now.
std::uint16_t freeLoopbackPort() {
  Socket s;
  // Binding to port 0 lets the kernel choose; getsockname then tells which port it was. The socket
  // closes on return, which frees the port for the proxy. A result of 0 means failure.
  sockaddr_in sa = loopback(0);
  if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool accepts(std::uint16_t port) {
  Socket s;
  sockaddr_in sa = loopback(port);
  return s.get() >= 0 && ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// tinyproxy reads user names and passwords as words of letters, digits and "-._".
bool plainWord(const std::string& s) {
  // An empty word is refused, so a user name without a password is rejected by start.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool TinyProxy::available() { return ::access(kTinyProxyProgram, X_OK) == 0; }

std::unique_ptr<TinyProxy> TinyProxy::start(Sandbox& sandbox, const TinyProxyOptions& options,
                                            std::string* why) {
  std::string reason;
  auto fail = [&](std::string text) -> std::unique_ptr<TinyProxy> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (!available()) return fail(std::string(kTinyProxyProgram) + " is not installed");
  if (!options.user.empty() && (!plainWord(options.user) || !plainWord(options.password)))
    return fail("user name and password must be words of letters, digits and -._");

  const std::string dir = sandbox.dir() + "/tinyproxy-" + std::to_string(++g_instances);
  std::error_code ec;
  // An error is not checked here; it shows up in launch as a configuration that cannot be written.
  std::filesystem::create_directories(dir, ec);
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<TinyProxy> proxy(new TinyProxy(sandbox, dir));
  bool viaSwitch = true;
  // With a tinyproxy that rejects the Via switch, the first attempt fails on syntax, the second
  // runs without the switch, and a third is left in case the port was taken.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (proxy->launch(options, viaSwitch, reason)) return proxy;
    // An older tinyproxy does not know the Via switch: it refuses the whole file.
    if (viaSwitch && reason.find("Syntax error") != std::string::npos) viaSwitch = false;
  }
  return fail("tinyproxy did not start: " + reason);
}

bool TinyProxy::launch(const TinyProxyOptions& options, bool viaSwitch, std::string& why) {
  port_ = freeLoopbackPort();
  if (port_ == 0) {
    why = "no free loopback port";
    return false;
  }
  const std::string conf = dir_ + "/tinyproxy.conf";
  {
    // The block closes the stream, so the configuration is flushed to disk before the program
    // reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
        << "LogLevel Info\n"
        << "MaxClients 32\n"
        << "Allow 127.0.0.1\n";
    if (!options.user.empty()) out << "BasicAuth " << options.user << " " << options.password << "\n";
    if (viaSwitch) out << "DisableViaHeader Yes\n";
    if (!out) {
      why = "cannot write " + conf;
      return false;
    }
  }
  SpawnOptions o;
  // The directory's name, such as "tinyproxy-1", keeps the output of several proxies apart.
  // Repeated attempts append to the same files.
  o.outputName = std::filesystem::path(dir_).filename().string();
  // The -d switch keeps tinyproxy in the foreground, so this pid is the proxy itself.
  pid_ = sandbox_.spawn({kTinyProxyProgram, "-d", "-c", conf}, o);
  if (pid_ <= 0) {
    why = "cannot start " + std::string(kTinyProxyProgram);
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the port: if another program took it, tinyproxy has exited, and that
    // program's listener must not pass for ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = "exited early: " + sandbox_.output(o.outputName, true) + log();
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  // Stopped before the log is read, so the message includes what the proxy wrote while ending.
  stop();
  why = "the port did not accept within the start wait: " + log();
  return false;
}

TinyProxy::~TinyProxy() { stop(); }

void TinyProxy::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Forgotten before anything else, so a second call returns at once and never signals an id that
  // may have been reused.
  pid_ = -1;
  // Still our unreaped child (the sandbox may have ended and reaped it already): only then is
  // the id certainly still this process.
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
  ::kill(pid, SIGTERM);
  // A result means the proxy ended and was reaped; nullopt after the wait leads to SIGKILL.
  if (sandbox_.waitFor(pid, kStopWait)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return readFile(dir_ + "/tinyproxy.log"); }

}  // namespace qz::testing
