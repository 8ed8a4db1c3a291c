// The process-death procedure; see qz/sesmond/process_death.h.
#include "qz/sesmond/process_death.h"

#include "qz/plat/process.h"
#include "qz/plat/time.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secoption.h"

namespace qz::sesmond {

// A process that cannot be opened counts as gone. A failed exit-code query is kept apart, because
// runProcessDeath acts only on Gone and looks again otherwise.
Liveness ProcessWatch::check(DWORD pid) {
  auto process = qz::plat::Process::open(pid);
  if (!process) return Liveness::Gone;
  auto code = process->exitCode();
  if (!code) return Liveness::QueryFailed;
  return *code == qz::plat::kStillActive ? Liveness::Running : Liveness::Gone;
}

// True when the full time passed, false once stop was called. The predicate also covers a stop
// made before the wait began and spurious wake-ups.
bool ProcessWatch::wait(std::chrono::milliseconds nominal) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, qz::plat::scaled(nominal), [&] { return stopped_; });
}

void ProcessWatch::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // One watch serves the threads of several notices, so all of them are woken.
  wake_.notify_all();
}

bool ProcessWatch::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// "1234" gives pid 1234 and pidText "1234". With the no-check marker, pidText ends before the
// first colon, since it must equal the PID text stored in the slots.
ProcessDeathNotice parseProcessDeathValue(std::string_view value) {
  ProcessDeathNotice notice;
  notice.pid = static_cast<DWORD>(common::decimalValue(value, kDecimalOverflow));
  if (value.find(kNoProcessCheck) != std::string_view::npos) {
    notice.skipCheck = true;
    notice.pidText = std::string(value.substr(0, value.find(':')));
  } else {
    notice.pidText = std::string(value);
  }
  return notice;
}

bool removeProcessFromSessions(SessionTable& table, std::string_view pidText) {
  // The location lock is held throughout and the table lock is taken inside it; SecureConnect::run
  // uses the same order.
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  // No table counts as all free.
  if (!table.exists()) return true;
  const int n = table.numSlots();
  bool allFree = true;
  for (int i = 0; i < n; ++i) {
    bool listed = false;
    bool only = false;
    {
      SessionTable::Guard lock(table, SessionTable::Lock::Table);
      const SessionSlot* s = table.slot(i);
      if (!s || s->pids.empty()) continue;
      for (const auto& p : s->pids) {
        if (p == pidText) {
          listed = true;
          break;
        }
      }
      // A slot listing just this process is released whole; with "1234" and "77" listed, only
      // "1234" is deleted.
      only = s->pids.size() == 1;
    }
    if (listed && only) {
      table.sman_release(i);
    } else if (listed) {
      (void)table.DeletePID(i, pidText);
    }
  }
  SessionTable::Guard lock(table, SessionTable::Lock::Table);
  for (int i = 0; i < n; ++i) {
    const SessionSlot* s = table.slot(i);
    if (s && s->free != 1) allFree = false;
  }
  return allFree;
}

DeathOutcome runProcessDeath(SessionTable& table, ProcessWatch& watch,
                             const ProcessDeathNotice& notice, bool screenLockAbsent,
                             MainLink& main) {
  if (!watch.wait(kProcessDeathFirstWait)) return DeathOutcome::Stopped;
  if (!notice.skipCheck) {
    bool gone = false;
    for (int check = 1; check <= kLivenessChecks; ++check) {
      if (watch.check(notice.pid) == Liveness::Gone) {
        gone = true;
        break;
      }
      // No wait follows the last check, so n checks have n - 1 waits between them.
      if (check < kLivenessChecks && !watch.wait(kLivenessInterval)) return DeathOutcome::Stopped;
    }
    if (!gone) {
      sesmondLog(kLogResult, "process %u still runs: notice ignored", notice.pid);
      return DeathOutcome::StillRunning;
    }
  }
  // A stop that came during the checks must keep the table untouched.
  if (watch.stopped()) return DeathOutcome::Stopped;
  const bool allFree = removeProcessFromSessions(table, notice.pidText);
  if (allFree && screenLockAbsent) {
    main.requestEnd();
    return DeathOutcome::TableEmpty;
  }
  return DeathOutcome::Applied;
}

}  // namespace qz::sesmond
