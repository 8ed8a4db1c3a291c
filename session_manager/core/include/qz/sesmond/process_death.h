// The process-death procedure: a client announces that a process has ended (PROCESSDIE, and later
// the mailslot notice); after a short wait and, unless told not to, a check that the process has
// really gone, the process id is removed from every session, and a session whose only client it
// was is released. When no session is left and no screen-lock module is installed, the program
// ends.
//
// Waits: 1 s first, then up to 10 liveness checks 3 s apart (nominal durations; the watch scales
// them by QZ_TIME_SCALE). A check whose exit-code query fails counts as one of the ten and waits
// like one. After ten checks that did not find the process gone, the notice is ignored.
//
// Ownership and threads: the procedure runs on the caller's thread (a connection thread); the
// watch's waits end early, returning false, once stop() was called (the program is ending), and
// the procedure then changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "qz/plat/wintypes.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

inline constexpr std::chrono::milliseconds kProcessDeathFirstWait{1000};
inline constexpr std::chrono::milliseconds kLivenessInterval{3000};
inline constexpr int kLivenessChecks = 10;
// The marker after the process id that skips the liveness check.
inline constexpr std::string_view kNoProcessCheck = ":NO_PROCCHECK";

enum class Liveness { Gone, Running, QueryFailed };

// The liveness check and the waits of the procedure. The default checks real processes and
// sleeps for real (scaled); tests replace both.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Open the process for querying: Gone when it cannot be opened or its exit code is not 259,
  // Running while it is, QueryFailed when the exit code cannot be read.
  virtual Liveness check(DWORD pid);
  // Waits the nominal duration (scaled); false when the watch was stopped meanwhile.
  virtual bool wait(std::chrono::milliseconds nominal);
  // Ends every wait at once, now and later.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// The value of a "PID" line: the process id is the decimal number at its start; with
// ":NO_PROCCHECK" anywhere in it, the PID text is the text before its first ":" and the check is
// skipped, otherwise the PID text is the whole value.
struct ProcessDeathNotice {
  DWORD pid = 0;
  std::string pidText;
  bool skipCheck = false;
};
ProcessDeathNotice parseProcessDeathValue(std::string_view value);

enum class DeathOutcome {
  StillRunning,  // ten checks found the process running: nothing changed
  Stopped,       // the program is ending: nothing changed
  Applied,       // sessions updated; some session is left (or a screen lock is installed)
  TableEmpty,    // sessions updated, every slot is free and no screen lock: the program ends
};

// The procedure from its first wait on. Asks the main window to end the program for TableEmpty.
DeathOutcome runProcessDeath(SessionTable& table, ProcessWatch& watch,
                             const ProcessDeathNotice& notice, bool screenLockAbsent,
                             MainLink& main);

// The removal alone, without waits or checks: under the location lock, every slot in index order whose PID list holds the PID
// text loses it; a slot with that PID as its only one is released. True when every slot is free
// afterwards.
bool removeProcessFromSessions(SessionTable& table, std::string_view pidText);

}  // namespace qz::sesmond
