// The browser launch and the tab search; see qz/rebrow/browser.h.
#include "qz/rebrow/browser.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "qz/common/install_paths.h"
#include "qz/plat/process.h"
#include "qz/plat/time.h"
#include "qz/plat/window.h"

namespace qz::rebrow {
namespace {

// The state letter of /proc/<pid>/task/<tid>/stat (after the command in parentheses).
char threadState(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text;
  if (!std::getline(in, text)) return '?';
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '?';
  return text[close + 2];
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// True when every thread of the process sleeps (waits for something); false when one runs or the
// process is gone.
bool allThreadsAsleep(DWORD pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(tasks.c_str()));
  if (!dir) return false;
  bool any = false;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    any = true;
    if (threadState(tasks + "/" + e->d_name + "/stat") != 'S') return false;
  }
  return any;
}

bool showsWindow(DWORD pid) {
  for (HWND w : qz::plat::topLevelWindows()) {
    DWORD owner = 0;
    if (qz::plat::windowThreadId(w, &owner) && owner == pid) return true;
  }
  return false;
}

}  // namespace

std::string browserPath() {
  return qz::common::programFilesBase(qz::common::ProgramFilesRule::Environment) +
         std::string(kBrowserSubPath);
}

qz::plat::Result<DWORD> launchBrowser(std::string_view path, std::string_view parameters) {
  qz::plat::StartOptions options;
  options.show = qz::plat::kShowNormal;
  auto process = qz::plat::shellExecute(path, parameters, options);
  if (!process) return qz::plat::Error{process.error()};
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

bool processHasThread(DWORD pid, DWORD tid) {
  if (pid == 0 || tid == 0) return false;
  const std::string stat =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
  const char state = threadState(stat);
  return state != '?' && state != 'Z' && state != 'X';
}

bool waitForInputIdle(DWORD pid, std::chrono::milliseconds bound, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + qz::plat::scaled(bound);
  int asleep = 0;
  for (;;) {
    if (!processExists(pid)) return false;
    if (showsWindow(pid)) return true;
    asleep = allThreadsAsleep(pid) ? asleep + 1 : 0;
    if (asleep >= kIdlePollsInARow) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    qz::plat::sleepFor(poll);
  }
}

std::optional<TabIds> findBrowserTab(DWORD browserPid) {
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
    if (!tabTid || tabPid != *child) continue;
    return TabIds{tabPid, *tabTid};
  }
  return std::nullopt;
}

}  // namespace qz::rebrow
