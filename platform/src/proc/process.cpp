// Process handles: liveness, exit codes, waits, termination, parent and child look-ups; see
// qz/plat/process.h.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "proc/children.h"
#include "proc/procstat.h"
#include "qz/plat/process.h"
#include "qz/plat/time.h"
#include "qz/plat/window.h"

namespace qz::plat {
namespace detail {
namespace {

// The children of this process that a handle stands for, keyed by (pid, start time): their
// handle count and, once reaped, their exit code.
struct ChildEntry {
  int handles = 0;
  std::optional<DWORD> exitCode;
  std::optional<UINT> terminatedWith;  // the code TerminateProcess asked for
};

std::mutex g_childMutex;
std::map<std::pair<pid_t, uint64_t>, ChildEntry> g_children;

// Exit code of a wait status: the exit status, or 128 + the signal (a code TerminateProcess
// gave wins over SIGKILL).
DWORD exitCodeOf(int status, const ChildEntry& entry) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGKILL && entry.terminatedWith) return *entry.terminatedWith;
    return 128u + static_cast<DWORD>(WTERMSIG(status));
  }
  return 0;
}

// Reaps the child when it has ended. Caller holds g_childMutex.
void pollLocked(pid_t pid, uint64_t startTime, ChildEntry& entry) {
  if (entry.exitCode) return;
  // Reaped behind our back (a waitpid(-1) elsewhere) and the pid reused: the child we stood for
  // has ended, and its code is gone.
  if (auto st = readProcStat(pid); st && st->startTime != startTime) {
    entry.exitCode = 0;
    return;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) entry.exitCode = exitCodeOf(status, entry);
  else if (r < 0) entry.exitCode = 0;  // ECHILD: reaped elsewhere, code not observable
}

// Reaps children that no handle follows any more; forgets those that ended.
void sweepLocked() {
  for (auto it = g_children.begin(); it != g_children.end();) {
    if (it->second.handles == 0) pollLocked(it->first.first, it->first.second, it->second);
    if (it->second.handles == 0 && it->second.exitCode) it = g_children.erase(it);
    else ++it;
  }
}

}  // namespace

void registerChild(pid_t pid, uint64_t startTime) {
  std::lock_guard lock(g_childMutex);
  sweepLocked();
  g_children[{pid, startTime}].handles += 1;
}

}  // namespace detail

namespace {

using detail::g_childMutex;
using detail::g_children;

constexpr auto kFirstPollInterval = std::chrono::milliseconds(2);
constexpr auto kLongestPollInterval = std::chrono::milliseconds(50);

// Is the process with this id and start time still there, and not a zombie?
bool nonChildRunning(pid_t pid, uint64_t startTime) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto st = detail::readProcStat(pid);
  return st && !st->ended() && st->startTime == startTime;
}

}  // namespace

