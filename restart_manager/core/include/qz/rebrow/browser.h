// The browser side of a restart: where the browser is, starting it, waiting until it is ready for
// input, and finding the tab window its first child process shows.
//
// The browser is "<program files>\Internet Explorer\iexplore.exe", the program-files base coming
// from the "ProgramFiles" variable (else the system drive's "\Program Files"). It is started as
// shell execution with the verb "open" and the parameter string as it is, shown normally; the
// platform starts programs without a shell, so the parameter string becomes argv by the Windows
// argument rules.
//
// The platform has no "idle for input" wait (WaitForInputIdle), so it is made here: a process is
// idle once it shows a window (it runs its message loop) or once all its threads have been
// asleep for a few polls in a row.
//
// The tab search: a top-level window of class "IEFrame" (exact) of the browser's process, its
// first child of class "Frame Tab", that one's first child of class "TabWindowClass" (both without
// letter case), living in the browser's first child process. The first child is looked up on
// every try, since a browser may start its tab process after it showed its frame.
//
// Return contract: Result with the platform's code, or an optional that is empty when nothing was
// found; every wait is bounded by the caller's settings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Not qz/plat/process.h: it cannot be included with qz/plat/thread.h (both define kStillActive),
// and the server includes this header with the thread header.
#include "qz/plat/result.h"
#include "qz/rebrow/settings.h"
#include "qz/rebrow/tables.h"

namespace qz::rebrow {

inline constexpr std::string_view kBrowserSubPath = "\\Internet Explorer\\iexplore.exe";
inline constexpr const char* kFrameClass = "IEFrame";
inline constexpr const char* kTabStripClass = "Frame Tab";
inline constexpr const char* kTabClass = "TabWindowClass";

// "<program files>\Internet Explorer\iexplore.exe".
std::string browserPath();

// Starts the browser with the parameter string, shown normally: its process id. The handle is
// closed at once (the platform reaps the child when it ends).
qz::plat::Result<DWORD> launchBrowser(std::string_view path, std::string_view parameters);

// True when the process exists (a zombie does not).
bool processExists(DWORD pid);
// The first child of a process (the oldest running one); nothing when it has none.
std::optional<DWORD> firstChild(DWORD pid);
// True when the process has a thread with that id.
bool processHasThread(DWORD pid, DWORD tid);

// Waits, at most `bound`, until the process is idle for input; false when it ended or the bound
// passed.
bool waitForInputIdle(DWORD pid, std::chrono::milliseconds bound, std::chrono::milliseconds poll);

// One pass over the top-level windows: the browser's tab, as (tab process id, tab thread id).
std::optional<TabIds> findBrowserTab(DWORD browserPid);

}  // namespace qz::rebrow
