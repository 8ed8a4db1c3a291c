// qz_bench_transfer: encrypted upload and download of one file through the script host, the file
// control, Sesmond.exe and qz-gateway, against the floor of the line format and, as information,
// against curl and nginx over TLS 1.3; all on this machine in one run.
//
//   qz_bench_transfer [--mib N] [--small-mib N] [--keep]    (defaults 256 and 16)
//
// --keep leaves the temporary folder (emulated machine, logs of every program) and names it.
//
// (1) The real path: a fresh emulated machine under a temporary folder (QZ_ROOT, QZ_RUNTIME_DIR,
//     QZ_UI=strict with a rules file that accepts the progress dialog), the package staged and
//     registered (scripts/stage), the test PKI installed, qz-gateway without a client-certificate
//     policy (its body limit and upload quota raised for the file), Sesmond.exe from the
//     installation folder. qzhost plays a page: FileUploadEx with option 0x40 (no dialog), or
//     FileDownloadEx with 0x45 (no dialog, mode 4, the full target path). Each transfer is one
//     qzhost process whose script first uploads a 1 KiB file (the session is opened then); the
//     time is that of the measured call alone, between the host's output lines of the two calls.
//     Bytes are compared afterwards; qzhost's peak resident memory (wait4) is kept per process.
//     A 1 KiB probe upload comes first: when the file control cannot upload yet, this part is
//     skipped with the reason and the rest still runs.
// (2) The floor (wire_loop.h): the same lines with raw OpenSSL, loopback TCP, the receiver
//     decrypts and writes a file; under the algorithm pair of the gateway's session (from
//     GET /_test/sessions), else AES-256 with 20-byte tags. Run once per direction.
// (3) curl -k --tlsv1.3 PUT and GET of the file against nginx (dav_methods PUT, TLS 1.3 only, a
//     self-signed P-256 certificate), started by this program as the current user on loopback.
//     Skipped with a message when nginx or curl is missing (scripts/setup nginx curl).
// Prints the throughputs, the ratios qzhost/floor (goal at least 0.7) and qzhost/curl, and the
// peak memory of qzhost for both file sizes. Each figure also shows the CPU time of the programs
// that did the work (qzhost's whole process and the gateway's share during it; both threads of
// the floor; curl and nginx's share), which tells more than wall time on a busy machine.
// Downloads of more than 256 MiB are skipped: qz-gateway serves at most that (256 MiB exactly
// passes). Everything runs in a network namespace of its own
// when the system allows it (the file control always speaks to port 3303). Informational:
// exit status 0 unless nothing could be measured (1) or a usage error (2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "wire_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::bench::Child;
using qz::bench::ChildEnd;

constexpr unsigned kDefaultMib = 256;
constexpr unsigned kDefaultSmallMib = 16;
constexpr unsigned kMaxMib = 2048;
constexpr uint64_t kMib = uint64_t{1} << 20;
constexpr uint64_t kWarmBytes = 1024;
// The gateway serves downloads of at most this many bytes (a limit of the program, no option).
constexpr uint64_t kGatewayDownloadLimit = uint64_t{256} << 20;
// Upper bound of one encrypted line with its line feed per 3000-byte block (4042 characters
// with 20-byte tags), for the gateway's body limit.
constexpr uint64_t kLineBytesBound = 4100;
constexpr uint64_t kBodySlack = kMib;
constexpr uint16_t kManagerPort = 3303;
constexpr int kFileControlNoDialog = 0x40;
constexpr int kDownloadNoDialogFullPath = 0x45;
// Memory counts as independent of the file size when the large file's peak is within this of
// the small file's.
constexpr long kRssToleranceKib = 8 * 1024;

constexpr auto kSetupWait = 180s;
constexpr auto kStartWait = 30s;
constexpr auto kTransferWait = 600s;
constexpr auto kProbeTimeout = 1s;
constexpr auto kPollInterval = 20ms;
constexpr std::size_t kReadyLineMax = 256;
constexpr std::size_t kHttpReplyMax = 64 * 1024;

