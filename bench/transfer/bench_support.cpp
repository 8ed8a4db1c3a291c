// Helpers of the transfer benchmarks; see bench_support.h.
#include "bench_support.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Starts child programs and measures their wall time, CPU time and peak memory, and also makes the
// folder, the random files and the byte comparisons the benchmarks need. A child is forked with
// its output directed to files or a pipe, then polled: each poll may collect its exit status
// through wait4, which stores the result and clears the pid. Between polls the pipe is read and
// cut into timestamped lines. Waiting, stopping and polling all go through that one collecting
// step, so a pid above zero means a child not yet collected. A flag set by the signal handler ends
// a wait early.
extern char** environ;

namespace qz::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileChunk = 1 << 20;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr int kPollMs = 20;
constexpr auto kDrainWait = std::chrono::seconds(2);
constexpr std::size_t kLogTailMax = 2048;
constexpr std::size_t kLineMax = 64 * 1024;

volatile std::sig_atomic_t g_interrupted = 0;
void onInterrupt(int) { g_interrupted = 1; }

}  // namespace

void catchInterrupts() {
  ::signal(SIGPIPE, SIG_IGN);
  // The flags stay zero, without SA_RESTART, so a blocking call such as poll returns with EINTR on
  // a signal and the loops soon see the flag.
  struct sigaction sa {};
  sa.sa_handler = &onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

double ownCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double mibPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty() && !keep_) fs::remove_all(path_, ec);
}

bool TempDir::create() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return false;
  std::string pattern = (base / (prefix_ + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return false;
  // The path is stored before the mode is set, so the destructor still removes the folder when
  // chmod fails.
  path_ = pattern;
  return ::chmod(path_.c_str(), 0700) == 0;
}

bool writeRandomFile(const std::string& path, uint64_t bytes, std::string* why) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<unsigned char> chunk(kFileChunk);
  while (out && bytes > 0) {
    // The last chunk may be short: 2.5 MiB are written as 1, 1 and 0.5 MiB. Zero bytes skip the
    // loop and leave an empty file.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(bytes, chunk.size()));
    if (RAND_bytes(chunk.data(), static_cast<int>(n)) != 1) {
      *why = "no random bytes for " + path;
      return false;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  // Closing flushes the buffered rest, so a write that fails only now, for example on a full disk,
  // still shows in the stream state tested below.
  out.close();
  if (!out) *why = "cannot write " + path;
  return static_cast<bool>(out);
}

bool sameContent(const std::string& a, const std::string& b, std::string* why) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) {
    *why = "cannot open " + (fa ? b : a);
    return false;
  }
  std::vector<char> ba(kFileChunk), bb(kFileChunk);
  uint64_t offset = 0;
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const auto na = fa.gcount(), nb = fb.gcount();
    // Only the common part is compared before the lengths, so differing content is reported with
    // its offset first. With lengths of 10 and 4 bytes, 4 bytes are compared and then the second
    // file is reported as having fewer.
    const auto n = static_cast<std::size_t>(std::min(na, nb));
    if (std::memcmp(ba.data(), bb.data(), n) != 0) {
      const auto at = std::mismatch(ba.begin(), ba.begin() + static_cast<long>(n), bb.begin());
      *why = b + " differs from " + a + " at byte " +
             std::to_string(offset + static_cast<uint64_t>(at.first - ba.begin()));
      return false;
    }
    if (na != nb) {
      *why = b + " has " + (na > nb ? "fewer" : "more") + " bytes than " + a;
      return false;
    }
    if (na == 0) return true;
    offset += n;
  }
}

std::string fileTail(const fs::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The stream was opened at its end, so the position is the size. For 5000 bytes and a max of
  // 2048, reading starts at 2952.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  const std::size_t from = size > max ? size - max : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(size - from, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Cuts the string to what was really read, in case the file shrank after its size was taken.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

bool Child::start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                  bool captureLines) {
  out_ = out;
  err_ = err;
  int fds[2] = {-1, -1};
  if (captureLines && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The argument array is built before the fork because allocating memory is not async-signal-safe
  // in the child.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork: if the parent dies before prctl takes effect, the child sees another
  // parent pid and exits instead of living on.
  const pid_t parent = ::getpid();
  started_ = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (captureLines) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = captureLines
                      ? fds[1]
                      : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failure from here on reaches the parent only as exit code 126, or 127 when execve fails;
    // start itself has then returned true.
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // The parent must give up its copy of the write end, or reading the pipe would never report its
  // end.
  if (captureLines) {
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  pid_ = pid;
  end_.reset();
  return true;
}

// Makes at most one read, so lines completed by the same read share one arrival time. Without a
// pipe it sleeps instead, which keeps the loop in wait from spinning.
void Child::readLines(int waitMs) {
  if (pipe_ < 0) {
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return;
  }
  pollfd p{pipe_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(pipe_, buf, sizeof buf);
  const auto now = Clock::now();
  if (n <= 0) {
    if (n == 0 || errno != EINTR) {
      ::close(pipe_);
      pipe_ = -1;
    }
    return;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  std::size_t lf;
  // Moves complete lines out and keeps the rest for the next read: "ab\ncd" yields "ab" and leaves
  // "cd". Text never ended by a line feed does not reach lines_.
  while ((lf = partial_.find('\n')) != std::string::npos) {
    lines_.push_back({partial_.substr(0, lf), now});
    partial_.erase(0, lf + 1);
  }
  if (partial_.size() > kLineMax) partial_.clear();
}

// With WNOHANG a child still running gives false at once; with 0 the call blocks. The wall time
// ends at collection, so it can include the last polling interval.
bool Child::reap(int options) {
  if (pid_ <= 0) return true;
  int status = 0;
  rusage usage{};
  const pid_t r = ::wait4(pid_, &status, options, &usage);
  if (r != pid_) return false;
  ChildEnd end;
  end.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  end.maxRssKib = usage.ru_maxrss;
  end.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  end_ = end;
  // Once collected, the pid may be reused by the kernel, so it is forgotten and never signalled
  // again.
  pid_ = -1;
  return true;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  return !reap(WNOHANG);
}

std::optional<ChildEnd> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    // The child is left running here; the caller or the destructor has to stop it.
    if (Clock::now() >= deadline || interrupted()) return std::nullopt;
    readLines(kPollMs);
  }
  // What the child wrote last; a process it started may hold the pipe open, so not for long.
  const auto drained = Clock::now() + kDrainWait;
  while (pipe_ >= 0 && Clock::now() < drained) readLines(kPollMs);
  return end_;
}

void Child::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopWait;
    // running() collects the child as soon as it ends, so a pid still set after this loop means
    // the grace period ran out.
    while (running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is acceptable; it is repeated only when a
      // signal interrupts it.
      while (!reap(0) && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  if (pipe_ >= 0) {
    ::close(pipe_);
    pipe_ = -1;
  }
}

double Child::cpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(in, text);
  // Fields after the command name (which may hold blanks) : state is field 3, utime 14, stime 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first field read is number 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Converts clock ticks to seconds: 250 user and 50 system ticks at 100 per second give 3.0.
  return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : 0;
}

std::string Child::errorTail() const { return fileTail(err_, kLogTailMax); }

}  // namespace qz::bench
