// The test sandbox itself: isolated ports, ended processes, collected sanitizer reports, a
// restored environment, and the staged package running from the sandbox.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>

#include <gtest/gtest.h>

#include "qz/plat/config.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

namespace {

using qz::testing::Sandbox;

// These tests drive the sandbox through the programs it starts and the process state it changes.
// Tests on the fixture get a ready sandbox, start a child, wait for it with a limit and then read
// its captured output or reports. The lifetime tests build a Sandbox in an inner scope instead,
// because what they check can be seen only after its destructor has run. The last test covers the
// rule for tests that need root and uses no sandbox.
constexpr int kSessionManagerPort = 3303;
// Upper limit for one child; a wait that runs out returns an empty status, which the tests assert
// on.
constexpr auto kWait = std::chrono::seconds(30);

// Binds 127.0.0.1:port; the socket, or -1 with errno.
int bindLoopback(int port) {
  // Close-on-exec keeps the port from leaking into programs started while the socket is open.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 5) != 0) {
    // close may change errno, and callers tell EADDRINUSE from other failures by it.
    int err = errno;
    close(s);
    errno = err;
    return -1;
  }
  return s;
}

std::string fixtureApp() { return qz::testing::packageDir() + "/QzFixtureApp.exe"; }

class SandboxProcessTest : public qz::testing::ProcessSandboxTest {};

TEST_F(SandboxProcessTest, TwoSandboxesBindTheSystemPortAtOnce) {
#if defined(QZ_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not support fork without exec in a threaded process";
#endif
  // Without a namespace of its own the port could be held by a real service on the host, so the
  // test is skipped, not failed.
  if (!sandbox().networkIsolated()) GTEST_SKIP() << "network namespaces are refused here";
  int mine = bindLoopback(kSessionManagerPort);
  ASSERT_GE(mine, 0) << std::strerror(errno);
  // The port is really taken here...
  EXPECT_EQ(bindLoopback(kSessionManagerPort), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // ...and two more sandboxes, each in its own namespace, bind it at the same time.
  int report[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(release[1]);  // or the release never reads as the end of the pipe
      close(report[0]);
      char verdict = 'F';
      int s = -1;
      // The child must enter its new namespace before it binds, since a socket belongs to the
      // namespace it was created in.
      if (qz::testing::enterNetworkNamespace() && (s = bindLoopback(kSessionManagerPort)) >= 0)
        verdict = 'B';
      (void)!write(report[1], &verdict, 1);
      char go;
      (void)!read(release[0], &go, 1);  // hold the port until both have reported
      // _exit skips the inherited fixture's teardown, which belongs to the parent alone.
      _exit(verdict == 'B' ? 0 : 1);
    }
  }
  for (int i = 0; i < 2; ++i) {
    char verdict = 0;
    // Both bytes must arrive before the release below, so there is a moment at which parent and
    // children all hold the port.
    ASSERT_EQ(read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'B') << "child " << i << " could not bind " << kSessionManagerPort;
  }
  close(release[1]);  // both hold the port now; let them go
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {report[0], report[1], release[0]}) close(fd);
  close(mine);
}

TEST_F(SandboxProcessTest, StagedProgramLoadsTheFixtureByItsWindowsPath) {
  // The result is a Windows path ending in a separator, so file names are simply appended to it.
  const std::string install = sandbox().stagePackage();
  // The program is started by its host path, as the system requires, but receives the library's
  // Windows path, so the program itself has to resolve it.
  pid_t pid = sandbox().spawn({sandbox().hostPath(install + "QzFixtureApp.exe"), "show",
                               install + "QzFixture.dll", "1"});
  auto status = sandbox().waitFor(pid, kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << sandbox().output("QzFixtureApp.exe", true);
  // No output name was given to spawn, so the output is filed under the program's own name.
  const std::string out = sandbox().output("QzFixtureApp.exe");
  EXPECT_NE(out.find("ordinal 1 = QzFixture_Add; QzFixture_Add(20, 22) = 42"), std::string::npos)
      << out;
  EXPECT_NE(out.find("FileVersion    2.5.0.17"), std::string::npos) << out;
  EXPECT_NE(out.find("OriginalFilename QzFixture.dll"), std::string::npos) << out;
}

TEST_F(SandboxProcessTest, ChildSanitizerReportIsCollected) {
#if !defined(QZ_SANITIZED) || defined(QZ_TSAN)
  GTEST_SKIP() << "needs the ASan/UBSan build";
#endif
  // UBSan reports reach the captured stderr, ASan reports its log_path file.
  const std::pair<const char*, const char*> cases[] = {{"ubsan", "signed integer overflow"},
                                                       {"asan", "heap-buffer-overflow"}};
  for (const auto& [mode, marker] : cases) {
    pid_t pid = sandbox().spawn({fixtureApp(), mode});
    auto status = sandbox().waitFor(pid, kWait);
    ASSERT_TRUE(status) << mode;
    // Ending by a signal and a nonzero code both count, as the two sanitizers need not stop in the
    // same way.
    EXPECT_FALSE(status->exited && status->code == 0) << mode;
    const auto reports = sandbox().sanitizerReports();
    // Exactly one report also shows that nothing is left over from the mode before.
    ASSERT_EQ(reports.size(), 1u) << mode;
    EXPECT_NE(reports[0].find(marker), std::string::npos) << reports[0];
    sandbox().clearSanitizerReports();  // expected here; anywhere else it fails the test
    EXPECT_TRUE(sandbox().sanitizerReports().empty());
  }
}

TEST_F(SandboxProcessTest, ChildrenSeeTheSandbox) {
  // Reads this process's own environment, which started children inherit.
  EXPECT_EQ(std::string(std::getenv("QZ_ROOT")), sandbox().root());
  EXPECT_EQ(std::string(std::getenv("QZ_RUNTIME_DIR")), sandbox().runtimeDir());
  EXPECT_EQ(std::string(std::getenv("QZ_UI")), "strict");
  EXPECT_EQ(std::string(std::getenv("QZ_UI_LOG")), sandbox().uiLog());
  // A Unix socket path has room for only 108 bytes on Linux, and the socket's name still has to
  // follow the folder.
  EXPECT_LT(sandbox().runtimeDir().size(), 40u) << "socket paths must stay short";
  EXPECT_EQ(qz::plat::config().root, sandbox().root());
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "no_proxy"})
    EXPECT_EQ(std::getenv(proxy), nullptr) << proxy;
}

