// Windows across processes: published records found by class and title, child search, window to
// process and thread, sends processed inside the owner's modal loop, copy-data bytes, timers on
// the owner thread, send time-outs, the uid rules of the endpoint, and paint logs read from
// another process. The peer is the helper program qz_win_peer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/config.h"
#include "qz/plat/message.h"
#include "qz/plat/paint.h"
#include "qz/plat/window.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace qz::plat;
using namespace std::chrono_literals;

// Bounds on a hang, never expectations about speed.
constexpr auto kLongWait = 30s;

class WindowProcessTest : public qz::testing::SandboxTest {
 protected:
  struct Peer {
    pid_t pid = 0;
    HWND window = nullptr;
    std::string name;
  };

  // Starts qz_win_peer and waits for its READY line.
  Peer start(const std::string& name, std::vector<std::string> args) {
    Peer p;
    p.name = name;
    args.insert(args.begin(), QZ_WIN_PEER);
    qz::testing::SpawnOptions o;
    o.outputName = name;
    p.pid = sandbox().spawn(args, o);
    auto line = waitForLine(p, "READY ");
    if (!line.empty())
      p.window = reinterpret_cast<HWND>(std::strtoull(line.c_str() + 6, nullptr, 16));
    return p;
  }

  std::string output(const Peer& p) { return sandbox().output(p.name); }

  // The first output line starting with `prefix`, waiting for it; empty when it never came.
  std::string waitForLine(const Peer& p, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = output(p);
      size_t pos = 0;
      while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string line = out.substr(pos, nl - pos);
        if (line.rfind(prefix, 0) == 0) return line;
        pos = nl + 1;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no line \"" << prefix << "\" from " << p.name << "; output:\n" << output(p);
    return {};
  }

  int exitCode(const Peer& p) {
    auto st = sandbox().waitFor(p.pid, kLongWait);
    return st && st->exited ? st->code : -1;
  }
};

TEST_F(WindowProcessTest, AWindowIsFoundFromAnotherProcessAndGoneWhenItsProcessIsKilled) {
  // Title with a line feed and a percent sign: the record keeps it whole.
  const std::string title = "Peer one\n100%";
  auto peer = start("finder", {"--class", "QzPeerFrame", "--title", title, "--child",
                               "QzPeerTab", "--child", "QzPeerTab2"});
  ASSERT_NE(peer.window, nullptr);

  EXPECT_EQ(findWindow("qzpeerframe", "PEER ONE\n100%"), peer.window) << "class and title without case";
  EXPECT_EQ(findWindow("QzPeerFrame", nullptr), peer.window);
  EXPECT_EQ(findWindow(nullptr, title.c_str()), peer.window);
  EXPECT_EQ(findWindow("QzPeerFrame", "other"), nullptr);
  EXPECT_EQ(findWindow("QzPeerTab", nullptr), nullptr) << "children are not top-level";
  EXPECT_TRUE(isWindow(peer.window));
  EXPECT_EQ(windowClassName(peer.window).value_or(""), "QzPeerFrame");
  EXPECT_EQ(windowText(peer.window).value_or(""), title);
  EXPECT_TRUE(isWindowVisible(peer.window));
  DWORD pid = 0;
  auto tid = windowThreadId(peer.window, &pid);
  ASSERT_TRUE(tid.ok());
  EXPECT_EQ(pid, static_cast<DWORD>(peer.pid));
  EXPECT_EQ(*tid, static_cast<DWORD>(peer.pid)) << "created on the peer's main thread";

  auto top = topLevelWindows();
  EXPECT_NE(std::find(top.begin(), top.end(), peer.window), top.end());

  // Child search: by class, and the one after a given child.
  HWND tab = findChildWindow(peer.window, nullptr, "QzPeerTab", nullptr);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(parentWindow(tab).value_or(nullptr), peer.window);
  HWND second = findChildWindow(peer.window, tab, nullptr, nullptr);
  EXPECT_EQ(windowClassName(second).value_or(""), "QzPeerTab2");
  EXPECT_EQ(findChildWindow(peer.window, second, nullptr, nullptr), nullptr);
  auto children = childWindows(peer.window);
  ASSERT_TRUE(children.ok());
  EXPECT_EQ(*children, (std::vector<HWND>{tab, second}));

  ASSERT_EQ(::kill(peer.pid, SIGKILL), 0);
  (void)sandbox().waitFor(peer.pid, kLongWait);
  EXPECT_EQ(findWindow("QzPeerFrame", nullptr), nullptr);
  EXPECT_FALSE(isWindow(peer.window));
  EXPECT_FALSE(isWindow(tab));
  EXPECT_EQ(postMessage(peer.window, msg::User, 0, 0).error(), QZ_ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(sendMessageWithTimeout(peer.window, msg::User, 0, 0, 1s).error(),
            QZ_ERROR_INVALID_WINDOW_HANDLE);
  // The stale records were removed by the searches above.
  const fs::path folder = fs::path(config().runtimeDir) / "windows";
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find("w-"), std::string::npos) << e.path();
}

