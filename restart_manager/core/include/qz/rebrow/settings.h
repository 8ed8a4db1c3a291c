// Rebrow's settings: the built-in values are the defaults here. Two of them can be changed from
// the environment (docs/restart-manager.md):
//   QZ_REBROW_CONFIRM_TIMEOUT_S  how long a proposed restart waits for "STOP" or "CONTINUE"
//                                (seconds, default 600: a person may be answering a dialog);
//   QZ_REBROW_TAB_SLOTS          a test setting: fewer tab-table slots (1..128, default 128).
// Every duration is nominal: the platform scales it by QZ_TIME_SCALE.
//
// Return contract: settingsFromEnvironment() never fails; a value that is missing, not a number
// or out of range leaves the default.
#pragma once

#include <chrono>
#include <cstddef>

#include "qz/rebrow/tables.h"

namespace qz::rebrow {

struct Settings {
  std::size_t tabSlots = kTabTableSize;
  std::chrono::milliseconds confirmTimeout{600'000};
  // Reading the request lines of a connection.
  std::chrono::milliseconds receiveTimeout{30'000};
  std::chrono::milliseconds sendTimeout{30'000};
  // Waiting for the running restart of another requester (it may wait for its confirmation).
  std::chrono::milliseconds restartLockWait{900'000};
  // The table mutex is held only for short table changes.
  std::chrono::milliseconds tableLockWait{30'000};
  // The watch timer.
  std::chrono::milliseconds watchInterval{15'000};
  // The browser launch: the wait for the new process (and its first child) to be idle, the
  // pauses around it, and the search for the tab window (tries, pause between tries).
  std::chrono::milliseconds idleWait{30'000};
  std::chrono::milliseconds idlePoll{10};
  std::chrono::milliseconds settlePause{500};
  int searchTries = 200;
  std::chrono::milliseconds searchPause{50};
  // Bound on waiting for connection threads when the program ends.
  std::chrono::milliseconds stopWait{10'000};
};

inline constexpr const char* kConfirmTimeoutVariable = "QZ_REBROW_CONFIRM_TIMEOUT_S";
inline constexpr const char* kTabSlotsVariable = "QZ_REBROW_TAB_SLOTS";
inline constexpr long kMaxConfirmTimeoutSeconds = 24L * 3600;

Settings settingsFromEnvironment();

}  // namespace qz::rebrow