const char* const kClearedVariables[] = {
    "QZ_ROOT", "QZ_RUNTIME_DIR", "QZ_UI", "QZ_UI_LOG", "QZ_DRIVES", "QZ_WINVER", "QZ_ACP",
    "QZ_LANGID", "QZ_CODEPAGES", "QZ_IE_PROTECTED_MODE", "QZ_BUILTIN_MISSING", "QZ_TIME_SCALE",
    "QZ_ELEVATION", "QZ_DEBUG_OUTPUT", "QZ_BUILD_DIR", "ProgramFiles", "SystemRoot",
    "USERPROFILE", "TEMP", "TMP", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
    "ftp_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "FTP_PROXY"};

// The progress dialog runs hidden under option 0x40; every other dialog is a failure.
constexpr const char* kUiRules = R"({"on":"dialog","template":203,"do":[]})"
                                 "\n";

// ---- small helpers ----------------------------------------------------------------------------

bool enterOwnNetwork(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = std::string("loopback up: ") + std::strerror(errno);
  ::close(s);
  return ok;
}

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(kProbeTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool listening(uint16_t port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Waits until something accepts on the port while the child runs.
bool waitListening(Child& child, uint16_t port, std::string* why, const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline && !qz::bench::interrupted()) {
    if (listening(port)) return true;
    if (!child.running()) {
      *why = std::string(name) + " ended: " + child.errorTail();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  *why = std::string(name) + " did not listen on port " + std::to_string(port);
  return false;
}

// The body of a plain HTTP/1.1 GET to the loopback port (nothing on a failure).
std::optional<std::string> httpGet(uint16_t port, const std::string& target) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while (reply.size() < kHttpReplyMax && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head = reply.find("\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos)
    return std::nullopt;
  return reply.substr(head + 4);
}

// A program found in PATH, /usr/sbin or /sbin (empty when absent).
std::string findProgram(const std::string& name) {
  std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs a program to its end; true when it exited 0 (else why holds its error output).
bool runToEnd(const std::vector<std::string>& argv, const fs::path& logBase, std::string* why,
              std::optional<ChildEnd>* end = nullptr) {
  Child child;
  if (!child.start(argv, logBase.string() + ".out", logBase.string() + ".err")) {
    *why = argv[0] + " could not be started";
    return false;
  }
  const auto e = child.wait(kTransferWait);
  if (end) *end = e;
  if (e && e->exited && e->code == 0) return true;
  *why = argv[0] + (e ? " failed (exit " + std::to_string(e->code) + "): "
                      : std::string(" did not finish: ")) +
         child.errorTail() + qz::bench::fileTail(logBase.string() + ".out", 512);
  return false;
}

std::string mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f MiB", static_cast<double>(bytes) / kMib);
  return buf;
}

// ---- the figures --------------------------------------------------------------------------------

struct Figure {
  std::optional<double> mibPerSecond;
  double seconds = 0;
  std::string cpu;   // CPU time of the programs that did the work, e.g. "qzhost 1.20 s + ..."
  std::string note;  // why there is no figure
};

std::string cpuText(const char* who, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %.2f s", who, seconds);
  return buf;
}

struct Memory {
  std::optional<long> uploadKib, downloadKib;
};

struct Figures {
  Figure qzUpload, qzDownload, wireUpload, wireDownload, curlUpload, curlDownload;
  Memory small, big;
  std::string algorithms;
};

// ---- (2) the floor ------------------------------------------------------------------------------

void measureWire(const std::string& file, const fs::path& dir, uint8_t block, uint8_t hash,
                 Figures& f) {
  const std::string out = (dir / "wire.out").string();
  for (Figure* figure : {&f.wireUpload, &f.wireDownload}) {
    std::string why;
    const auto keys = qz::bench::randomKeys(block, hash);
    if (!keys) {
      figure->note = "no random keys";
      continue;
    }
    const double cpu = qz::bench::ownCpuSeconds();
    const auto r = qz::bench::runWireLoop(file, out, *keys, &why);
    figure->cpu = cpuText("both sides", qz::bench::ownCpuSeconds() - cpu);
    if (!r || !qz::bench::sameContent(file, out, &why)) {
      figure->note = why;
      continue;
    }
    figure->mibPerSecond = qz::bench::mibPerSecond(r->bytes, r->seconds);
    figure->seconds = r->seconds;
  }
  std::error_code ec;
  fs::remove(out, ec);
}

// ---- (3) curl against nginx ---------------------------------------------------------------------

// A self-signed P-256 certificate for 127.0.0.1 and its key, as PEM files.
bool writeSelfSigned(const fs::path& cert, const fs::path& key, std::string* why) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  bool ok = pkey && x && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400) &&
            X509_set_pubkey(x.get(), pkey.get()) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(x.get()) : nullptr;
  ok = ok && name &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_sign(x.get(), pkey.get(), EVP_sha256()) > 0;
  if (ok) {
    BIO* c = BIO_new_file(cert.c_str(), "w");
    BIO* k = BIO_new_file(key.c_str(), "w");
    ok = c && k && PEM_write_bio_X509(c, x.get()) == 1 &&
         PEM_write_bio_PrivateKey(k, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(c);
    BIO_free(k);
  }
  if (!ok) *why = "the self-signed certificate could not be made";
  return ok;
}

void measureCurl(const std::string& file, const fs::path& dir, Figures& f) {
  const std::string nginx = findProgram("nginx"), curl = findProgram("curl");
  if (nginx.empty() || curl.empty()) {
    f.curlUpload.note = f.curlDownload.note =
        std::string("skipped: ") + (nginx.empty() ? "nginx" : "curl") +
        " is not installed (scripts/setup nginx curl)";
    return;
  }
  const fs::path base = dir / "nginx";
  std::error_code ec;
  for (const char* sub : {"www/up", "www/down", "body", "tmp"})
    fs::create_directories(base / sub, ec);
  std::string why;
  const uint16_t port = freePort();
  if (ec || port == 0 || !writeSelfSigned(base / "cert.pem", base / "key.pem", &why)) {
    f.curlUpload.note = f.curlDownload.note =
        "skipped: " + (why.empty() ? std::string("no folder or port") : why);
    return;
  }
  // One process (no master), so it stays the current user; TLS 1.3 only; PUT stores files.
  const std::string b = base.string();
  std::ofstream(base / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << b << "/nginx.pid;\n"
      << "error_log " << b << "/error.log warn;\nevents { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << b << "/body;\n  proxy_temp_path " << b << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << b << "/tmp/fastcgi;\n  uwsgi_temp_path " << b
      << "/tmp/uwsgi;\n  scgi_temp_path " << b << "/tmp/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << b << "/cert.pem;\n    ssl_certificate_key " << b
      << "/key.pem;\n    ssl_protocols TLSv1.3;\n    root " << b << "/www;\n"
      << "    client_max_body_size 0;\n"
      << "    location /up/ { dav_methods PUT; }\n    location /down/ { }\n  }\n}\n";
  const fs::path served = base / "www/down/file.bin";
  fs::create_hard_link(file, served, ec);
  if (ec) fs::copy_file(file, served, ec);
  Child server;
  if (ec || !server.start({nginx, "-p", b, "-c", b + "/nginx.conf", "-e", b + "/error.log"},
                          base / "nginx.out", base / "nginx.err") ||
      !waitListening(server, port, &why, "nginx")) {
    f.curlUpload.note = f.curlDownload.note =
        "skipped: " + (why.empty() ? std::string("nginx could not be started") : why) +
        qz::bench::fileTail(base / "error.log", 512);
    return;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  struct Step {
    Figure* figure;
    std::vector<std::string> argv;
    std::string result, expected;
  } steps[] = {
      {&f.curlUpload,
       {curl, "-sS", "-k", "--tlsv1.3", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
        "-T", file, url + "/up/file.bin"},
       (base / "www/up/file.bin").string(), file},
      {&f.curlDownload,
       {curl, "-sS", "-k", "--tlsv1.3", "--http1.1", "-o", (base / "got.bin").string(), "-w",
        "%{http_code}", url + "/down/file.bin"},
       (base / "got.bin").string(), file},
  };
  for (int i = 0; i < 2; ++i) {
    Step& s = steps[i];
    std::optional<ChildEnd> end;
    const fs::path log = base / (i == 0 ? "curl-up" : "curl-down");
    const double serverCpu = server.cpuSeconds();
    const bool ran = runToEnd(s.argv, log, &why, &end);
    if (end)
      s.figure->cpu = cpuText("curl", end->cpuSeconds) + " + " +
                      cpuText("nginx", server.cpuSeconds() - serverCpu);
    if (!ran) {
      s.figure->note = why;
      continue;
    }
    const std::string status = qz::bench::fileTail(log.string() + ".out", 16);
    if (status != "201" && status != "204" && status != "200") {
      s.figure->note = "curl got HTTP " + status;
      continue;
    }
    if (!qz::bench::sameContent(s.expected, s.result, &why)) {
      s.figure->note = why;
      continue;
    }
    s.figure->seconds = end->seconds;
    s.figure->mibPerSecond =
        qz::bench::mibPerSecond(static_cast<uint64_t>(fs::file_size(file)), end->seconds);
  }
  fs::remove(base / "got.bin", ec);
  fs::remove(base / "www/up/file.bin", ec);
}

// ---- (1) the real path --------------------------------------------------------------------------

struct HostCall {
  int code = -99999;
  std::string result;
  double seconds = 0;  // the measured call alone
  long maxRssKib = 0;
  std::string cpu;     // qzhost's whole process, the gateway's during it
  std::string failure;  // the host did not run or print as expected
};

class RealPath {
 public:
  explicit RealPath(const fs::path& dir) : dir_(dir), root_(dir / "root") {}

  // Sandbox, PKI, gateway and Sesmond.exe; false and why when something did not start.
  bool setUp(uint64_t largestUpload, std::string* why) {
    for (const char* name : kClearedVariables) ::unsetenv(name);
    std::error_code ec;
    for (const char* sub : {"root/drive_c/Data/dl", "run", "up", "down"})
      fs::create_directories(dir_ / sub, ec);
    std::ofstream(dir_ / "rules.jsonl") << kUiRules;
    if (ec || ::chmod((dir_ / "run").c_str(), 0700) != 0) {
      *why = "cannot prepare the emulated machine";
      return false;
    }
    ::setenv("QZ_ROOT", root_.c_str(), 1);
    ::setenv("QZ_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("QZ_UI", ("strict:" + (dir_ / "rules.jsonl").string()).c_str(), 1);
    ::setenv("QZ_UI_LOG", (dir_ / "ui.log").c_str(), 1);
    ::setenv("QZ_BUILD_DIR", QZ_BENCH_BUILD_DIR, 1);
    if (listening(kManagerPort)) {
      *why = "port " + std::to_string(kManagerPort) +
             " is taken in this network namespace (a session manager of someone else?)";
      return false;
    }
    if (!runToEnd({"/bin/bash", QZ_BENCH_STAGE, root_.string()}, dir_ / "stage", why) ||
        !runToEnd({QZ_BENCH_TESTPKI, "--out", (dir_ / "pki").string(), "--install",
                   "--iterations", "1000"},
                  dir_ / "testpki", why))
      return false;

    const uint64_t body = (largestUpload / qz::bench::kWireBlockBytes + 2) * kLineBytesBound +
                          kBodySlack;
    if (!gateway_.start({QZ_BENCH_GATEWAY, "--pki", (dir_ / "pki").string(), "--direct-port",
                         "0", "--http-ports", "0", "--upload-root", (dir_ / "up").string(),
                         "--download-root", (dir_ / "down").string(), "--max-body",
                         std::to_string(body), "--upload-quota", std::to_string(largestUpload)},
                        dir_ / "gateway.out", dir_ / "gateway.err")) {
      *why = "qz-gateway could not be started";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (http_ == 0) {
      const std::string out = qz::bench::fileTail(dir_ / "gateway.out", kReadyLineMax);
      unsigned direct = 0, http = 0;
      if (out.find('\n') != std::string::npos &&
          std::sscanf(out.c_str(), "READY direct=%u http=%u", &direct, &http) == 2) {
        direct_ = static_cast<uint16_t>(direct);
        http_ = static_cast<uint16_t>(http);
        break;
      }
      if (!gateway_.running() || std::chrono::steady_clock::now() > deadline ||
          qz::bench::interrupted()) {
        *why = "qz-gateway did not become ready: " + gateway_.errorTail();
        return false;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    const fs::path sesmond =
        root_ / "drive_c/Program Files/Varentis/Qorvane/ActiveX/Sesmond.exe";
    if (!sesmond_.start({sesmond.string()}, dir_ / "sesmond.out", dir_ / "sesmond.err")) {
      *why = "Sesmond.exe could not be started";
      return false;
    }
    return waitListening(sesmond_, kManagerPort, why, "Sesmond.exe");
  }

  // Host path of a page file C:\Data\<name>.
  fs::path pageFile(const std::string& name) const { return root_ / "drive_c/Data" / name; }
  fs::path uploaded(const std::string& name) const { return dir_ / "up" / name; }
  fs::path downloadRoot() const { return dir_ / "down"; }
  fs::path downloaded(const std::string& name) const { return root_ / "drive_c/Data/dl" / name; }

  // One qzhost process: the warm-up upload, then the measured call.
  HostCall upload(const std::string& name) {
    return runHost(uploadLine("warm.bin") + uploadLine(name));
  }
  HostCall download(const std::string& name) {
    const std::string line = "call FileDownloadEx " + word(xaddr()) + " /download '' 127.0.0.1 " +
                             std::to_string(http_) + " " + word(name) + " " +
                             word("C:\\Data\\dl\\" + name) + " '' '' " +
                             std::to_string(kDownloadNoDialogFullPath) + "\n";
    return runHost(uploadLine("warm.bin") + line);
  }

  // The block and hash numbers of the gateway's first session (nothing when unknown).
  std::optional<std::pair<int, int>> sessionAlgorithms() const {
    const auto body = httpGet(http_, "/_test/sessions");
    if (!body) return std::nullopt;
    std::istringstream in(*body);
    std::string sid, path;
    int suite = 0, block = 0, hash = 0;
    if (!(in >> sid >> path >> suite >> block >> hash)) return std::nullopt;
    return std::make_pair(block, hash);
  }

 private:
  std::string xaddr() const {
    return "127.0.0.1:" + std::to_string(direct_) + ":" + std::to_string(http_);
  }
  static std::string word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string uploadLine(const std::string& name) const {
    return "call FileUploadEx " + word(xaddr()) + " /upload '' 127.0.0.1 " +
           std::to_string(http_) + " " + word("C:\\Data\\" + name) + " '' " +
           std::to_string(kFileControlNoDialog) + "\n";
  }

  HostCall runHost(const std::string& calls) {
    HostCall call;
    const std::string tag = "qzhost-" + std::to_string(++runs_);
    const fs::path script = dir_ / (tag + ".txt");
    std::ofstream(script) << "create FileUpload.FileAccess\n" << calls << "destroy\n";
    const double gatewayCpu = gateway_.cpuSeconds();
    Child host;
    if (!host.start({QZ_BENCH_QZHOST, script.string()}, dir_ / (tag + ".out"),
                    dir_ / (tag + ".err"), true)) {
      call.failure = "qzhost could not be started";
      return call;
    }
    const auto end = host.wait(kTransferWait);
    if (!end) {
      call.failure = "qzhost did not finish";
      return call;
    }
    call.maxRssKib = end->maxRssKib;
    call.cpu = cpuText("qzhost", end->cpuSeconds) + " + " +
               cpuText("qz-gateway", gateway_.cpuSeconds() - gatewayCpu);
    const auto& lines = host.lines();
    {
      std::ofstream log(dir_ / (tag + ".out"));
      for (const auto& line : lines) log << line.text << "\n";
    }
    // Lines: create, warm-up, measured call, destroy.
    if (lines.size() < 3) {
      call.failure = "qzhost printed " + std::to_string(lines.size()) + " lines (exit " +
                     std::to_string(end->code) + "): " + host.errorTail();
      return call;
    }
    const auto json = nlohmann::json::parse(lines[2].text, nullptr, false);
    if (!json.is_object()) {
      call.failure = "qzhost printed: " + lines[2].text;
      return call;
    }
    call.code = json.value("LastErrCode", -99999);
    const auto& result = json.value("result", nlohmann::json());
    call.result = result.is_string() ? result.get<std::string>() : result.dump();
    call.seconds = std::chrono::duration<double>(lines[2].at - lines[1].at).count();
    if (json.contains("error")) call.failure = "qzhost: " + json["error"].dump();
    return call;
  }

  fs::path dir_, root_;
  Child gateway_, sesmond_;
  uint16_t direct_ = 0, http_ = 0;
  int runs_ = 0;
};

// The measured upload of one file; a figure or the reason there is none.
void measureUpload(RealPath& real, const std::string& name, uint64_t bytes, Figure* figure,
                   std::optional<long>& rss) {
  const HostCall call = real.upload(name);
  std::string why;
  if (!call.failure.empty()) why = call.failure;
  else if (call.code != 0)
    why = "FileUploadEx: LastErrCode " + std::to_string(call.code) + " after " +
          std::to_string(call.seconds) + " s";
  else if (!qz::bench::sameContent(real.pageFile(name), real.uploaded(name), &why)) {
  } else {
    rss = call.maxRssKib;
    if (figure) {
      figure->cpu = call.cpu;
      figure->seconds = call.seconds;
      figure->mibPerSecond = qz::bench::mibPerSecond(bytes, call.seconds);
    }
    return;
  }
  if (figure) figure->note = why;
  else std::fprintf(stderr, "qz_bench_transfer: %s upload: %s\n", name.c_str(), why.c_str());
}

void measureDownload(RealPath& real, const std::string& name, uint64_t bytes, Figure* figure,
                     std::optional<long>& rss) {
  std::string why;
  if (bytes > kGatewayDownloadLimit) {
    why = "skipped: qz-gateway serves at most 256 MiB";
  } else {
    std::error_code ec;
    fs::create_hard_link(real.pageFile(name), real.downloadRoot() / name, ec);
    const HostCall call = real.download(name);
    if (ec) why = "cannot link the file into the download root: " + ec.message();
    else if (!call.failure.empty()) why = call.failure;
    else if (call.code != 0)
      why = "FileDownloadEx: LastErrCode " + std::to_string(call.code) + " after " +
            std::to_string(call.seconds) + " s";
    else if (!qz::bench::sameContent(real.pageFile(name), real.downloaded(name), &why)) {
    } else {
      rss = call.maxRssKib;
      if (figure) {
        figure->cpu = call.cpu;
        figure->seconds = call.seconds;
        figure->mibPerSecond = qz::bench::mibPerSecond(bytes, call.seconds);
      }
      fs::remove(real.downloaded(name), ec);
      return;
    }
  }
  if (figure) figure->note = why;
  else std::fprintf(stderr, "qz_bench_transfer: %s download: %s\n", name.c_str(), why.c_str());
}

// ---- report -------------------------------------------------------------------------------------

void printFigure(const char* label, const Figure& f) {
  if (f.mibPerSecond)
    std::printf("  %-44s %9.1f MiB/s  (%.3f s; CPU: %s)\n", label, *f.mibPerSecond, f.seconds,
                f.cpu.c_str());
  else
    std::printf("  %-44s         -        (%s)\n", label, f.note.c_str());
}

void printRatio(const char* label, const Figure& a, const Figure& b, const char* goal) {
  if (!a.mibPerSecond || !b.mibPerSecond || *b.mibPerSecond <= 0) {
    std::printf("  %-44s         -\n", label);
    return;
  }
  const double r = *a.mibPerSecond / *b.mibPerSecond;
  if (goal)
    std::printf("  %-44s %9.2f        (goal: at least %s, %s)\n", label, r, goal,
                r >= std::atof(goal) ? "met" : "NOT met");
  else
    std::printf("  %-44s %9.2f        (information)\n", label, r);
}

std::string kib(const std::optional<long>& v) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(*v) / 1024);
  return buf;
}

void report(const Figures& f, uint64_t big, uint64_t small) {
  std::printf("\nEncrypted file transfer of a %s file, loopback, this machine (%s)\n",
              mib(big).c_str(), f.algorithms.c_str());
  printFigure("qzhost upload (FileUploadEx, qz-gateway)", f.qzUpload);
  printFigure("qzhost download (FileDownloadEx, qz-gateway)", f.qzDownload);
  printFigure("floor, upload direction (OpenSSL lines)", f.wireUpload);
  printFigure("floor, download direction (OpenSSL lines)", f.wireDownload);
  printFigure("curl upload (PUT, TLS 1.3, nginx)", f.curlUpload);
  printFigure("curl download (GET, TLS 1.3, nginx)", f.curlDownload);
  printRatio("ratio qzhost/floor, upload", f.qzUpload, f.wireUpload, "0.7");
  printRatio("ratio qzhost/floor, download", f.qzDownload, f.wireDownload, "0.7");
  printRatio("ratio qzhost/curl, upload", f.qzUpload, f.curlUpload, nullptr);
  printRatio("ratio qzhost/curl, download", f.qzDownload, f.curlDownload, nullptr);
  std::printf("  qzhost peak resident memory      %s file: upload %s, download %s\n",
              mib(small).c_str(), kib(f.small.uploadKib).c_str(), kib(f.small.downloadKib).c_str());
  std::printf("                                   %s file: upload %s, download %s\n",
              mib(big).c_str(), kib(f.big.uploadKib).c_str(), kib(f.big.downloadKib).c_str());
  auto verdict = [](const std::optional<long>& s, const std::optional<long>& b) -> std::string {
    if (!s || !b) return "-";
    return *b - *s <= kRssToleranceKib ? "independent of the file size"
                                       : "GROWS with the file size";
  };
  std::printf("  memory (goal: independent of the file size):\n"
              "                                   upload %s, download %s\n",
              verdict(f.small.uploadKib, f.big.uploadKib).c_str(),
              verdict(f.small.downloadKib, f.big.downloadKib).c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: qz_bench_transfer [--mib N] [--small-mib N] [--keep]   (N: 1..%u)\n",
               kMaxMib);
  return 2;
}

int run(unsigned bigMib, unsigned smallMib, bool keep) {
  std::string why;
  const bool ownNetwork = enterOwnNetwork(&why);
  if (!ownNetwork)
    std::fprintf(stderr, "qz_bench_transfer: no network namespace of its own (%s); using the "
                         "system's loopback\n", why.c_str());
  qz::bench::TempDir dir("qz-bench-transfer");
  if (!dir.create()) {
    std::fprintf(stderr, "qz_bench_transfer: cannot make a temporary folder\n");
    return 1;
  }
  if (keep) {
    dir.keep();
    std::fprintf(stderr, "qz_bench_transfer: keeping %s\n", dir.path().c_str());
  }
  RealPath real(dir.path());
  // The small file is the memory reference; never larger than the measured one.
  const uint64_t big = uint64_t{bigMib} * kMib,
                 small = uint64_t{std::min(smallMib, bigMib)} * kMib;
  Figures f;

  // The real path is set up first: its session tells the algorithms of the floor.
  const bool realReady = real.setUp(std::max(big, small), &why);
  const std::string realNote = realReady ? std::string() : "skipped: " + why;
  std::error_code ec;
  fs::create_directories(real.pageFile("").parent_path(), ec);
  if (!qz::bench::writeRandomFile(real.pageFile("big.bin"), big, &why) ||
      !qz::bench::writeRandomFile(real.pageFile("small.bin"), small, &why) ||
      !qz::bench::writeRandomFile(real.pageFile("warm.bin"), kWarmBytes, &why)) {
    std::fprintf(stderr, "qz_bench_transfer: %s\n", why.c_str());
    return 1;
  }
  std::string probeNote = realNote;
  if (realReady) {
    const HostCall probe = real.upload("warm.bin");
    if (!probe.failure.empty())
      probeNote = "skipped: the probe upload failed: " + probe.failure;
    else if (probe.code != 0)
      probeNote = "skipped: the file control's upload does not work yet (probe LastErrCode " +
                  std::to_string(probe.code) + ")";
  }
  int block = 8, hash = 3;
  if (probeNote.empty())
    if (const auto algorithms = real.sessionAlgorithms()) std::tie(block, hash) = *algorithms;
  const char* name = qz::bench::blockName(static_cast<uint8_t>(block));
  f.algorithms = std::string(name ? name : "?") + ", " + (hash == 1 ? "16" : "20") +
                 "-byte tags, " + (ownNetwork ? "own network namespace" : "system loopback");

  if (probeNote.empty()) {
    measureUpload(real, "small.bin", small, nullptr, f.small.uploadKib);
    measureDownload(real, "small.bin", small, nullptr, f.small.downloadKib);
    measureUpload(real, "big.bin", big, &f.qzUpload, f.big.uploadKib);
    measureDownload(real, "big.bin", big, &f.qzDownload, f.big.downloadKib);
  } else {
    f.qzUpload.note = f.qzDownload.note = probeNote;
  }
  if (qz::bench::interrupted()) return 1;
  measureWire(real.pageFile("big.bin").string(), dir.path(), static_cast<uint8_t>(block),
              static_cast<uint8_t>(hash), f);
  if (qz::bench::interrupted()) return 1;
  measureCurl(real.pageFile("big.bin").string(), dir.path(), f);
  if (qz::bench::interrupted()) return 1;
  report(f, big, small);
  return f.wireUpload.mibPerSecond || f.qzUpload.mibPerSecond ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned bigMib = kDefaultMib, smallMib = kDefaultSmallMib;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const unsigned value = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    if (arg == "--mib") bigMib = value;
    else if (arg == "--small-mib") smallMib = value;
    else return usage();
  }
  if (bigMib == 0 || bigMib > kMaxMib || smallMib == 0 || smallMib > kMaxMib) return usage();
  qz::bench::catchInterrupts();
  return run(bigMib, smallMib, keep);
}
