// Sesmond as a program: start-up, the main thread's loop and the end.
//
// Start-up, in order: the instance lock (a second instance ends at once with 0); the
// configuration file (defaults without one); the language (the system's when none is set);
// InitSlots (message 20003 and the end when it fails); the log folder; the key folders; the
// shared random; then the command server, the screen lock and the tray icon. The main thread then
// serves its queue (the main window's messages) until the program is asked to end: the Exit
// request, SIGTERM or SIGINT, a failed command server (message 20006 first), or a process-death
// notice that leaves every slot free while no screen-lock module is installed.
//
// The end: the tray icon goes, the command server stops (so no connection thread still uses the
// table), FreeSlots, SaveConfig, the screen lock is terminated, the kept secrets and certificates
// of the outside libraries are dropped, and the instance lock is closed. The exit code is 0.
//
// Hooks exist for the test program that seeds sessions; the shipped program passes none.
#pragma once

#include <functional>
#include <string_view>

#include "qz/sesmond/command_server.h"
#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

// The instance lock's name.
inline constexpr std::string_view kInstanceMutexName = "MUTEX_QORVANE_CSM_EXECUTIVE_FILE";
// The caption of the command server's failure message.
inline constexpr std::string_view kProgramCaption = "Qorvane Sesmond";
// Language texts of the program's messages.
inline constexpr int kTextInitFailed = 20003;
inline constexpr int kTextServerFailed = 20006;
inline constexpr int kTextProgramCaption = 1398;

struct ProgramHooks {
  // Runs right after InitSlots (the test program seeds sessions here).
  std::function<void(SessionTable&)> afterInitSlots;
  // Releases channel sessions; the channel library's own release when none is given.
  ChannelRelease channelRelease = nullptr;
  ServerSettings server;
  // Told the outcome of every process-death procedure.
  std::function<void(const ProcessDeathNotice&, DeathOutcome)> onProcessDeath;
};

int runSesmond(const ProgramHooks& hooks = {});

// The channel library's release of a session object (ChannelSession_Free).
void releaseThroughChannelLibrary(ChannelSession* session);

// A language text in UTF-8 (for the UI), or empty.
std::string languageText(int id);

}  // namespace qz::sesmond
