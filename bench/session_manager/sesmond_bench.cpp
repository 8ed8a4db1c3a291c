// SEARCH round trips per second with 1, 8 and 64 concurrent clients, against Sesmond.exe and
// against a minimal loopback server in this process (accept, same-user check, read one line,
// answer, close): the floor of the protocol's one command per connection. Prints both figures and
// their ratio; the goal is at least 0.8 with 64 clients. Informational: nothing fails on a figure.
//
//   qz_bench_sesmond [--seconds S] [--program PATH]
//
// Sesmond.exe runs in a fresh emulated machine under a temporary folder, on a port of the
// kernel's choice written into its configuration file. Every client connection ends with a reset
// (SO_LINGER 0) on both sides, so repeated runs do not fill the port range with TIME_WAIT.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qz/common/line.h"
#include "qz/plat/socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequest = "SEARCH\nSESSIONINFO=gw.example:443:80,8080\n";
constexpr int kClientCounts[] = {1, 8, 64};
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kIoTimeout = std::chrono::seconds(10);
constexpr int kBacklog = 256;

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One SEARCH exchange as a client makes it: the request, the reply's two lines, the closing line.
bool roundTrip(uint16_t port) {
  auto s = qz::plat::Socket::tcp();
  if (!s || !s->connect({qz::plat::kLoopbackAddress, port}, kIoTimeout)) return false;
  (void)s->setReceiveTimeout(kIoTimeout);
  resetOnClose(s->fd());
  const std::size_t len = std::strlen(kRequest);
  if (qz::common::sendAll(s->fd(), kRequest, len) != static_cast<int64_t>(len)) return false;
  char line[qz::common::kLineBufferSize];
  if (qz::common::readLine(s->fd(), line, sizeof line) <= 0) return false;
  const bool error = std::strcmp(line, "ERROR") == 0;
  if (error && qz::common::readLine(s->fd(), line, sizeof line) <= 0) return false;
  (void)qz::common::sendAll(s->fd(), "OK\n", 3);
  return true;
}

// Round trips per second of `clients` threads for `seconds`.
double measure(uint16_t port, int clients, double seconds, long* failures) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        if (roundTrip(port)) ++done; else ++failed;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  *failures = failed;
  return static_cast<double>(done) / elapsed;
}

uint16_t freePort() {
  auto s = qz::plat::Socket::tcp();
  if (!s || !s->bind({qz::plat::kLoopbackAddress, 0})) return 0;
  return s->localAddress().value_or({}).port;
}

bool waitForListener(uint16_t port) {
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    auto s = qz::plat::Socket::tcp();
    if (s && s->connect({qz::plat::kLoopbackAddress, port}, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The floor: accept, same-user check, one line, the answer, close; nothing else.
class FloorServer {
 public:
  bool start() {
    auto s = qz::plat::Socket::tcp();
    if (!s || !s->setReuseAddress() || !s->bind({qz::plat::kLoopbackAddress, 0}) ||
        !s->listen(kBacklog))
      return false;
    listener_ = std::move(*s);
    port_ = listener_.localAddress().value_or({}).port;
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (!conn) return;
        auto same = qz::plat::peerIsSameUser(*conn);
        if (!same || !*same) continue;
        (void)conn->setReceiveTimeout(kIoTimeout);
        resetOnClose(conn->fd());
        char line[qz::common::kLineBufferSize];
        if (qz::common::readLine(conn->fd(), line, sizeof line) > 0)
          (void)qz::common::sendAll(conn->fd(), "ERROR\n-102\n", 11);
      }
    });
    return true;
  }
  ~FloorServer() {
    (void)listener_.shutdown();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  qz::plat::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sesmond.exe in a temporary emulated machine.
class SesmondProcess {
 public:
  bool start(const std::string& program, uint16_t port) {
    char templ[] = "/tmp/qz-bench-sesmond-XXXXXX";
    if (!::mkdtemp(templ)) return false;
    dir_ = templ;
    const fs::path conf = fs::path(dir_) / "root/drive_c/Program Files/Varentis/Qorvane/ActiveX/conf";
    fs::create_directories(conf);
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    std::ofstream(conf / "Sesmond.cfg") << "CSMIP   127.0.0.1\nCSMPort   " << port
                                        << "\nNumSlots   128\nListen   " << kBacklog << "\n";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QZ_", 3) != 0) env.emplace_back(*e);
    env.push_back("QZ_ROOT=" + dir_ + "/root");
    env.push_back("QZ_RUNTIME_DIR=" + dir_ + "/run");
    env.push_back("QZ_UI=headless");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      pid_ = -1;
      return false;
    }
    return waitForListener(port);
  }
  ~SesmondProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::string program = QZ_BENCH_SESMOND;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
  }
  qz::plat::SocketLibraryUse sockets;
  const uint16_t port = freePort();
  SesmondProcess sesmond;
  if (port == 0 || !sesmond.start(program, port)) {
    std::fprintf(stderr, "qz_bench_sesmond: %s did not start on port %u\n", program.c_str(), port);
    return 1;
  }
  FloorServer floor;
  if (!floor.start()) {
    std::fprintf(stderr, "qz_bench_sesmond: the floor server did not start\n");
    return 1;
  }
  std::printf("\nSEARCH round trips per second, one command per connection (%.1f s per figure)\n",
              seconds);
  std::printf("  %7s %14s %14s %8s\n", "clients", "Sesmond.exe", "floor server", "ratio");
  for (int clients : kClientCounts) {
    long failedSesmond = 0, failedFloor = 0;
    const double s = measure(port, clients, seconds, &failedSesmond);
    const double f = measure(floor.port(), clients, seconds, &failedFloor);
    std::printf("  %7d %14.0f %14.0f %8.2f", clients, s, f, f > 0 ? s / f : 0.0);
    if (failedSesmond || failedFloor)
      std::printf("   (failed: %ld / %ld)", failedSesmond, failedFloor);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("  goal: ratio >= 0.80 with 64 clients\n");
  return 0;
}
