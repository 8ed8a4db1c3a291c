// Processes: start programs without a shell, and follow processes by id.
//
// Programs are named in Windows form ("C:\Program Files\...\Sesmond.exe") and mapped through the
// path mapping; the Windows command line is split into argv by the Windows argument rules and
// the program is started with posix_spawn, never through a shell. Every child closes all
// descriptors above 2, gets the show state as QZ_SHOW, and never inherits QZ_IE_PROTECTED_MODE
// (a protected browser's children are not protected) nor its parent's QZ_SHOW.
//
// A Process stands for a process handle. It owns no descriptor, but it owns its place in the
// table of this process's children: a child started here is reaped (waitpid) by whichever handle
// first sees it end, and a child whose last handle goes away before it ends is reaped later by
// the platform, so children never pile up as zombies. Detached starts (setsid plus a double
// fork) are not our children at all.
//
// Identity: a handle remembers the process's start time (/proc/<pid>/stat), so a handle to an
// ended process never reports a later process that reuses its pid as running, and never
// terminates it.
//
// Exit codes: 259 (STILL_ACTIVE) while running; the real status for our own children (a child
// ended by a signal reads 128 + the signal number, unless TerminateProcess gave a code); 0 for a
// process that is not our child, because its code cannot be observed.
//
// Functions that can fail return Result/Status with the code the Windows call would leave in
// GetLastError: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing program,
// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ERROR_INVALID_PARAMETER for a process id that is
// not running, ERROR_NO_ASSOCIATION when shell execute is given a file that is neither a program
// nor a document of a registered type.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// kStillActive (STILL_ACTIVE) comes from wintypes.h.

// Show states of ShowWindow / STARTUPINFO.wShowWindow (SW_*), handed to children as QZ_SHOW.
enum ShowState : int {
  kShowHide = 0,
  kShowNormal = 1,
  kShowMinimized = 2,
  kShowMaximized = 3,
  kShowNoActivate = 4,
  kShowShow = 5,
  kShowMinimize = 6,
  kShowMinNoActive = 7,
  kShowNA = 8,
  kShowRestore = 9,
  kShowDefault = 10,
};

// The environment variable that carries the show state to a child.
inline constexpr const char* kShowStateVariable = "QZ_SHOW";

// The folder where detached programs write their standard output and error ("<program file
// name>.out" and ".err", appended to); unset, they go to the null device.
inline constexpr const char* kDetachedLogDirVariable = "QZ_DETACHED_LOG_DIR";

// GetStartupInfo's wShowWindow of this process: QZ_SHOW when the starter gave one (0..11),
// nothing when it did not (STARTF_USESHOWWINDOW unset).
std::optional<int> startupShowState();

// Windows command lines.

// CommandLineToArgv as the C runtime applies it: the program name ends at a blank outside
// quotes and takes backslashes literally; in the other arguments 2n backslashes before a quote
// give n backslashes and the quote opens or closes quoting, 2n+1 give n backslashes and a
// literal quote, backslashes before anything else stay as they are, and "" inside quotes is a
// literal quote (quoting goes on). Blanks are space and tab. An empty line gives no words.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// The argument rules alone (no program name first): ShellExecute's parameter string.
std::vector<std::string> splitArguments(std::string_view arguments);

// One argument written so that splitArguments gives it back unchanged (quoted when it is empty
// or holds a blank or a quote).
std::string quoteArgument(std::string_view argument);

// GetCommandLineA for a program that needs its raw command line: argv joined with single
// blanks, as it was given when no word held a blank.
std::string joinCommandLine(const std::vector<std::string>& argv);

// How a program is started.
struct StartOptions {
  // STARTUPINFO.wShowWindow with STARTF_USESHOWWINDOW; nothing leaves QZ_SHOW unset.
  std::optional<int> show;
  // lpCurrentDirectory in Windows form; empty keeps ours.
  std::string currentDirectory;
  // Fire and forget: the program runs in its own session and is not our child (no zombie, and
  // it outlives us). The returned handle follows it as any non-child. It gets none of our
  // standard streams, as a detached program on Windows has no console of its starter: input
  // from the null device, output and errors to the null device or to its own log files
  // (kDetachedLogDirVariable).
  bool detached = false;
};

