// qz_channel_bench: full handshakes per second of the secure channel, against the openssl
// commands on the same machine in the same run.
//
//   qz_channel_bench [--seconds N]      (default 3 per side)
//
// Ours: the channel client (the functions QzvSSL exports) against serveDirect over loopback, a
// new TCP connection per handshake, no client certificate: the TLS 1.3 handshake plus the setup
// exchange and the key export. Reference: `openssl s_time -new` against `openssl s_server`, with
// the same gateway certificate, chain and key (made by qz-testpki), the same group (X25519 first
// on both sides) and the same suite. Both figures are wall-clock rates of one client and one
// server on loopback; the reference's time is taken around the whole s_time run.
// Prints both and their ratio (the goal is at least 0.8). Informational: exit status 0 unless a
// side could not run at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qzv/channel.h"
#include "qzv/core/channel.h"
#include "qzv/core/pki.h"

extern "C" {
// Cipher suites go in as byte pairs and the first int counts pairs, not bytes: measureOurs passes
// ten bytes with a count of 5.
CSSLClient* qzv_CSSLClient_New(const uint8_t*, int, int, uint8_t, uint8_t, ChannelUserCertCallback,
                               ChannelVerifyCertCallback);
void qzv_CSSLClient_Free(CSSLClient*);
// The int is the connected socket. The caller keeps ownership of it and closes it after freeing
// the session.
ChannelSession* qzv_ChannelSession_New(CSSLClient*, const ChannelSession*, const char*,
                                       const char*, int, UserInfo*, CertContext*,
                                       CallbackRecord*);
int qzv_ChannelSession_HandshakeSocket(ChannelSession*);
void qzv_ChannelSession_Free(ChannelSession*);
}

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ch = qzv::core::channel;
namespace pki = qzv::core::pki;
using Clock = std::chrono::steady_clock;

// Untimed handshakes run before the clock starts. Their failures are not held against the run.
constexpr int kWarmUpHandshakes = 20;
// Upper limit on the wait for s_server to print the port it listens on.
constexpr auto kServerWait = std::chrono::seconds(10);

// A count over the time really taken, not the time asked for: 3000 in 2.5 s gives 1200 per second.
// With no time recorded the rate is 0 instead of a division by zero.
struct Rate {
  long count = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? count / seconds : 0; }
};

