// Rebrow as a program; see qz/rebrow/program.h.
#include "qz/rebrow/program.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "qz/plat/message.h"
#include "qz/plat/named_mutex.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"
#include "qz/rebrow/server.h"
#include "qz/rebrow/service.h"
#include "qz/rebrow/settings.h"

namespace qz::rebrow {
namespace {

// What the window procedure reaches: set before the window is created, cleared after the loop.
struct Program {
  RestartService* service = nullptr;
  RebrowServer* server = nullptr;
  std::thread watch;
  std::atomic<bool> watchRunning{false};
};
Program* g_program = nullptr;

void showBindFailure() {
  (void)qz::plat::messageBox(nullptr, kBindFailureText, kBindFailureCaption,
                             qz::plat::msgbox::Ok | qz::plat::msgbox::SystemModal);
}

void onTick(HWND window) {
  Program& p = *g_program;
  if (p.service->mayEnd() && p.service->busy() == 0 && p.server->openConnections() == 0) {
    (void)qz::plat::destroyWindow(window);
    return;
  }
  // One watch pass at a time: a tick that finds the last one still running skips its turn.
  if (p.watchRunning.load()) return;
  if (p.watch.joinable()) p.watch.join();
  p.watchRunning = true;
  try {
    p.watch = std::thread([&p] {
      p.service->watchPass();
      p.watchRunning = false;
    });
  } catch (const std::system_error&) {
    p.watchRunning = false;  // no thread this time; the next tick tries again
  }
}

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case qz::plat::msg::Create:
      if (!g_program || g_program->server->start(&showBindFailure) != 0) return -1;
      if (!qz::plat::setTimer(window, kWatchTimerId, g_program->service->settings().watchInterval))
        return -1;
      return 0;
    case qz::plat::msg::Timer:
      if (wParam == kWatchTimerId && g_program) onTick(window);
      return 0;
    case qz::plat::msg::Destroy:
      (void)qz::plat::killTimer(window, kWatchTimerId);
      qz::plat::postQuitMessage(0);
      return 0;
    default:
      return qz::plat::defaultWindowProcedure(window, message, wParam, lParam);
  }
}

}  // namespace

std::string loadString(int id) {
  switch (id) {
    case kIdsTitle:
      return "Rebrow";
    case kIdsClass:
      return "REBROW";
    default:
      return {};
  }
}

int runRebrow() {
  // 1. The two locks.
  auto tableMutex = qz::plat::NamedMutex::create(kTableMutexName);
  auto restartMutex = qz::plat::NamedMutex::create(kRestartMutexName);
  if (!tableMutex || !restartMutex) return -1;

  // 2. Title and class; 3. one instance per user session.
  const std::string title = loadString(kIdsTitle);
  const std::string className = loadString(kIdsClass);
  (void)qz::plat::registerWindowClass({className, &procedure});
  if (qz::plat::findWindow(className.c_str(), title.c_str()) != nullptr) return 0;

  // 4. The hidden window; its creation starts the server and the timer.
  RestartService service(settingsFromEnvironment(), *tableMutex, *restartMutex);
  RebrowServer server(service);
  Program program;
  program.service = &service;
  program.server = &server;
  g_program = &program;
  qz::plat::WindowSpec spec;
  spec.className = className;
  spec.title = title;
  auto window = qz::plat::createWindow(spec);

  // 5. The loop, then the end.
  if (window) {
    qz::plat::Message m;
    while (qz::plat::getMessage(m) > 0) qz::plat::dispatchMessage(m);
  }
  // The server and the watch pass go first: both use the mutexes.
  const bool ended = server.stop();
  if (program.watch.joinable()) program.watch.join();
  g_program = nullptr;
  if (!ended) {
    // A connection thread did not end in time: leave without running destructors under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  tableMutex->close();
  restartMutex->close();
  return 0;
}

}  // namespace qz::rebrow
