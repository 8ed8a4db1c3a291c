// Sesmond as a program: start-up, the main window's loop and the end.
//
// Start-up, in order: the instance lock (a second instance ends at once with 0); the mailslot
// "\\.\mailslot\MAILSLOT_QORVANE"; the configuration file (defaults without one); the language
// (the system's when none is set); InitSlots (message 20003 and the end when it fails); the log
// folder; the key folders and the key-database transfer; the shared random; a window "Sesmond"
// that exists already (message 20004 and the end); then the hidden main window, whose creation
// starts the command server, locks the screen, adds the tray icon, builds the tray menu and
// starts the mailslot timer. The main window's loop runs until the window is destroyed: Exit in
// the tray menu, applied settings, SIGTERM or SIGINT, a failed command server (message 20006
// first), a process-death notice that leaves every slot free while no screen-lock module is
// installed, or WM_DESTROY / WM_CLOSE from another process (the installer and the updater).
//
// The end: the destroy message stops the command server (so no connection thread still uses the
// table), removes the tray icon, frees the slots, saves the configuration and terminates the
// screen lock; after the loop the process-watch threads end, the kept secrets and certificates
// of the outside libraries are dropped, and the instance lock is closed. The exit code is 0.
//
// Hooks exist for the test program that seeds sessions; the shipped program passes none.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "qz/sesmond/command_server.h"
#include "qz/sesmond/config.h"
#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

// The instance lock's name.
inline constexpr std::string_view kInstanceMutexName = "MUTEX_QORVANE_CSM_EXECUTIVE_FILE";
// The caption of the command server's failure message.
inline constexpr std::string_view kProgramCaption = "Qorvane Sesmond";
// Language texts of the program's messages.
inline constexpr int kTextInitFailed = 20003;
inline constexpr int kTextServerFailed = 20006;
inline constexpr int kTextAlreadyRunning = 20004;
// The mailslot of process-death notices.
inline constexpr std::string_view kMailslotName = "\\\\.\\mailslot\\MAILSLOT_QORVANE";
inline constexpr int kTextProgramCaption = 1398;
// Held by an instance from the moment its end begins (before its command server stops) until
// the process ends; a start that finds the instance lock taken waits while this one exists.
inline constexpr std::string_view kEndingMutexName = "MUTEX_QORVANE_CSM_ENDING";

// The short threads of mailslot process-death notices. Threads that have ended are joined at
// the next start(); joinAll() joins the rest (their waits must have been ended first).
class ProcessWatchThreads {
 public:
  ProcessWatchThreads() = default;
  ~ProcessWatchThreads();
  ProcessWatchThreads(const ProcessWatchThreads&) = delete;
  ProcessWatchThreads& operator=(const ProcessWatchThreads&) = delete;
  // False when no thread can be started.
  bool start(std::function<void()> body);
  // Threads kept: those still running, after joining the ended ones.
  std::size_t kept();
  void joinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapEnded();  // mutex_ held
  std::mutex mutex_;
  std::list<Entry> threads_;
};

struct ProgramHooks {
  // Runs right after InitSlots (the test program seeds sessions here).
  std::function<void(SessionTable&)> afterInitSlots;
  // Releases channel sessions; the channel library's own release when none is given.
  ChannelRelease channelRelease = nullptr;
  ServerSettings server;
  // Told the outcome of every process-death procedure.
  std::function<void(const ProcessDeathNotice&, DeathOutcome)> onProcessDeath;
  // Replaces the windows of commands 1187 (true: settings applied), 1188, 1189 and 1190, which
  // run on the main thread.
  std::function<bool(HWND owner, int command, SharedConfig&, SessionTable&)> onCommand;
};

int runSesmond(const ProgramHooks& hooks = {});

// The channel library's release of a session object (ChannelSession_Free).
void releaseThroughChannelLibrary(ChannelSession* session);

// A language text in UTF-8 (for the UI), or empty.
std::string languageText(int id);

}  // namespace qz::sesmond