// A file that cannot be opened reads as an empty string, so callers see missing and empty alike.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a program (PATH look-up) with stdin from /dev/null and stdout into a file.
pid_t start(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Error output is discarded, so a failing child shows only through its exit status or its
  // missing output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants mutable char pointers. These borrow the strings in argv, which outlive the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number and may leave pid unspecified on failure, so -1 is put
  // back for the callers' check.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps the child, retrying when a signal interrupts the wait. A child ended by a signal gives -1,
// which no normal exit status can equal.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds with port 0, so the kernel picks a free port, and getsockname reads that choice back into
// port. The caller owns the returned descriptor; on failure it is -1 and port is left untouched.
int listenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Blocking connect. The caller closes the returned descriptor; -1 means there is nothing to close.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The folder written by qz-testpki and its parsed manifest. file() resolves an entry against dir,
// text() returns it as it stands (the key password, for example), and both throw if the id or
// field is absent.
struct Pki {
  fs::path dir;
  nlohmann::json manifest;
  fs::path file(const char* id, const char* what) const {
    return dir / manifest.at("entities").at(id).at(what).get<std::string>();
  }
  std::string text(const char* id, const char* what) const {
    return manifest.at("entities").at(id).at(what).get<std::string>();
  }
};

std::optional<Pki> makePki(const fs::path& dir) {
  Pki p;
  p.dir = dir / "pki";
  const pid_t pid = start({QZ_TESTPKI_PATH, "--out", p.dir.string(), "--iterations", "1000"},
                          dir / "testpki.out");
  // The manifest is read only after the generator has exited with status 0, so it is not seen half
  // written.
  if (pid < 0 || waitExit(pid) != 0) return std::nullopt;
  std::ifstream in(p.dir / "manifest.json");
  // With exceptions off, a missing or malformed manifest gives a discarded value, which the next
  // line turns into nullopt.
  p.manifest = nlohmann::json::parse(in, nullptr, false);
  if (p.manifest.is_discarded()) return std::nullopt;
  return p;
}

// Accepts every server certificate, so our figure includes no path check in the callback.
int acceptAny(const BIN*) { return 1; }

// Our client against serveDirect: handshakes for `seconds` after a short warm-up.
std::optional<Rate> measureOurs(const Pki& p, int seconds) {
  ch::ServerCredentials credentials;
  const std::string certPem = readFile(p.file("gateway", "cert"));
  const std::string caPem = readFile(p.file("accreditedCa", "cert"));
  credentials.certificate = pki::decodeCertificateAny(pki::Bytes(certPem.begin(), certPem.end()));
  credentials.chain.push_back(pki::decodeCertificateAny(pki::Bytes(caPem.begin(), caPem.end())));
  const std::string key = readFile(p.file("gateway", "key"));
  // The key file is encrypted; the password comes from the manifest, and any result other than 0
  // ends this side before a thread or socket exists.
  if (pki::decryptKey(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                      p.text("gateway", "password"), credentials.key) != 0) {
    return std::nullopt;
  }
  std::string reason;
  // The credentials are moved into the context and must not be used after this.
  auto context = ch::ServerContext::create(std::move(credentials), &reason);
  if (!context) {
    std::fprintf(stderr, "server context: %s\n", reason.c_str());
    return std::nullopt;
  }
  uint16_t port = 0;
  const int listener = listenLoopback(port);
  if (listener < 0) return std::nullopt;
  std::atomic<bool> stop{false};
  // Serves one connection at a time, which is enough for a client that opens the next only after
  // closing the last. It borrows context, listener and stop, so it must be joined before they go.
  std::thread server([&] {
    while (!stop) {
      pollfd pfd{listener, POLLIN, 0};
      // The 200 ms limit lets the loop look at stop again when no client comes; without it the
      // join below could block for good.
      if (::poll(&pfd, 1, 200) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      (void)ch::serveDirect(*context, fd, {}, std::chrono::seconds(5), std::chrono::seconds(10));
      ::close(fd);
    }
  });

  // Five pairs: (2,7), (2,5), (1,20), (1,18), (2,1).
  const uint8_t suites[] = {2, 7, 2, 5, 1, 20, 1, 18, 2, 1};
  CSSLClient* client = qzv_CSSLClient_New(suites, 5, 300, 3, 1, nullptr, &acceptAny);
  long failures = 0;
  // One whole iteration: connect, create the session, handshake, tear down. A failure at any step
  // adds one to failures.
  const auto handshake = [&] {
    const int fd = connectLoopback(port);
    ChannelSession* s = fd >= 0 ? qzv_ChannelSession_New(client, nullptr, "127.0.0.1", "/bench",
                                                         fd, nullptr, nullptr, nullptr)
                                : nullptr;
    const bool ok = s && qzv_ChannelSession_HandshakeSocket(s) == 0;
    // The session goes before its socket is closed, since it was created on that descriptor.
    qzv_ChannelSession_Free(s);
    if (fd >= 0) ::close(fd);
    failures += ok ? 0 : 1;
  };
  Rate rate;
  if (client) {
    for (int i = 0; i < kWarmUpHandshakes; ++i) handshake();
    failures = 0;
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    // The deadline is checked between handshakes, so the last one may run past it. The elapsed
    // time is therefore measured again afterwards: a run ending at 3.01 s is divided by 3.01, not
    // 3.
    while (Clock::now() < end) {
      handshake();
      // Failed attempts are counted too, but a single timed failure discards the whole rate below.
      ++rate.count;
    }
    rate.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // Must be set before the join, and is reached even without a client, so the thread ends on both
  // paths. The listener is closed only once nothing polls it.
  stop = true;
  server.join();
  ::close(listener);
  qzv_CSSLClient_Free(client);
  if (!client || failures > 0) {
    std::fprintf(stderr, "our handshakes failed (%ld)\n", failures);
    return std::nullopt;
  }
  return rate;
}

// openssl s_time -new against openssl s_server with the gateway's certificate.
std::optional<Rate> measureOpenssl(const Pki& p, const fs::path& dir, int seconds) {
  const fs::path serverOut = dir / "s_server.out";
  // Port 0 again leaves the choice to the kernel. Groups and suites come from the channel's own
  // constants, which keeps the two sides comparable.
  const pid_t server = start(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-rev", "-groups",
       ch::kTlsGroups, "-ciphersuites", ch::kTlsCipherSuites, "-cert",
       p.file("gateway", "certPem").string(), "-cert_chain",
       p.file("accreditedCa", "certPem").string(), "-key", p.file("gateway", "key").string(),
       "-keyform", "DER", "-pass", "pass:" + p.text("gateway", "password")},
      serverOut);
  if (server < 0) return std::nullopt;
  std::smatch m;
  const std::regex accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
  std::string banner;
  for (auto until = Clock::now() + kServerWait; Clock::now() < until;) {
    banner = readFile(serverOut);
    if (std::regex_search(banner, m, accept)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::optional<Rate> rate;
  // Searched again because the loop also ends on timeout, when there is no match. The match points
  // into banner, so banner must stay unchanged until the port is copied out.
  if (std::regex_search(banner, m, accept)) {
    const std::string port = m[1].str();
    // The clock starts before the spawn, so starting and ending the s_time process count against
    // the reference.
    const auto begin = Clock::now();
    const pid_t timer = start({"openssl", "s_time", "-connect", "127.0.0.1:" + port, "-new",
                               "-tls1_3", "-time", std::to_string(seconds)},
                              dir / "s_time.out");
    if (timer >= 0 && waitExit(timer) == 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
      const std::string out = readFile(dir / "s_time.out");
      std::smatch n;
      // s_time also prints a line based on CPU time; "real seconds" picks the wall-clock one.
      if (std::regex_search(out, n, std::regex("(\\d+) connections in [0-9.]+ real seconds"))) {
        // The count is s_time's own but the time is ours: 3600 connections in 3.2 s measured here
        // give 1125 per second.
        rate = Rate{std::stol(n[1].str()), elapsed};
      }
    }
  }
  ::kill(server, SIGTERM);
  (void)waitExit(server);
  // Empty if the server never announced a port, s_time failed or its output did not match; the
  // server has been stopped and reaped in each case.
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // Zero, negative or non-numeric values become 1, so each side runs for at least a second.
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      // A trailing --seconds without a value ends up here too.
      std::fprintf(stderr, "usage: qz_channel_bench [--seconds N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the X characters in place, so the path must be a writable string.
  std::string tmp = (fs::temp_directory_path() / "qz-channel-bench-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmp;
  // Stays 1 until both rates exist and the reference is above zero; a ratio below the goal still
  // ends in 0.
  int rc = 1;
  if (auto p = makePki(dir)) {
    // The sides run one after the other, so they do not compete for the processor.
    const auto ours = measureOurs(*p, seconds);
    const auto reference = measureOpenssl(*p, dir, seconds);
    std::printf("\nSecure channel: full handshakes per second (loopback, no client certificate,"
                " X25519, TLS_AES_256_GCM_SHA384)\n");
    if (ours) {
      std::printf("  ours: client + serveDirect (TLS 1.3 + setup exchange) %9.1f /s  (%ld in %.2f s)\n",
                  ours->perSecond(), ours->count, ours->seconds);
    }
    if (reference) {
      std::printf("  openssl s_time -new on s_server (TLS 1.3)           %9.1f /s  (%ld in %.2f s)\n",
                  reference->perSecond(), reference->count, reference->seconds);
    }
    if (ours && reference && reference->perSecond() > 0) {
      const double ratio = ours->perSecond() / reference->perSecond();
      std::printf("  ratio ours/openssl: %.2f (goal >= 0.80%s)\n", ratio,
                  ratio >= 0.8 ? ", met" : ", NOT met");
      rc = 0;
    } else {
      std::fprintf(stderr, "a side could not be measured\n");
    }
  } else {
    std::fprintf(stderr, "qz-testpki failed\n");
  }
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing or changing the exit status.
  fs::remove_all(dir, ec);
  return rc;
}