// Plain tests: these create and end sandboxes themselves.
TEST(SandboxLifetime, DetachedChildIsAdoptedAndEnded) {
  // Declared outside the inner scope so that the process can be looked up after the sandbox is
  // gone.
  pid_t pid = -1;
  std::string out;
  {
    Sandbox sandbox;
    pid_t echo = sandbox.spawn({fixtureApp(), "echo", "detached hello"},
                               {.detached = true, .outputName = "echo"});
    ASSERT_GT(echo, 0);
    auto status = sandbox.waitFor(echo, kWait);  // adopted, so this process can wait for it
    ASSERT_TRUE(status);
    // The program echoes to both captured streams, and each must be complete once the wait has
    // returned.
    EXPECT_EQ(sandbox.output("echo"), "detached hello\n");
    EXPECT_EQ(sandbox.output("echo", true), "detached hello\n");

    pid = sandbox.spawn({fixtureApp(), "sleep", "1000"}, {.detached = true});
    ASSERT_GT(pid, 0);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in brackets and may itself hold spaces or brackets, so the fields
    // are read from behind the last ')'. From "812 (a b) S 700" this leaves "S 700": the state,
    // then the parent.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    EXPECT_EQ(ppid, getpid()) << "the detached child is adopted by the sandbox";
    // An empty status means the time ran out; the child keeps running, so that ending it is left
    // to the destructor.
    EXPECT_FALSE(sandbox.waitFor(pid, std::chrono::milliseconds(50))) << "still running";
  }
  // Signal 0 only asks whether the process exists. An ended child that nobody waited for would
  // still be found, so ESRCH proves it was reaped too.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the sandbox ended and reaped the detached child";
}

TEST(SandboxLifetime, EnvironmentIsRestored) {
  // Two variables are set and one is unset beforehand, so that restoring is checked for both
  // kinds.
  setenv("http_proxy", "http://proxy.invalid:3128", 1);
  setenv("ProgramFiles", "D:\\Elsewhere", 1);
  unsetenv("QZ_WINVER");
  {
    Sandbox sandbox({.env = {{"QZ_WINVER", "5.1"}}});
    EXPECT_EQ(std::getenv("http_proxy"), nullptr);
    EXPECT_EQ(std::getenv("ProgramFiles"), nullptr);
    // The configuration must follow the changed environment, not keep values read before the
    // sandbox existed.
    EXPECT_EQ(qz::plat::config().winverMajor, 5u);
    // Set after construction, so the sandbox has to record later changes too and undo them at its
    // end.
    sandbox.setEnv("TEMP", std::string("C:\\t"));
  }
  EXPECT_STREQ(std::getenv("http_proxy"), "http://proxy.invalid:3128");
  EXPECT_STREQ(std::getenv("ProgramFiles"), "D:\\Elsewhere");
  EXPECT_EQ(std::getenv("QZ_WINVER"), nullptr);
  EXPECT_EQ(std::getenv("TEMP"), nullptr);
  // Back to the default of 6, so the configuration is read again after the sandbox ends.
  EXPECT_EQ(qz::plat::config().winverMajor, 6u);
  // Cleans up for later tests in the same process.
  unsetenv("http_proxy");
  unsetenv("ProgramFiles");
}


// A test that needs root runs as root, is skipped elsewhere, and fails instead when CI is set.
TEST(RequireRoot, SkipsOnlyOutsideCi) {
  using qz::testing::Requirement;
  // Both inputs are passed in as plain values, so each combination can be tested whoever runs the
  // test and wherever it runs.
  struct Case {
    bool root;
    const char* ci;
    Requirement expected;
  };
  // An empty CI variable counts as unset, while any of the nonempty values here turns a skip into
  // a failure. With root, CI makes no difference.
  const Case cases[] = {
      {true, nullptr, Requirement::Met},  {true, "true", Requirement::Met},
      {false, nullptr, Requirement::Skip}, {false, "", Requirement::Skip},
      {false, "true", Requirement::Fail},  {false, "1", Requirement::Fail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qz::testing::rootRequirement(c.root, c.ci), c.expected)
        << "root " << c.root << ", CI " << (c.ci ? c.ci : "(unset)");
}

}  // namespace