TEST_F(WindowProcessTest, ASendIsProcessedInsideTheOwnersModalLoopWhileTheSenderWaits) {
  auto peer = start("modal", {"--modal"});
  ASSERT_NE(peer.window, nullptr);
  ASSERT_FALSE(waitForLine(peer, "DIALOG open").empty());

  EXPECT_EQ(sendMessage(peer.window, msg::User + 1, 21, 0), 63);
  EXPECT_FALSE(waitForLine(peer, "SENT 21 modal=1").empty());

  // A posted message is also handled inside the modal loop: it ends the dialog.
  ASSERT_TRUE(postMessage(peer.window, msg::User + 3, 0, 0).ok());
  EXPECT_FALSE(waitForLine(peer, "DIALOG closed 1").empty());
  EXPECT_EQ(sendMessage(peer.window, msg::User + 1, 2, 0), 6);
  EXPECT_FALSE(waitForLine(peer, "SENT 2 modal=0").empty());

  // WM_CLOSE from another process: the default handling destroys the window, the program ends.
  ASSERT_TRUE(postMessage(peer.window, msg::Close, 0, 0).ok());
  EXPECT_EQ(exitCode(peer), 0);
  EXPECT_NE(output(peer).find("CLOSE\nDESTROY\n"), std::string::npos) << output(peer);
}

TEST_F(WindowProcessTest, CopyDataBytesArriveWholeAndOnlyBySend) {
  auto peer = start("copydata", {});
  ASSERT_NE(peer.window, nullptr);
  struct Case {
    ULONG_PTR kind;
    size_t size;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{16, 4097}, Case{32, 1 << 20}}) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 7 + c.kind) & 0xFF);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes) {
      h ^= b;
      h *= 1099511628211ull;
    }
    CopyData cd{c.kind, static_cast<DWORD>(c.size), c.size ? bytes.data() : nullptr};
    EXPECT_EQ(sendMessage(peer.window, msg::CopyData, 0, reinterpret_cast<LPARAM>(&cd)),
              static_cast<LRESULT>(c.size));
    char expect[128];
    std::snprintf(expect, sizeof expect, "COPYDATA kind=%zu size=%zu sum=%016llx",
                  static_cast<size_t>(c.kind), c.size, static_cast<unsigned long long>(h));
    EXPECT_FALSE(waitForLine(peer, expect).empty());
  }
  CopyData small{1, 3, "abc"};
  EXPECT_EQ(postMessage(peer.window, msg::CopyData, 0, reinterpret_cast<LPARAM>(&small)).error(),
            QZ_ERROR_MESSAGE_SYNC_ONLY);
  CopyData huge{1, kMaxCopyDataBytes + 1, "x"};
  EXPECT_EQ(sendMessageWithTimeout(peer.window, msg::CopyData, 0, reinterpret_cast<LPARAM>(&huge),
                                   5s)
                .error(),
            QZ_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(postMessage(peer.window, msg::Close, 0, 0).ok());
  EXPECT_EQ(exitCode(peer), 0);
}