// A process handle (OpenProcess / the handle CreateProcess returns). Move-only.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // CloseHandle: the process goes on; an ended child of ours is reaped

  // OpenProcess: a handle to a running process. ERROR_INVALID_PARAMETER when no process has
  // that id (or it has ended).
  static Result<Process> open(DWORD pid);

  // For tests of the pid-reuse guard: a handle as if it had been opened on an earlier process
  // with this id that started at startTime (clock ticks since boot, /proc/<pid>/stat field 22).
  static Process openForTesting(DWORD pid, uint64_t startTime);

  bool valid() const { return pid_ > 0; }
  // GetProcessId.
  DWORD id() const { return static_cast<DWORD>(pid_); }
  // True for a child of this process (not for detached starts).
  bool isChild() const { return child_; }
  // Start time the handle was taken on (clock ticks since boot).
  uint64_t startTime() const { return startTime_; }

  // GetExitCodeProcess: 259 while running, else the exit code (see the header comment).
  // ERROR_INVALID_HANDLE for an empty handle.
  Result<DWORD> exitCode();

  // True while the process this handle was taken on runs (kill(pid, 0), not a zombie, same
  // start time).
  bool running();

  // WaitForSingleObject on the process: true when it has ended, false when the (scaled)
  // timeout passed first.
  Result<bool> waitForExit(std::chrono::milliseconds timeout);

  // TerminateProcess: SIGKILL; our child then reads exitCode as its exit code. A process that
  // has ended already gives ERROR_ACCESS_DENIED, as Windows does, and nothing is signalled.
  Status terminate(UINT exitCode);

 private:
  friend struct ProcessAccess;
  Process(pid_t pid, uint64_t startTime, bool child);
  void reset();

  pid_t pid_ = -1;
  uint64_t startTime_ = 0;
  bool child_ = false;
};

// CreateProcessA: starts applicationName (Windows form; when empty, the first word of
// commandLine) with argv split from commandLine (argv[0] is the application name when the
// command line is empty). A name without a folder is looked up in the current folder, then on
// PATH; ".exe" is tried when the name has no extension.
Result<Process> startProcess(std::string_view applicationName, std::string_view commandLine,
                             const StartOptions& options = {});

// ShellExecuteA(NULL, "open", file, parameters, ...). A file without an extension or with a
// program's extension ("exe", "com", "bat", "cmd", any case) is a program: an executable file
// (ELF or a "#!" script) is started with argv = file + splitArguments(parameters); another file
// there gives ERROR_NO_ASSOCIATION. Any other file is a document, opened the Windows way by the
// type registered for its extension, whatever its content looks like: HKEY_CLASSES_ROOT\.<ext>
// (default value) names the type, <type>\shell\open\command (default value) is its command
// line; its words (splitCommandLine) with "%1" replaced by file (the file is never parsed as
// part of the command line; it is added as the last word when no "%1" names its place; "%*" is
// dropped, parameters are not passed) are started without a shell as startProcess does. No
// registered type or command: ERROR_NO_ASSOCIATION (the caller reports SE_ERR_NOASSOC, 31);
// a command whose program is missing: that error (ERROR_FILE_NOT_FOUND ...).
Result<Process> shellExecute(std::string_view file, std::string_view parameters,
                             const StartOptions& options = {});

// GetCurrentProcessId.
DWORD currentProcessId();

// The parent of a process (th32ParentProcessID), from /proc/<pid>/stat. ERROR_INVALID_PARAMETER
// when the process does not exist.
Result<DWORD> parentProcessId(DWORD pid);

// The first child of a process: the oldest running process whose parent it is (zombies do not
// count). ERROR_NOT_FOUND when it has none.
Result<DWORD> firstChildProcess(DWORD parentPid);

// Whether the process has a live thread with that id (a thread snapshot filtered by the owner
// process): /proc/<pid>/task/<tid>, not a zombie.
bool processHasThread(DWORD pid, DWORD tid);

// WaitForInputIdle: waits until the process is ready for input, at most `timeout` (nominal,
// scaled by QZ_TIME_SCALE), checking every `poll`. Ready means it shows a top-level window, or
// all its threads were found asleep (waiting) on kIdlePollsInARow checks in a row. Errors:
// ERROR_TIMEOUT (still busy at the end), ERROR_INVALID_PARAMETER (the process is gone or ends
// while waited for).
inline constexpr int kIdlePollsInARow = 3;
Status waitForInputIdle(DWORD pid, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace qz::plat
