// The browser launch and the tab search; see qz/rebrow/browser.h.
#include "qz/rebrow/browser.h"

#include <chrono>
#include <string>

#include "qz/common/install_paths.h"
#include "qz/plat/process.h"
#include "qz/plat/time.h"
#include "qz/plat/window.h"

namespace qz::rebrow {

// Starts the browser and finds the tab it shows, keeping no state between calls. The process id
// ties the steps together: launchBrowser returns it, the idle waits and firstChild take it, and
// findBrowserTab uses it to pick the right frame among the top-level windows.
std::string browserPath() {
  return qz::common::programFilesBase(qz::common::ProgramFilesRule::Environment) +
         std::string(kBrowserSubPath);
}

qz::plat::Result<DWORD> launchBrowser(std::string_view path, std::string_view parameters) {
  qz::plat::StartOptions options;
  options.show = qz::plat::kShowNormal;
  auto process = qz::plat::shellExecute(path, parameters, options);
  if (!process) return qz::plat::Error{process.error()};
  // Without a valid process there is no id for the waits and the tab search, so such a start
  // counts as failed.
  if (!process->valid()) return qz::plat::Error{QZ_ERROR_INVALID_HANDLE};
  return process->id();
}

std::optional<DWORD> firstChild(DWORD pid) {
  auto child = qz::plat::firstChildProcess(pid);
  if (!child) return std::nullopt;
  return *child;
}

bool processExists(DWORD pid) {
  if (pid == 0) return false;
  auto p = qz::plat::Process::open(pid);
  return p.ok() && p->running();
}

bool processHasThread(DWORD pid, DWORD tid) { return qz::plat::processHasThread(pid, tid); }

bool waitForInputIdle(DWORD pid, std::chrono::milliseconds bound, std::chrono::milliseconds poll) {
  return qz::plat::waitForInputIdle(pid, bound, poll).ok();
}

std::optional<TabIds> findBrowserTab(DWORD browserPid) {
  // Looked up afresh on each call, so a child process that starts late is found by a later try.
  auto child = firstChild(browserPid);
  if (!child) return std::nullopt;
  for (HWND frame : qz::plat::topLevelWindows()) {
    auto cls = qz::plat::windowClassName(frame);
    if (!cls || *cls != kFrameClass) continue;
    DWORD framePid = 0;
    if (!qz::plat::windowThreadId(frame, &framePid) || framePid != browserPid) continue;
    HWND strip = qz::plat::findChildWindow(frame, nullptr, kTabStripClass, nullptr);
    if (!strip) continue;
    HWND tab = qz::plat::findChildWindow(strip, nullptr, kTabClass, nullptr);
    if (!tab) continue;
    DWORD tabPid = 0;
    auto tabTid = qz::plat::windowThreadId(tab, &tabPid);
    // The tab window has to belong to that first child; a tab of another process is passed over
    // and the next frame is tried.
    if (!tabTid || tabPid != *child) continue;
    return TabIds{tabPid, *tabTid};
  }
  return std::nullopt;
}

}  // namespace qz::rebrow
