// Copies of qz_fakewin and the relays of their output; see copies.h.
#include "copies.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "output.h"

// Spawns child programs with their standard output on a pipe and follows each with a thread until
// it is reaped. start() launches the program and then its relay; relay() cuts the output into
// lines, posts the notices, collects the exit status and marks the copy done; end() signals, waits
// and joins. Copy::mutex ties signalling to reaping, and doneMutex_ covers the done flags. No lock
// guards the list of copies itself, so start(), name() and end() must not run at the same time.
extern char** environ;

namespace qz::fakewin {
namespace {

constexpr std::size_t kRelayReadBytes = 4096;  // one read from a copy's output

// A file descriptor, closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // On self-assignment reset() would close the descriptor before it could be taken over.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawnattr_t with an empty signal mask: this program blocks SIGTERM in its threads, and a
// copy must start as any program does.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    sigset_t none;
    sigemptyset(&none);
    // The mask takes effect only with the SETSIGMASK flag; without it the copy would inherit the
    // blocked SIGTERM.
    ok_ = ok_ && ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// posix_spawn_file_actions_t, destroyed with its owner.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

struct SpawnedCopies::Copy {
  std::string name;
  pid_t pid = -1;
  UniqueFd output;  // read end of the copy's standard output
  std::thread relay;
  std::mutex mutex;    // guards `reaped`: a pid is signalled only while it is still ours
  bool reaped = false;
  bool done = false;   // the relay has finished (guarded by doneMutex_)

  void signal(int number) {
    // The lock is held across the check and the kill, so the relay cannot reap the copy in between
    // and free its pid for another process.
    std::lock_guard lock(mutex);
    if (!reaped) ::kill(pid, number);
  }
};

SpawnedCopies::SpawnedCopies(DWORD noticeThread) : noticeThread_(noticeThread) {}

SpawnedCopies::~SpawnedCopies() { end(); }

const std::string& SpawnedCopies::name(std::size_t index) const { return copies_.at(index)->name; }

std::optional<std::size_t> SpawnedCopies::start(const std::string& name, const std::string& program,
                                                const std::vector<std::string>& argv,
                                                std::string& error) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end there
  // would hold off the end of file the relay waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnActions actions;
  SpawnAttributes attributes;
  // The actions run in the order added: the pipe must become descriptor 1 before everything from 3
  // up is closed.
  if (!actions.ok() || !attributes.ok() || ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    error = "cannot prepare the start of a copy";
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), args.data(),
                                environ);
  // This process must drop its own write end, or the relay would never read end of file.
  writeEnd.reset();
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    error = "cannot start " + program + ": " + std::strerror(rc);
    return std::nullopt;
  }

  auto copy = std::make_unique<Copy>();
  copy->name = name;
  copy->pid = pid;
  copy->output = std::move(readEnd);
  const std::size_t index = copies_.size();
  // The reference stays good when the vector grows, because the Copy lives on the heap and only
  // its pointer moves. The thread starts last, once the fields it reads are filled in.
  Copy& ref = *copy;
  copies_.push_back(std::move(copy));
  ref.relay = std::thread([this, &ref, index] { relay(ref, index); });
  return index;
}

void SpawnedCopies::relay(Copy& copy, std::size_t index) {
  const auto post = [&](UINT message, LPARAM lParam) {
    (void)plat::postThreadMessage(noticeThread_, message, index, lParam);
  };
  bool ready = false;
  bool timedOut = false;
  std::string pending;
  const auto passOn = [&](std::string_view line) {
    emitLine(copy.name + " " + std::string(line));
    // Only a whole line equal to READY counts, and only the first one is posted; the line itself
    // is still passed on.
    if (!ready && line == "READY") {
      ready = true;
      post(kCopyReady, 0);
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + kCopyReadyTimeout;
  std::array<char, kRelayReadBytes> buffer{};
  for (;;) {
    int waitMs = -1;
    if (!ready && !timedOut) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The loop goes on after the kill, so output left in the pipe is still relayed. The flag
        // keeps the notice from being posted twice and lets poll wait without a limit.
        timedOut = true;
        post(kCopyTimedOut, 0);
        copy.signal(SIGKILL);
      } else {
        waitMs = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
      }
    }
    pollfd p{copy.output.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, waitMs);
    if (r < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (r <= 0) continue;
    const ssize_t n = ::read(copy.output.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t eol;
    // A line may arrive in parts: "REA" stays in pending until "DY" and the line feed follow.
    while ((eol = pending.find('\n')) != std::string::npos) {
      passOn(std::string_view(pending).substr(0, eol));
      pending.erase(0, eol + 1);
    }
    // Complete lines are gone by now, so only an unfinished one is cut: of 5000 bytes, 4096 are
    // passed on and 904 stay.
    while (pending.size() > kMaxRelayLineBytes) {
      passOn(std::string_view(pending).substr(0, kMaxRelayLineBytes));
      pending.erase(0, kMaxRelayLineBytes);
    }
  }
  if (!pending.empty()) passOn(pending);

  // Wait for the end without taking it, so that the pid stays ours until `reaped` is set.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(copy.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(copy.mutex);
    // The copy has already ended, so this returns at once and the lock is held only briefly.
    while (::waitpid(copy.pid, &status, 0) < 0 && errno == EINTR) {
    }
    copy.reaped = true;
  }
  // Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  post(kCopyEnded, code);
  {
    std::lock_guard lock(doneMutex_);
    copy.done = true;
  }
  doneChanged_.notify_all();
}

void SpawnedCopies::end() {
  // All copies are signalled before the wait, so they share one grace period. A second call does
  // no harm: reaped copies get no signal and joined threads are skipped.
  for (auto& c : copies_) c->signal(SIGTERM);
  {
    std::unique_lock lock(doneMutex_);
    doneChanged_.wait_for(lock, kCopyEndGrace, [&] {
      return std::all_of(copies_.begin(), copies_.end(), [](const auto& c) { return c->done; });
    });
  }
  for (auto& c : copies_) c->signal(SIGKILL);
  for (auto& c : copies_)
    if (c->relay.joinable()) c->relay.join();
}

}  // namespace qz::fakewin
