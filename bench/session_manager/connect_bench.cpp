// qz_bench_connect: the cost of a whole CONNECT through Sesmond.exe next to the bare channel
// handshake it is built on, against the same reference gateway on the same machine and run.
//
//   qz_bench_connect [--seconds N]      (default 3 per figure)
//
// (a) CONNECT round trips per second: one client, a new TCP connection per command ("CONNECT",
//     PATH=/, the session value "127.0.0.1:<direct>:<http>", a PID cycling over 1..kPidCycle so
//     the same slots are reused, SECOPTION with nothing kept), each reply read up to Sesmond's
//     close; only replies that begin "OK\n" count. Connects are serialised inside Sesmond, so a
//     second client would only queue. Each includes Sesmond's whole procedure: request parsing,
//     slot reservation, the direct TCP connection, the handshake with the server-certificate
//     path check of its verify callback, the completion and the session-info reply.
// (b) Bare handshakes per second in this process: the channel client with the suites Sesmond
//     offers, a verify callback that accepts without looking, no user-certificate callback; a
//     new TCP connection to the gateway's direct port, ChannelSession_New, HandshakeSocket and
//     ChannelSession_Free per iteration.
// Prints both, the ratio (a)/(b) and the goal (at least 0.8). Informational: exit status 0 even
// when slow; 1 when something could not start (the reason on standard error); 2 a usage error.
//
// Everything runs in a fresh emulated machine under a temporary folder (QZ_ROOT, QZ_RUNTIME_DIR,
// QZ_UI=strict so that no dialog can hang a connect): the test PKI installed into its stores,
// qz-gateway without a client-certificate policy, and Sesmond.exe from the package folder on a
// port of the kernel's choice written into its configuration file. The children end with this
// program on every path (SIGTERM, then SIGKILL after a grace period; the kernel kills them too
// if this program dies first), and the folder is removed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz/common/line.h"
#include "qz/plat/socket.h"
#include "qz/sesmond/secure_connect.h"
#include "qzv/channel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultSeconds = 3;
constexpr int kMaxSeconds = 3600;
// Untimed iterations before each figure; every one of them must succeed.
constexpr int kWarmUp = 20;
// CONNECT PIDs cycle over 1..kPidCycle; the table has room for all of them.
constexpr int kPidCycle = 64;
constexpr int kSesmondSlots = 128;
constexpr int kSesmondBacklog = 64;
// The gateway keeps one session per handshake: short-lived sessions and a high ceiling keep
// a long run below its limit (the default is 4096 live sessions).
constexpr const char* kGatewaySessionIdle = "2";
constexpr const char* kGatewayMaxSessions = "1000000";
constexpr int kTestPkiIterations = 1000;

constexpr auto kTestPkiWait = 120s;
constexpr auto kStartWait = 30s;
constexpr auto kStopWait = 10s;
constexpr auto kIoTimeout = 30s;
constexpr auto kProbeTimeout = 1s;
constexpr auto kPollInterval = 20ms;
// A CONNECT reply (session-info record) is far below this; more is a fault.
constexpr std::size_t kReplyMax = 64 * 1024;
constexpr std::size_t kReplyChunk = 4096;
// How much of the READY line and of a child's log is read.
constexpr std::size_t kReadyLineMax = 256;
constexpr std::size_t kLogTailMax = 2048;

