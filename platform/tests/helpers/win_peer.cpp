// A peer process for the cross-process window tests: publishes a window (and children), reports
// what its procedure receives on stdout, one line each, flushed.
//   --uid N            drop to uid/gid N first (when started as root)
//   --class C --title T  the main window (default "QzPeer" / "Peer")
//   --child C          a child window of class C under the main window (repeatable)
//   --modal            after READY, run a modal dialog on the main thread until message 0x403
// Messages: 0x401 (sent) answers wParam * 3 and prints "SENT w modal=0|1"; WM_COPYDATA prints
// "COPYDATA kind=K size=N sum=S" (FNV-1a of the bytes) and answers the size; 0x402 starts timer
// 7 (50 ms), whose WM_TIMER prints "TIMER same-thread=0|1"; 0x404 makes the procedure busy for
// wParam milliseconds; 0x405 invalidates the window, whose WM_PAINT draws "Hello, World!" and a
// black frame; WM_DESTROY prints "DESTROY" and ends the loop.
#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qz/plat/dialog.h"
#include "qz/plat/message.h"
#include "qz/plat/paint.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"

using namespace qz::plat;

namespace {

HWND g_dialog = nullptr;
DWORD g_mainThread = 0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

uint64_t fnv1a(const void* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case msg::User + 1:
      say("SENT " + std::to_string(wParam) + " modal=" + (g_dialog ? "1" : "0"));
      return static_cast<LRESULT>(wParam * 3);
    case msg::CopyData: {
      auto* cd = reinterpret_cast<const CopyData*>(lParam);
      char buf[128];
      std::snprintf(buf, sizeof buf, "COPYDATA kind=%" PRIu64 " size=%u sum=%016" PRIx64,
                    static_cast<uint64_t>(cd->kind), cd->size, fnv1a(cd->data, cd->size));
      say(buf);
      return static_cast<LRESULT>(cd->size);
    }
    case msg::User + 2:
      (void)setTimer(window, 7, std::chrono::milliseconds(50));
      return 1;
    case msg::Timer:
      if (wParam == 7) {
        (void)killTimer(window, 7);
        say(std::string("TIMER same-thread=") +
            (static_cast<DWORD>(::gettid()) == g_mainThread ? "1" : "0"));
      }
      return 0;
    case msg::User + 3:
      if (g_dialog) (void)endDialog(g_dialog, 1);
      return 1;
    case msg::User + 4:
      say("BUSY start");
      std::this_thread::sleep_for(std::chrono::milliseconds(wParam));
      say("BUSY done");
      return 1;
    case msg::User + 5:
      (void)invalidateWindow(window);
      return 1;
    case msg::Paint: {
      PaintStruct ps;
      HDC dc = beginPaint(window, ps);
      textOut(dc, 0, 0, "Hello, World!");
      frameRect(dc, ps.paint, rgb(0, 0, 0));
      endPaint(window, ps);
      say("PAINT");
      return 0;
    }
    case msg::Close:
      say("CLOSE");
      break;
    case msg::Destroy:
      say("DESTROY");
      postQuitMessage(0);
      return 0;
    default:
      break;
  }
  return defaultWindowProcedure(window, message, wParam, lParam);
}

INT_PTR dialogProcedure(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message == msg::InitDialog) {
    g_dialog = dialog;
    say("DIALOG open");
    return QZ_TRUE;
  }
  return QZ_FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string className = "QzPeer", title = "Peer";
  std::vector<std::string> children;
  bool modal = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--uid") {
      auto id = static_cast<uid_t>(std::strtoul(next().c_str(), nullptr, 10));
      if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return 3;
    } else if (a == "--class") {
      className = next();
    } else if (a == "--title") {
      title = next();
    } else if (a == "--child") {
      children.push_back(next());
    } else if (a == "--modal") {
      modal = true;
    } else {
      return 2;
    }
  }
  // Dialogs here are this program's own business, not a user's.
  setUiProvider(makeHeadlessProvider());
  g_mainThread = ensureMessageQueue();
  for (const auto& c : std::vector<std::string>{className})
    if (!registerWindowClass({c, &procedure})) return 4;
  auto main = createWindow({className, title, style::Visible, nullptr, 0, 0, nullptr, 0, 0, 200,
                            100});
  if (!main) return 5;
  for (const auto& c : children) {
    (void)registerWindowClass({c, &procedure});
    if (!createWindow({c, c, style::Child | style::Visible, *main})) return 6;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "READY 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(*main));
  say(buf);
  if (modal) {
    DialogTemplate t{77, "Peer dialog", {}, false};
    auto r = runModalDialog(t, *main, &dialogProcedure);
    g_dialog = nullptr;
    say("DIALOG closed " + std::to_string(r.value_or(-1)));
  }
  Message m;
  while (getMessage(m) > 0) dispatchMessage(m);
  say("EXIT");
  return static_cast<int>(m.wParam);
}