TEST_F(WindowProcessTest, TimerFiresOnTheOwnerThreadAndPaintLogIsReadFromAnotherProcess) {
  auto peer = start("timer", {});
  ASSERT_NE(peer.window, nullptr);
  EXPECT_EQ(sendMessage(peer.window, msg::User + 2, 0, 0), 1);
  EXPECT_FALSE(waitForLine(peer, "TIMER same-thread=1").empty());

  ASSERT_FALSE(waitForLine(peer, "PAINT").empty());  // the first paint of a visible window
  auto log = paintLogText(peer.window);
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(*log, "text 0,0 \"Hello, World!\"\nframe 0,0,200,100 #000000\n");
  ASSERT_TRUE(postMessage(peer.window, msg::Close, 0, 0).ok());
  EXPECT_EQ(exitCode(peer), 0);
}

TEST_F(WindowProcessTest, ASendToABusyOwnerTimesOutAndIsNeverDeliveredLater) {
  auto peer = start("busy", {});
  ASSERT_NE(peer.window, nullptr);
  ASSERT_TRUE(postMessage(peer.window, msg::User + 4, 1500, 0).ok());  // busy for 1.5 s
  ASSERT_FALSE(waitForLine(peer, "BUSY start").empty());
  auto r = sendMessageWithTimeout(peer.window, msg::User + 1, 99, 0, 200ms);
  EXPECT_EQ(r.error(), QZ_ERROR_TIMEOUT);
  ASSERT_FALSE(waitForLine(peer, "BUSY done").empty());
  EXPECT_EQ(sendMessage(peer.window, msg::User + 1, 5, 0), 15);
  ASSERT_FALSE(waitForLine(peer, "SENT 5").empty());
  EXPECT_EQ(output(peer).find("SENT 99"), std::string::npos) << "a withdrawn send ran";
  ASSERT_TRUE(postMessage(peer.window, msg::Close, 0, 0).ok());
  EXPECT_EQ(exitCode(peer), 0);
}

// The endpoint's uid rules need a receiver of another user: root only.
TEST_F(WindowProcessTest, RootMayOnlyCloseOrDestroyAndOtherUsersAreRefused) {
  QZ_REQUIRE_ROOT("to run the peer as another user");
  constexpr uid_t kPeerUid = 65534;  // nobody
  constexpr uid_t kOtherUid = 65533;
  // The peer's own runtime folder, private to its user.
  char tmpl[] = "/tmp/qzwin-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string runtime = tmpl;
  ASSERT_EQ(::chown(runtime.c_str(), kPeerUid, kPeerUid), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  sandbox().setEnv("QZ_RUNTIME_DIR", runtime);
  reloadConfig();

  auto peer = start("nobody", {"--uid", std::to_string(kPeerUid), "--class", "QzPeerUser"});
  ASSERT_NE(peer.window, nullptr);
  EXPECT_EQ(findWindow("QzPeerUser", nullptr), peer.window);

  // uid 0 may not send anything else.
  EXPECT_EQ(sendMessageWithTimeout(peer.window, msg::User + 1, 1, 0, 5s).error(),
            QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(postMessage(peer.window, msg::User + 3, 0, 0).error(), QZ_ERROR_ACCESS_DENIED);

  // Another user is refused by the endpoint itself (the folders are opened up so that it gets
  // that far).
  ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((runtime + "/windows").c_str(), 0711), 0);
  const std::string sock = runtime + "/windows/proc-" + std::to_string(peer.pid) + ".sock";
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(10);
    auto r = sendMessageWithTimeout(peer.window, msg::Destroy, 0, 0, 5s);
    ::_exit(!r.ok() && r.error() == QZ_ERROR_ACCESS_DENIED ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output(peer).find("DESTROY"), std::string::npos);

  // WM_DESTROY from uid 0 is accepted: the peer ends.
  EXPECT_TRUE(sendMessageWithTimeout(peer.window, msg::Destroy, 0, 0, 5s).ok());
  EXPECT_EQ(exitCode(peer), 0);
  EXPECT_NE(output(peer).find("DESTROY"), std::string::npos);
  fs::remove_all(runtime);
}

}  // namespace