// Variables the emulated machine controls: the platform's own, the Windows ones, the proxies.
const char* const kClearedVariables[] = {
    "QZ_ROOT", "QZ_RUNTIME_DIR", "QZ_UI", "QZ_UI_LOG", "QZ_DRIVES", "QZ_WINVER", "QZ_ACP",
    "QZ_LANGID", "QZ_CODEPAGES", "QZ_IE_PROTECTED_MODE", "QZ_BUILTIN_MISSING", "QZ_TIME_SCALE",
    "QZ_ELEVATION", "QZ_DEBUG_OUTPUT", "ProgramFiles", "SystemRoot", "USERPROFILE", "TEMP", "TMP",
    "http_proxy", "https_proxy", "no_proxy", "all_proxy", "ftp_proxy", "HTTP_PROXY",
    "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "FTP_PROXY"};

volatile std::sig_atomic_t g_interrupted = 0;
void onInterrupt(int) { g_interrupted = 1; }

// At most `max` bytes of a file, its beginning or its end (bounded reads of the children's
// output).
std::string readPart(const fs::path& path, std::size_t max, bool tail) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  const std::size_t from = tail && size > max ? size - max : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(std::min(max, size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

// The temporary folder, removed with everything in it.
class TempDir {
 public:
  bool create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return false;
    std::string pattern = (base / "qz-bench-connect-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    path_ = pattern;
    return ::chmod(path_.c_str(), 0700) == 0;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child program with standard output and error in files. The destructor ends it (SIGTERM,
// SIGKILL after kStopWait) and reaps it; PR_SET_PDEATHSIG ends it should this program die first.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    out_ = out;
    err_ = err;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  // Whether it is still running (reaps it when it has ended).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return false;
  }

  // Waits up to `timeout` for its end: the exit status, or nothing (still running, or this
  // program was interrupted).
  std::optional<int> wait(std::chrono::milliseconds timeout) { return waitEnd(timeout, true); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitEnd(kStopWait, false) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  // The end of its standard error, for a failure's reason.
  std::string errorTail() const { return readPart(err_, kLogTailMax, true); }
  const fs::path& outputPath() const { return out_; }

 private:
  std::optional<int> waitEnd(std::chrono::milliseconds timeout, bool interruptible) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
      if (Clock::now() >= deadline || (interruptible && g_interrupted)) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
    return exitCode_;
  }

  pid_t pid_ = -1;
  int exitCode_ = -1;
  fs::path out_, err_;
};

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::optional<qz::plat::Socket> connectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  auto s = qz::plat::Socket::tcp();
  if (!s || !s->connect({qz::plat::kLoopbackAddress, port}, timeout)) return std::nullopt;
  return std::move(*s);
}

uint16_t freePort() {
  auto s = qz::plat::Socket::tcp();
  if (!s || !s->bind({qz::plat::kLoopbackAddress, 0})) return 0;
  return s->localAddress().value_or({}).port;
}

// The emulated machine of this process and of every child: QZ_ROOT, QZ_RUNTIME_DIR, strict UI.
bool prepareMachine(const fs::path& dir) {
  for (const char* name : kClearedVariables) ::unsetenv(name);
  for (const char* sub : {"root/drive_c", "run", "up", "down"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return false;
  }
  if (::chmod((dir / "run").c_str(), 0700) != 0) return false;
  return ::setenv("QZ_ROOT", (dir / "root").c_str(), 1) == 0 &&
         ::setenv("QZ_RUNTIME_DIR", (dir / "run").c_str(), 1) == 0 &&
         ::setenv("QZ_UI", "strict", 1) == 0 &&
         ::setenv("QZ_UI_LOG", (dir / "ui.log").c_str(), 1) == 0;
}

bool installPki(const fs::path& dir, std::string* why) {
  Child pki;
  if (!pki.start({QZ_BENCH_TESTPKI, "--out", (dir / "pki").string(), "--install", "--iterations",
                  std::to_string(kTestPkiIterations)},
                 dir / "testpki.out", dir / "testpki.err")) {
    *why = "qz-testpki could not be started";
    return false;
  }
  const auto code = pki.wait(kTestPkiWait);
  if (code && *code == 0) return true;
  *why = (code ? "qz-testpki failed (exit " + std::to_string(*code) + "): "
               : std::string("qz-testpki did not finish: ")) +
         pki.errorTail();
  return false;
}

struct GatewayPorts {
  uint16_t direct = 0;
  uint16_t http = 0;
};

// qz-gateway with one HTTP port and no client-certificate policy; its READY line.
std::optional<GatewayPorts> startGateway(Child& gateway, const fs::path& dir, std::string* why) {
  if (!gateway.start({QZ_BENCH_GATEWAY, "--pki", (dir / "pki").string(), "--direct-port", "0",
                      "--http-ports", "0", "--upload-root", (dir / "up").string(),
                      "--download-root", (dir / "down").string(), "--max-sessions",
                      kGatewayMaxSessions, "--session-idle", kGatewaySessionIdle},
                     dir / "gateway.out", dir / "gateway.err")) {
    *why = "qz-gateway could not be started";
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline && !g_interrupted) {
    const std::string out = readPart(gateway.outputPath(), kReadyLineMax, false);
    if (out.find('\n') != std::string::npos) {
      unsigned direct = 0, http = 0;
      if (std::sscanf(out.c_str(), "READY direct=%u http=%u", &direct, &http) == 2 &&
          direct > 0 && direct < 65536 && http > 0 && http < 65536)
        return GatewayPorts{static_cast<uint16_t>(direct), static_cast<uint16_t>(http)};
      *why = "qz-gateway: unexpected first line: " + out.substr(0, out.find('\n'));
      return std::nullopt;
    }
    if (!gateway.running()) {
      *why = "qz-gateway ended: " + gateway.errorTail();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  *why = "qz-gateway printed no READY line: " + gateway.errorTail();
  return std::nullopt;
}

// Sesmond.exe on `port`, written into "conf\Sesmond.cfg" of the emulated installation folder.
bool startSesmond(Child& sesmond, const fs::path& dir, uint16_t port, std::string* why) {
  const fs::path conf = dir / "root/drive_c/Program Files/Varentis/Qorvane/ActiveX/conf";
  std::error_code ec;
  fs::create_directories(conf, ec);
  std::ofstream cfg(conf / "Sesmond.cfg");
  cfg << "CSMIP   127.0.0.1\nCSMPort   " << port << "\nNumSlots   " << kSesmondSlots
      << "\nListen   " << kSesmondBacklog << "\n";
  cfg.close();
  if (ec || !cfg) {
    *why = "cannot write Sesmond.cfg";
    return false;
  }
  if (!sesmond.start({QZ_BENCH_SESMOND}, dir / "sesmond.out", dir / "sesmond.err")) {
    *why = "Sesmond.exe could not be started";
    return false;
  }
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline && !g_interrupted) {
    if (connectLoopback(port, kProbeTimeout)) return true;
    if (!sesmond.running()) {
      *why = "Sesmond.exe ended: " + sesmond.errorTail();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  *why = "Sesmond.exe did not listen on port " + std::to_string(port);
  return false;
}

struct Rate {
  long count = 0;
  long failed = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

// Runs `step` kWarmUp times (each must succeed; the first failure's text in *why), then for
// `seconds`, counting successes and failures.
template <typename Step>
std::optional<Rate> measure(int seconds, Step& step, std::string* why) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (g_interrupted) {
      *why = "interrupted";
      return std::nullopt;
    }
    if (!step(why)) return std::nullopt;
  }
  Rate rate;
  std::string ignored;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  while (Clock::now() < end && !g_interrupted) {
    if (step(&ignored)) ++rate.count; else ++rate.failed;
  }
  rate.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return rate;
}

// One CONNECT as a page's control makes it; true when the reply begins "OK\n".
class ConnectClient {
 public:
  ConnectClient(uint16_t sesmondPort, const GatewayPorts& gw)
      : port_(sesmondPort),
        value_("127.0.0.1:" + std::to_string(gw.direct) + ":" + std::to_string(gw.http)) {}

  bool operator()(std::string* why) {
    pid_ = pid_ % kPidCycle + 1;
    const std::string request = "CONNECT\nPATH=/\nSESSIONINFO=" + value_ + "\nPID=" +
                                std::to_string(pid_) +
                                "\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\nOK\n";
    auto s = connectLoopback(port_, kIoTimeout);
    if (!s) {
      *why = "no connection to Sesmond.exe";
      return false;
    }
    (void)s->setReceiveTimeout(kIoTimeout);
    (void)s->setSendTimeout(kIoTimeout);
    if (qz::common::sendAll(s->fd(), request) != static_cast<int64_t>(request.size())) {
      *why = "the request could not be sent";
      return false;
    }
    std::string reply;
    char chunk[kReplyChunk];
    while (reply.size() < kReplyMax) {
      auto n = s->receive(chunk, std::min(sizeof chunk, kReplyMax - reply.size()));
      if (!n || *n == 0) break;
      reply.append(chunk, *n);
    }
    // Sesmond has closed its side: a reset leaves no TIME_WAIT behind on either side.
    resetOnClose(s->fd());
    if (reply.compare(0, 3, "OK\n") == 0) return true;
    std::string shown = reply.substr(0, 64);
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    *why = "CONNECT answered \"" + shown + "\"";
    return false;
  }

 private:
  uint16_t port_;
  std::string value_;
  int pid_ = 0;
};

// The bare cost: the server certificate is accepted without a path check.
int acceptAny(const BIN*) { return 1; }

struct ClientFree {
  void operator()(CSSLClient* c) const { CSSLClient_Free(c); }
};
struct SessionFree {
  void operator()(ChannelSession* s) const { ChannelSession_Free(s); }
};

// One bare handshake over a new TCP connection to the gateway's direct port.
class HandshakeClient {
 public:
  explicit HandshakeClient(uint16_t directPort) : port_(directPort) {
    // Sesmond offers the base pairs only when the installation folder has no optional cipher
    // modules, as in this emulated machine.
    const std::vector<uint8_t> suites = qz::sesmond::channelSuites(false, false);
    client_.reset(CSSLClient_New(suites.data(), static_cast<int>(suites.size() / 2),
                                 qz::sesmond::kHandshakeSeconds,
                                 qz::sesmond::kChannelVersionMajor,
                                 qz::sesmond::kChannelVersionMinor, nullptr, &acceptAny));
  }
  bool ok() const { return client_ != nullptr; }

  bool operator()(std::string* why) {
    auto s = connectLoopback(port_, kIoTimeout);
    if (!s) {
      *why = "no connection to the gateway's direct port";
      return false;
    }
    std::unique_ptr<ChannelSession, SessionFree> session(ChannelSession_New(
        client_.get(), nullptr, "127.0.0.1", "/", s->fd(), nullptr, nullptr, nullptr));
    const int result = session ? ChannelSession_HandshakeSocket(session.get()) : -1;
    session.reset();
    resetOnClose(s->fd());
    if (result == 0) return true;
    *why = "the handshake failed: " + std::to_string(result);
    return false;
  }

 private:
  uint16_t port_;
  std::unique_ptr<CSSLClient, ClientFree> client_;
};

// The reason something could not start or run; 1.
int cannotRun(const std::string& why) {
  std::fprintf(stderr, "qz_bench_connect: %s\n", g_interrupted ? "interrupted" : why.c_str());
  return 1;
}

int run(int seconds) {
  TempDir dir;
  if (!dir.create() || !prepareMachine(dir.path()))
    return cannotRun("cannot prepare the temporary folder");
  qz::plat::SocketLibraryUse sockets;
  std::string why;
  // Declared after the folder: they end before it is removed.
  Child gateway, sesmond;
  std::optional<GatewayPorts> gw;
  const uint16_t sesmondPort = freePort();
  if (!installPki(dir.path(), &why) || !(gw = startGateway(gateway, dir.path(), &why)) ||
      sesmondPort == 0 || !startSesmond(sesmond, dir.path(), sesmondPort, &why))
    return cannotRun(why.empty() ? "no free port for Sesmond.exe" : why);

  ConnectClient connect(sesmondPort, *gw);
  const auto connects = measure(seconds, connect, &why);
  if (!connects || g_interrupted)
    return cannotRun(why + "\n" + sesmond.errorTail() +
                     readPart(dir.path() / "ui.log", kLogTailMax, true));
  HandshakeClient handshake(gw->direct);
  if (!handshake.ok()) return cannotRun("the channel client could not be made");
  const auto handshakes = measure(seconds, handshake, &why);
  if (!handshakes || g_interrupted) return cannotRun(why + "\n" + gateway.errorTail());

  std::printf("\nCONNECT through Sesmond.exe against the bare channel handshake (qz-gateway's "
              "direct port, loopback, no client certificate, %d s each)\n",
              seconds);
  std::printf("  CONNECT round trips, one client    %9.1f /s  (%ld in %.2f s)\n",
              connects->perSecond(), connects->count, connects->seconds);
  std::printf("  bare handshakes, this process      %9.1f /s  (%ld in %.2f s)\n",
              handshakes->perSecond(), handshakes->count, handshakes->seconds);
  if (connects->failed || handshakes->failed)
    std::printf("  failed: %ld CONNECT, %ld handshakes\n", connects->failed, handshakes->failed);
  const double ratio =
      handshakes->perSecond() > 0 ? connects->perSecond() / handshakes->perSecond() : 0;
  std::printf("  ratio CONNECT/bare: %.2f (goal: at least 0.8%s)\n", ratio,
              ratio >= 0.8 ? ", met" : ", NOT met");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::clamp(std::atoi(argv[++i]), 1, kMaxSeconds);
    } else {
      std::fprintf(stderr, "usage: qz_bench_connect [--seconds N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = &onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return run(seconds);
}
