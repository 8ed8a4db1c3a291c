// Processes: Windows command-line splitting, starts without a shell (show state, environment,
// descriptors, folder, detached starts), exit codes, the pid-reuse guard, parent and child.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/testing/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::plat::kStillActive;
using qz::plat::Process;
using qz::plat::StartOptions;

namespace {

// Generous: these are bounds on a hang, never expectations about speed.
constexpr auto kLongWait = 60s;

// ---------------------------------------------------------------------------------------------
// Command-line splitting

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

const SplitCase kCommandLines[] = {
    {"", {}},
    {"  \t ", {}},
    {"prog a b", {"prog", "a", "b"}},
    {"  prog \t a   b  ", {"prog", "a", "b"}},
    {R"("C:\Program Files\Varentis\Sesmond.exe" /s)", {R"(C:\Program Files\Varentis\Sesmond.exe)", "/s"}},
    // The program name takes backslashes literally and quotes only group.
    {R"(C:\"Program Files"\x.exe a)", {R"(C:\Program Files\x.exe)", "a"}},
    {R"(C:\dir\ a)", {R"(C:\dir\)", "a"}},
    {R"(p "a b" c)", {"p", "a b", "c"}},
    {R"(p a"b c"d)", {"p", "ab cd"}},
    // Backslashes not before a quote stay as they are.
    {R"(p \\server\share a\\b)", {"p", R"(\\server\share)", R"(a\\b)"}},
    // 2n+1 backslashes before a quote: n backslashes and a literal quote.
    {R"(p a\"b)", {"p", R"(a"b)"}},
    {R"(p a\\\"b)", {"p", R"(a\"b)"}},
    // 2n backslashes before a quote: n backslashes, and the quote opens or closes quoting.
    {R"(p a\\"b c")", {"p", R"(a\b c)"}},
    {R"(p "C:\dir\\" next)", {"p", R"(C:\dir\)", "next"}},
    // "" inside quotes is one literal quote, and quoting goes on.
    {R"(p "a""b c")", {"p", R"(a"b c)"}},
    {R"(p """")", {"p", R"(")"}},
    {R"(p "" x)", {"p", "", "x"}},
    // An unterminated quote runs to the end.
    {R"(p "a b)", {"p", "a b"}},
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  for (const auto& c : kCommandLines) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qz::plat::splitCommandLine(c.line), c.words);
  }
}

TEST(CommandLine, ParametersHaveNoProgramNameRule) {
  // The same text as a program name and as parameters: backslash-quote differs.
  EXPECT_EQ(qz::plat::splitCommandLine(R"(C:\"x y")"), std::vector<std::string>{R"(C:\x y)"});
  EXPECT_EQ(qz::plat::splitArguments(R"(C:\"x y")"), (std::vector<std::string>{R"(C:"x)", "y"}));
  EXPECT_EQ(qz::plat::splitArguments(R"(  -i  "c d" )"), (std::vector<std::string>{"-i", "c d"}));
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> words = {
      "plain", "", "two words", R"(a"b)", R"(C:\dir\)", R"(C:\my dir\)", R"(\\"\)", "\t", R"(x\\)",
      R"("")"};
  std::string line = "prog";
  for (const auto& w : words) {
    SCOPED_TRACE(w);
    EXPECT_EQ(qz::plat::splitArguments(qz::plat::quoteArgument(w)), std::vector<std::string>{w});
    line += " " + qz::plat::quoteArgument(w);
  }
  std::vector<std::string> expected{"prog"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(qz::plat::splitCommandLine(line), expected);
}

TEST(CommandLine, RawCommandLineJoinsWithSingleBlanks) {
  EXPECT_EQ(qz::plat::joinCommandLine({"qz_setup.exe", "-i", "c"}), "qz_setup.exe -i c");
  EXPECT_EQ(qz::plat::joinCommandLine({}), "");
}

// ---------------------------------------------------------------------------------------------
// Started processes

std::string childWindowsPath() { return qz::plat::toWindowsPath(QZ_PROC_CHILD); }

// The helper's command line: its quoted Windows path and the given words.
std::string childCommandLine(const std::vector<std::string>& words) {
  std::string line = qz::plat::quoteArgument(childWindowsPath());
  for (const auto& w : words) line += " " + qz::plat::quoteArgument(w);
  return line;
}

std::map<std::string, std::vector<std::string>> readReport(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    out[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return out;
}

bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ProcStatus {
  char state = '?';
  pid_t ppid = 0;
};

// The test's own reading of /proc, independent of the platform's.
std::vector<std::pair<pid_t, ProcStatus>> processesWithParent(pid_t parent) {
  std::vector<std::pair<pid_t, ProcStatus>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    ProcStatus st;
    fields >> st.state >> st.ppid;
    if (st.ppid == parent) out.emplace_back(std::stoi(name), st);
  }
  return out;
}

class ProcessTest : public qz::testing::SandboxTest {
 protected:
  // A file in the sandbox that a waiting child ends on.
  std::string flag(const std::string& name) { return sandbox().dir() + "/" + name; }
  static void touch(const std::string& path) { std::ofstream(path) << "go"; }

  Process startWaiting(const std::string& flagPath, int code, const StartOptions& o = {}) {
    auto p = qz::plat::startProcess("", childCommandLine({"until", flagPath, std::to_string(code)}), o);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? std::move(*p) : Process();
  }
};

TEST_F(ProcessTest, ExitCodeIsStillActiveWhileRunningThenTheChildsCode) {
  const std::string go = flag("go");
  Process child = startWaiting(go, 42);
  ASSERT_TRUE(child.valid());
  EXPECT_TRUE(child.isChild());
  EXPECT_EQ(child.exitCode().value_or(0), kStillActive);
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.waitForExit(0ms).value_or(true), false);

  // A second handle to the same child, taken while it runs, shares its exit code.
  auto second = Process::open(child.id());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->isChild());

  touch(go);
  ASSERT_EQ(child.waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(child.exitCode().value_or(0), 42u);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(second->exitCode().value_or(0), 42u);
  // Reaped: no zombie of it is left.
  for (const auto& [pid, st] : processesWithParent(getpid())) EXPECT_NE(pid, static_cast<pid_t>(child.id()));
}

TEST_F(ProcessTest, ExitCodesOfChildrenComeThrough) {
  for (int code : {0, 1, 3, 255}) {
    SCOPED_TRACE(code);
    auto p = qz::plat::startProcess(childWindowsPath(), childCommandLine({"exit", std::to_string(code)}));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->waitForExit(kLongWait).value_or(false), true);
    EXPECT_EQ(p->exitCode().value_or(1000u), static_cast<DWORD>(code));
  }
}

TEST_F(ProcessTest, TerminateGivesItsExitCodeAndRefusesAnEndedProcess) {
  Process child = startWaiting(flag("never"), 0);
  ASSERT_TRUE(child.terminate(7).ok());
  ASSERT_EQ(child.waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(child.exitCode().value_or(0), 7u);
  EXPECT_EQ(child.terminate(8).error(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(child.exitCode().value_or(0), 7u);
}

// A handle to an ended process whose pid now belongs to another process (simulated by a start
// time that does not match) never reports that process, never reaps it and never kills it.
TEST_F(ProcessTest, HandleOfAnEndedProcessIgnoresANewProcessWithItsPid) {
  Process current = startWaiting(flag("go"), 5);
  ASSERT_TRUE(current.valid());
  ASSERT_NE(current.startTime(), 0u);
  Process stale = Process::openForTesting(current.id(), current.startTime() - 1);

  EXPECT_FALSE(stale.running());
  EXPECT_EQ(stale.exitCode().value_or(kStillActive), 0u);
  EXPECT_EQ(stale.waitForExit(0ms).value_or(false), true);
  EXPECT_EQ(stale.terminate(1).error(), QZ_ERROR_ACCESS_DENIED);

  EXPECT_TRUE(current.running());
  touch(flag("go"));
  ASSERT_EQ(current.waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(current.exitCode().value_or(0), 5u);  // still ours to reap, with its real code
}

TEST_F(ProcessTest, OpenFollowsNonChildrenAndRefusesUnknownIds) {
  auto parent = Process::open(static_cast<DWORD>(getppid()));
  ASSERT_TRUE(parent.ok()) << parent.error();
  EXPECT_FALSE(parent->isChild());
  EXPECT_TRUE(parent->running());
  EXPECT_EQ(parent->exitCode().value_or(0), kStillActive);
  EXPECT_EQ(parent->waitForExit(0ms).value_or(true), false);

  EXPECT_EQ(Process::open(0x7ffffff0).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Process().exitCode().error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(qz::plat::currentProcessId(), static_cast<DWORD>(getpid()));
}

TEST_F(ProcessTest, ParentAndFirstChild) {
  Process older = startWaiting(flag("go"), 0);
  Process younger = startWaiting(flag("go"), 0);
  const auto self = static_cast<DWORD>(getpid());

  EXPECT_EQ(qz::plat::parentProcessId(younger.id()).value_or(0), self);
  EXPECT_EQ(qz::plat::firstChildProcess(self).value_or(0), older.id());
  EXPECT_EQ(qz::plat::firstChildProcess(older.id()).error(), QZ_ERROR_NOT_FOUND);

  // An ended child (even before it is reaped) is no longer the first child.
  ASSERT_TRUE(older.terminate(1).ok());
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (qz::plat::firstChildProcess(self).value_or(0) == older.id() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(qz::plat::firstChildProcess(self).value_or(0), younger.id());
  touch(flag("go"));
  EXPECT_EQ(younger.waitForExit(kLongWait).value_or(false), true);
}

TEST_F(ProcessTest, ThreadsOfAProcessAndWaitingForItToBeIdle) {
  const auto self = static_cast<DWORD>(getpid());
  EXPECT_TRUE(qz::plat::processHasThread(self, static_cast<DWORD>(gettid())));
  EXPECT_FALSE(qz::plat::processHasThread(self, 0x7FFFFFF0));
  EXPECT_FALSE(qz::plat::processHasThread(0, 0));

  // A child waiting for its file sleeps: idle. A spinning one never is: the wait times out.
  Process waiting = startWaiting(flag("go"), 0);
  EXPECT_TRUE(qz::plat::processHasThread(waiting.id(), waiting.id()));
  EXPECT_TRUE(qz::plat::waitForInputIdle(waiting.id(), kLongWait, 10ms).ok());
  auto busy = qz::plat::startProcess("", childCommandLine({"spin", flag("stop")}));
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(qz::plat::waitForInputIdle(busy->id(), 200ms, 10ms).error(), QZ_ERROR_TIMEOUT);

  touch(flag("stop"));
  touch(flag("go"));
  EXPECT_EQ(busy->waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(waiting.waitForExit(kLongWait).value_or(false), true);
  // Gone: no threads, and nothing to wait for.
  EXPECT_FALSE(qz::plat::processHasThread(waiting.id(), waiting.id()));
  EXPECT_EQ(qz::plat::waitForInputIdle(waiting.id(), kLongWait, 10ms).error(),
            QZ_ERROR_INVALID_PARAMETER);
}

// What a child is started with: its words, its show state, no protected-mode flag, no inherited
// descriptors above 2, the folder asked for; the same for detached starts, which also get none of
// our standard streams (the null device, or their own log files when a folder is set for them).
struct StartCase {
  const char* name;
  std::optional<int> show;
  bool detached;
  bool logFolder = false;
};

// What descriptors 0 to 2 of this process stand for, as the child reports its own.
std::string ourStandardStreams() {
  std::string list;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    list += (fd == 0 ? "" : ",") + (ec ? std::string("closed") : target.string());
  }
  return list;
}

TEST_F(ProcessTest, ChildSeesItsWordsShowStateAndNothingElse) {
  sandbox().setEnv("QZ_IE_PROTECTED_MODE", "1");
  sandbox().setEnv("QZ_SHOW", "5");  // our own show state is not passed on
  // A descriptor that is not close-on-exec: the child must not get it anyway.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  fs::create_directories(sandbox().hostPath("C:\\work dir"));
  const std::string folder = fs::canonical(sandbox().hostPath("C:\\work dir"));

  const StartCase cases[] = {
      {"hidden", qz::plat::kShowHide, false},
      {"normal", qz::plat::kShowNormal, false},
      {"none", std::nullopt, false},
      {"detached", qz::plat::kShowHide, true},
      {"detached with a log folder", qz::plat::kShowHide, true, true},
  };
  const std::string logs = sandbox().dir() + "/detached-logs";
  fs::create_directories(logs);
  const std::string childName = fs::path(QZ_PROC_CHILD).filename().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().setEnv(qz::plat::kDetachedLogDirVariable,
                     c.logFolder ? std::optional<std::string>(logs) : std::nullopt);
    const std::string out = flag(std::string("report-") + c.name);
    StartOptions o;
    o.show = c.show;
    o.detached = c.detached;
    o.currentDirectory = "C:\\WORK DIR";  // found without regard to case
    auto p = qz::plat::startProcess("", childCommandLine({"report", out, "two words", R"(a"b)", ""}), o);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->isChild(), !c.detached);
    ASSERT_TRUE(waitForFile(out));
    auto r = readReport(out);
    EXPECT_EQ(r["argc"], std::vector<std::string>{"6"});
    EXPECT_EQ(r["arg"], (std::vector<std::string>{childWindowsPath(), "report", out, "two words",
                                                  R"(a"b)", ""}));
    EXPECT_EQ(r["show"], std::vector<std::string>{c.show ? std::to_string(*c.show) : "none"});
    EXPECT_EQ(r["protected"], std::vector<std::string>{"none"});
    EXPECT_EQ(r["fds"], std::vector<std::string>{"none"});
    EXPECT_EQ(r["cwd"], std::vector<std::string>{folder});
    // A detached program runs in a session of its own.
    ASSERT_EQ(r["session"].size(), 1u);
    EXPECT_EQ(r["session"][0] != std::to_string(getsid(0)), c.detached);
    const std::string stdio = !c.detached ? ourStandardStreams()
                              : c.logFolder
                                  ? "/dev/null," + logs + "/" + childName + ".out," + logs + "/" +
                                        childName + ".err"
                                  : "/dev/null,/dev/null,/dev/null";
    EXPECT_EQ(r["stdio"], std::vector<std::string>{stdio});
    EXPECT_EQ(p->waitForExit(kLongWait).value_or(false), true);
  }
  ::close(leaked);
}

// The intermediate process of a detached start is reaped before the start returns, and the
// program itself is not our child: nothing is left as a zombie here.
TEST_F(ProcessTest, DetachedStartLeavesNoZombie) {
  const std::string go = flag("go");
  StartOptions o;
  o.detached = true;
  Process program = startWaiting(go, 3, o);
  ASSERT_TRUE(program.valid());
  EXPECT_FALSE(program.isChild());
  EXPECT_EQ(program.exitCode().value_or(0), kStillActive);

  for (const auto& [pid, st] : processesWithParent(getpid()))
    EXPECT_NE(st.state, 'Z') << "zombie child " << pid;

  touch(go);
  ASSERT_EQ(program.waitForExit(kLongWait).value_or(false), true);
  // Not our child: its code cannot be observed.
  EXPECT_EQ(program.exitCode().value_or(kStillActive), 0u);
}

TEST_F(ProcessTest, ProgramLookupAndStartErrors) {
  // A copy of the child under another name: found without regard to case, ".exe" added.
  const std::string tools = sandbox().hostPath("C:\\Tools");
  fs::create_directories(tools);
  fs::copy_file(QZ_PROC_CHILD, tools + "/Helper.exe");
  std::ofstream(tools + "/readme.txt") << "a document\n";
  std::ofstream(tools + "/notelf.exe") << "not a program\n";
  fs::permissions(tools + "/notelf.exe", fs::perms::owner_all);

  auto byCase = qz::plat::startProcess("C:\\TOOLS\\helper", "helper exit 9");
  ASSERT_TRUE(byCase.ok()) << byCase.error();
  EXPECT_EQ(byCase->waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(byCase->exitCode().value_or(0), 9u);

  auto shell = qz::plat::shellExecute("C:\\Tools\\Helper.exe", "exit 4");
  ASSERT_TRUE(shell.ok()) << shell.error();
  EXPECT_EQ(shell->waitForExit(kLongWait).value_or(false), true);
  EXPECT_EQ(shell->exitCode().value_or(0), 4u);

  struct ErrorCase {
    const char* what;
    qz::plat::Result<Process> result;
    DWORD error;
  };
  StartOptions missingFolder;
  missingFolder.currentDirectory = "C:\\no such folder";
  ErrorCase cases[] = {
      {"missing program", qz::plat::startProcess("C:\\Tools\\missing.exe", ""), QZ_ERROR_FILE_NOT_FOUND},
      {"empty command", qz::plat::startProcess("", "   "), QZ_ERROR_INVALID_PARAMETER},
      {"not executable", qz::plat::startProcess("C:\\Tools\\readme.txt", ""), QZ_ERROR_ACCESS_DENIED},
      {"not a program", qz::plat::startProcess("C:\\Tools\\notelf.exe", ""), QZ_ERROR_BAD_EXE_FORMAT},
      {"missing folder", qz::plat::startProcess("C:\\Tools\\Helper.exe", "", missingFolder),
       QZ_ERROR_PATH_NOT_FOUND},
      {"shell: document", qz::plat::shellExecute("C:\\Tools\\readme.txt", ""), QZ_ERROR_NO_ASSOCIATION},
      {"shell: no magic", qz::plat::shellExecute("C:\\Tools\\notelf.exe", ""), QZ_ERROR_NO_ASSOCIATION},
      {"shell: missing", qz::plat::shellExecute("C:\\Tools\\gone.exe", ""), QZ_ERROR_FILE_NOT_FOUND},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error(), c.error);
  }
}

TEST_F(ProcessTest, StartupShowStateReadsOnlyValidValues) {
  const std::pair<std::optional<std::string>, std::optional<int>> cases[] = {
      {std::nullopt, std::nullopt}, {"0", 0}, {"10", 10}, {"", std::nullopt},
      {"12", std::nullopt},         {"1x", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    sandbox().setEnv("QZ_SHOW", value);
    EXPECT_EQ(qz::plat::startupShowState(), expected);
  }
}

}  // namespace