Process::Process(pid_t pid, uint64_t startTime, bool child)
    : pid_(pid), startTime_(startTime), child_(child) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      startTime_(std::exchange(other.startTime_, 0)),
      child_(std::exchange(other.child_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    startTime_ = std::exchange(other.startTime_, 0);
    child_ = std::exchange(other.child_, false);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
  if (pid_ > 0 && child_) {
    std::lock_guard lock(g_childMutex);
    auto it = g_children.find({pid_, startTime_});
    if (it != g_children.end()) {
      it->second.handles -= 1;
      detail::sweepLocked();
    }
  }
  pid_ = -1;
  startTime_ = 0;
  child_ = false;
}

Result<Process> Process::open(DWORD pid) {
  const auto id = static_cast<pid_t>(pid);
  if (id <= 0) return Error{QZ_ERROR_INVALID_PARAMETER};
  auto st = detail::readProcStat(id);
  {
    // A child of ours that a handle follows already (running, or ended and not forgotten).
    std::lock_guard lock(g_childMutex);
    for (auto& [key, entry] : g_children) {
      if (key.first != id || (st && st->startTime != key.second)) continue;
      entry.handles += 1;
      return Process(id, key.second, true);
    }
  }
  if (!st || st->ended()) return Error{QZ_ERROR_INVALID_PARAMETER};
  if (st->ppid == ::getpid()) {
    // Our child, started some other way (or adopted while we are a subreaper): ours to reap.
    detail::registerChild(id, st->startTime);
    return Process(id, st->startTime, true);
  }
  return Process(id, st->startTime, false);
}

Process Process::openForTesting(DWORD pid, uint64_t startTime) {
  return Process(static_cast<pid_t>(pid), startTime, false);
}

Result<DWORD> Process::exitCode() {
  if (!valid()) return Error{QZ_ERROR_INVALID_HANDLE};
  if (child_) {
    std::lock_guard lock(g_childMutex);
    auto it = g_children.find({pid_, startTime_});
    if (it == g_children.end()) return Error{QZ_ERROR_INVALID_HANDLE};
    detail::pollLocked(pid_, startTime_, it->second);
    return it->second.exitCode ? *it->second.exitCode : kStillActive;
  }
  return nonChildRunning(pid_, startTime_) ? kStillActive : 0;
}

bool Process::running() {
  auto code = exitCode();
  return code && *code == kStillActive;
}

Result<bool> Process::waitForExit(std::chrono::milliseconds timeout) {
  if (!valid()) return Error{QZ_ERROR_INVALID_HANDLE};
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  auto interval = kFirstPollInterval;
  for (;;) {
    if (!running()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    interval = std::min(interval * 2, kLongestPollInterval);
  }
}

Status Process::terminate(UINT code) {
  if (!valid()) return Error{QZ_ERROR_INVALID_HANDLE};
  if (child_) {
    std::lock_guard lock(g_childMutex);
    auto it = g_children.find({pid_, startTime_});
    if (it == g_children.end()) return Error{QZ_ERROR_INVALID_HANDLE};
    detail::pollLocked(pid_, startTime_, it->second);
    // An unreaped child keeps its pid, so the signal cannot reach another process.
    if (it->second.exitCode) return Error{QZ_ERROR_ACCESS_DENIED};
    it->second.terminatedWith = code;
    if (::kill(pid_, SIGKILL) != 0) return Error{QZ_ERROR_ACCESS_DENIED};
    return Done{};
  }
  if (!nonChildRunning(pid_, startTime_)) return Error{QZ_ERROR_ACCESS_DENIED};
  if (::kill(pid_, SIGKILL) != 0) return Error{QZ_ERROR_ACCESS_DENIED};
  return Done{};
}

DWORD currentProcessId() { return static_cast<DWORD>(::getpid()); }

Result<DWORD> parentProcessId(DWORD pid) {
  auto st = detail::readProcStat(static_cast<pid_t>(pid));
  if (!st || st->ended()) return Error{QZ_ERROR_INVALID_PARAMETER};
  return static_cast<DWORD>(st->ppid);
}

Result<DWORD> firstChildProcess(DWORD parentPid) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return Error{QZ_ERROR_ACCESS_DENIED};
  std::optional<std::pair<uint64_t, pid_t>> oldest;  // (start time, pid)
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    auto st = detail::readProcStat(static_cast<pid_t>(pid));
    if (!st || st->ended() || st->ppid != static_cast<pid_t>(parentPid)) continue;
    const std::pair<uint64_t, pid_t> candidate{st->startTime, static_cast<pid_t>(pid)};
    if (!oldest || candidate < *oldest) oldest = candidate;
  }
  if (!oldest) return Error{QZ_ERROR_NOT_FOUND};
  return static_cast<DWORD>(oldest->second);
}

}  // namespace qz::plat

namespace qz::plat {
namespace {

// True when every thread of the process waits (state S); false when one runs or none is left.
bool allThreadsAsleep(DWORD pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return false;
  bool any = false;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || tid <= 0) continue;
    any = true;
    auto st = detail::readThreadStat(static_cast<pid_t>(pid), static_cast<pid_t>(tid));
    if (!st || st->state != 'S') return false;
  }
  return any;
}

bool showsWindow(DWORD pid) {
  for (HWND w : topLevelWindows()) {
    DWORD owner = 0;
    if (windowThreadId(w, &owner) && owner == pid) return true;
  }
  return false;
}

bool alive(DWORD pid) {
  auto st = detail::readProcStat(static_cast<pid_t>(pid));
  return st && !st->ended();
}

}  // namespace

bool processHasThread(DWORD pid, DWORD tid) {
  if (pid == 0 || tid == 0) return false;
  auto st = detail::readThreadStat(static_cast<pid_t>(pid), static_cast<pid_t>(tid));
  return st && !st->ended();
}

Status waitForInputIdle(DWORD pid, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  int asleep = 0;
  for (;;) {
    if (pid == 0 || !alive(pid)) return Error{QZ_ERROR_INVALID_PARAMETER};
    if (showsWindow(pid)) return Done{};
    asleep = allThreadsAsleep(pid) ? asleep + 1 : 0;
    if (asleep >= kIdlePollsInARow) return Done{};
    if (std::chrono::steady_clock::now() >= deadline) return Error{QZ_ERROR_TIMEOUT};
    sleepFor(poll);
  }
}

}  // namespace qz::plat
