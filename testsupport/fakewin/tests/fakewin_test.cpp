// qz_fakewin as a real program in a sandbox, seen from the test process through the platform's
// window queries: the frame -> tab strip -> tab tree with the tab in a started copy (under a
// copied program name and the script from QZ_FAKEWIN_SCRIPT), WM_CLOSE and WM_DESTROY from
// outside, a killed program's windows, timed scripts and script errors.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz/plat/message.h"
#include "qz/plat/process.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace plat = qz::plat;
using namespace std::chrono_literals;

constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed
constexpr const char* kOutput = "fakewin";

// The frame of a browser with its tab strip and address bar in the frame's process, and the tab
// itself in a copy started under the tab strip.
constexpr const char* kBrowserScript =
    R"({"window":"frame","class":"IEFrame","title":"Example - ${1}","visible":true})"
    "\n"
    R"({"window":"tabs","class":"Frame Tab","parent":"frame"})"
    "\n"
    R"({"window":"address","class":"Edit","parent":"frame","text":"${1}","id":41477})"
    "\n"
    R"({"spawn":"tabproc","parent":"tabs","script":[)"
    R"({"window":"tab","class":"TabWindowClass","parent":"${parent}","title":"${args}"}]})"
    "\n";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text))
    if (l == line) return true;
  return false;
}

// The handle of "<prefix> 0x..." (prefix "WINDOW frame" or "tabproc WINDOW tab").
HWND handleIn(const std::string& text, const std::string& prefix) {
  for (const auto& l : linesOf(text)) {
    if (l.rfind(prefix + " 0x", 0) != 0) continue;
    return reinterpret_cast<HWND>(
        static_cast<uintptr_t>(std::stoull(l.substr(prefix.size() + 3), nullptr, 16)));
  }
  return nullptr;
}

class FakewinTest : public qz::testing::ProcessSandboxTest {
 protected:
  std::string writeScript(const std::string& text) {
    const std::string path = sandbox().dir() + "/script.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  pid_t start(const std::vector<std::string>& argv) {
    qz::testing::SpawnOptions options;
    options.outputName = kOutput;
    return sandbox().spawn(argv, options);
  }
  pid_t startScript(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {QZ_FAKEWIN, "--script", writeScript(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv);
  }

  std::string out() { return sandbox().output(kOutput); }
  std::string err() { return sandbox().output(kOutput, true); }

  // Waits until the output holds `line`; false when the program ended without it or the bound
  // passed.
  bool waitForLine(pid_t pid, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (hasLine(out(), line)) return true;
      if (!fs::exists("/proc/" + std::to_string(pid)) || isZombie(pid)) return hasLine(out(), line);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static bool isZombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }

  // The exit code, or -signal; -1000 when the program did not end in time.
  int exitCode(pid_t pid) {
    auto status = sandbox().waitFor(pid, kLongWait);
    if (!status) return -1000;
    return status->exited ? status->code : -status->code;
  }

  // The output lines after READY, without the WINDOW lines.
  std::vector<std::string> eventsAfterReady() {
    std::vector<std::string> events;
    bool ready = false;
    for (const auto& l : linesOf(out())) {
      if (l == "READY") ready = true;
      else if (ready && l.rfind("WINDOW ", 0) != 0) events.push_back(l);
    }
    return events;
  }
};

// ---------------------------------------------------------------------------------------------
// The window tree, found from another process

TEST_F(FakewinTest, BrowserTreeIsFoundAcrossProcessesUnderACopiedProgramName) {
  // As a program under test starts it: copied into the test tree under the browser's file name,
  // with the script named by the environment.
  const fs::path browserDir = fs::path(sandbox().dir()) / "Internet Explorer";
  fs::create_directories(browserDir);
  const fs::path browser = browserDir / "iexplore.exe";
  fs::copy_file(QZ_FAKEWIN, browser);
  sandbox().setEnv("QZ_FAKEWIN_SCRIPT", writeScript(kBrowserScript));
  const pid_t pid = start({browser.string(), "http://example.test/", "second"});
  ASSERT_TRUE(waitForLine(pid, "READY")) << out() << err();
  // The copy was ready before the program said READY.
  EXPECT_TRUE(hasLine(out(), "tabproc READY")) << out();

  const HWND frame = plat::findWindow("IEFrame", nullptr);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame, handleIn(out(), "WINDOW frame"));
  EXPECT_EQ(plat::windowText(frame).value_or("?"), "Example - http://example.test/");
  EXPECT_TRUE(plat::isWindowVisible(frame));
  EXPECT_EQ(plat::findWindow(nullptr, "example - HTTP://EXAMPLE.TEST/"), frame);

  const HWND tabs = plat::findChildWindow(frame, nullptr, "Frame Tab", nullptr);
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs, handleIn(out(), "WINDOW tabs"));
  const HWND address = plat::findChildWindow(frame, nullptr, "Edit", nullptr);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(plat::windowText(address).value_or("?"), "http://example.test/");

  const HWND tab = plat::findChildWindow(tabs, nullptr, "TabWindowClass", nullptr);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab, handleIn(out(), "tabproc WINDOW tab"));
  EXPECT_EQ(plat::windowClassName(tab).value_or("?"), "TabWindowClass");
  EXPECT_EQ(plat::windowText(tab).value_or("?"), "http://example.test/ second");
  EXPECT_EQ(plat::parentWindow(tab).value_or(nullptr), tabs);

  DWORD framePid = 0;
  DWORD tabPid = 0;
  ASSERT_TRUE(plat::windowThreadId(frame, &framePid).ok());
  ASSERT_TRUE(plat::windowThreadId(tab, &tabPid).ok());
  EXPECT_EQ(framePid, static_cast<DWORD>(pid));
  EXPECT_NE(tabPid, framePid);
  EXPECT_EQ(plat::parentProcessId(tabPid).value_or(0), framePid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(tabPid) + "/exe").filename(),
            "iexplore.exe");

  // Closed from outside, the frame takes its windows with it and the copy ends too.
  ASSERT_TRUE(plat::postMessage(frame, plat::msg::Close, 0, 0).ok());
  EXPECT_EQ(exitCode(pid), 0) << out() << err();
  for (const char* line : {"CLOSE frame", "DESTROY frame", "DESTROY tabs", "DESTROY address",
                           "EXIT 0"})
    EXPECT_TRUE(hasLine(out(), line)) << line << "\n" << out();
  EXPECT_EQ(linesOf(out()).back(), "EXIT 0");
  EXPECT_EQ(plat::findWindow("IEFrame", nullptr), nullptr);
  EXPECT_FALSE(plat::isWindow(tab));
}

TEST_F(FakewinTest, KilledProgramsWindowsAreNoLongerFound) {
  const pid_t pid = startScript(kBrowserScript, {"http://example.test/"});
  ASSERT_TRUE(waitForLine(pid, "READY")) << out() << err();
  const HWND frame = plat::findWindow("IEFrame", nullptr);
  ASSERT_NE(frame, nullptr);
  const HWND tab = handleIn(out(), "tabproc WINDOW tab");
  DWORD tabPid = 0;
  ASSERT_TRUE(plat::windowThreadId(tab, &tabPid).ok());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(exitCode(pid), -SIGKILL);
  // The records the killed program left behind are ignored.
  EXPECT_EQ(plat::findWindow("IEFrame", nullptr), nullptr);
  EXPECT_FALSE(plat::isWindow(frame));
  for (HWND h : plat::topLevelWindows()) EXPECT_NE(h, frame);
  // The copy is told by the kernel and ends in order (the sandbox adopted it).
  EXPECT_EQ(exitCode(static_cast<pid_t>(tabPid)), 128 + SIGTERM);
  EXPECT_FALSE(plat::isWindow(tab));
}

// ---------------------------------------------------------------------------------------------
// Messages from outside

struct Delivery {
  const char* window;
  UINT message;
  bool post;  // else sent: it has been handled when the call returns
};

struct MessageCase {
  const char* name;
  const char* extraLines;  // after the frame and its child "pane"
  std::vector<Delivery> deliveries;
  std::vector<std::string> events;  // output after READY, WINDOW lines left out
  int exitCode;
};

TEST_F(FakewinTest, CloseAndDestroyFromOutsideActAsScripted) {
  using plat::msg::Close;
  using plat::msg::Destroy;
  const MessageCase cases[] = {
      {"close destroys by default", "", {{"frame", Close, true}},
       {"CLOSE frame", "DESTROY frame", "DESTROY pane", "EXIT 0"}, 0},
      {"close exits with the scripted code",
       R"({"on_close":"frame","do":"exit","code":7})", {{"frame", Close, true}},
       {"CLOSE frame", "EXIT 7"}, 7},
      // Ignored, the frame stays: the next close, to a window that exits, gives that code.
      {"close ignored",
       R"({"window":"other","class":"Other"})" "\n" R"({"on_close":"frame","do":"ignore"})" "\n"
       R"({"on_close":"other","do":"exit","code":9})",
       {{"frame", Close, false}, {"other", Close, true}},
       {"CLOSE frame", "CLOSE other", "EXIT 9"}, 9},
      {"a closed child leaves the program running", "",
       {{"pane", Close, false}, {"frame", Close, true}},
       {"CLOSE pane", "DESTROY pane", "CLOSE frame", "DESTROY frame", "EXIT 0"}, 0},
      {"destroy message to the frame ends the program", "", {{"frame", Destroy, false}},
       {"DESTROY frame", "EXIT 0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = R"({"window":"frame","class":"IEFrame","title":"Frame"})" "\n"
                         R"({"window":"pane","class":"Pane","parent":"frame"})" "\n";
    script += std::string(c.extraLines) + "\n";
    const pid_t pid = startScript(script);
    ASSERT_TRUE(waitForLine(pid, "READY")) << out() << err();
    for (const auto& d : c.deliveries) {
      const HWND h = handleIn(out(), std::string("WINDOW ") + d.window);
      ASSERT_NE(h, nullptr) << d.window;
      if (d.post) {
        ASSERT_TRUE(plat::postMessage(h, d.message, 0, 0).ok());
      } else {
        ASSERT_TRUE(plat::sendMessageWithTimeout(h, d.message, 0, 0, kLongWait).ok());
        if (d.message == Close && std::string(d.window) == "frame") {
          EXPECT_TRUE(plat::isWindow(h));  // still there after an ignored close
        }
      }
    }
    EXPECT_EQ(exitCode(pid), c.exitCode) << err();
    EXPECT_EQ(eventsAfterReady(), c.events) << out();
    EXPECT_EQ(plat::findWindow("IEFrame", nullptr), nullptr);
    fs::remove(sandbox().logDir() + "/" + kOutput + ".out");
  }
}

// ---------------------------------------------------------------------------------------------
// Timed scripts and errors

TEST_F(FakewinTest, ScriptRunsOnAfterASleepAndExitsWithItsCode) {
  const pid_t pid = startScript(R"({"window":"a","class":"First"})" "\n"
                                R"({"sleep_ms":20})" "\n"
                                R"({"window":"b","class":"Second"})" "\n"
                                R"({"exit":4})" "\n");
  EXPECT_EQ(exitCode(pid), 4) << err();
  // READY comes at the first wait, with the windows made before it.
  std::vector<std::string> lines = linesOf(out());
  ASSERT_EQ(lines.size(), 4u) << out();
  EXPECT_EQ(lines[0].rfind("WINDOW a 0x", 0), 0u);
  EXPECT_EQ(lines[1], "READY");
  EXPECT_EQ(lines[2].rfind("WINDOW b 0x", 0), 0u);
  EXPECT_EQ(lines[3], "EXIT 4");
}

TEST_F(FakewinTest, RecordAppendsItsPidAndArgumentsPerStart) {
  const std::string record = sandbox().dir() + "/record.jsonl";
  const std::string script = R"({"record":")" + record + R"("})" "\n" R"({"exit":0})" "\n";
  const pid_t first = startScript(script, {"-nomerge", "http://a.example/x y", "it's"});
  EXPECT_EQ(exitCode(first), 0) << err();
  const pid_t second = startScript(script);
  EXPECT_EQ(exitCode(second), 0) << err();
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"args\":[\"-nomerge\",\"http://a.example/x y\",\"it's\"],\"pid\":" +
                          std::to_string(first) + "}");
  EXPECT_EQ(lines[1], "{\"args\":[],\"pid\":" + std::to_string(second) + "}");
}

struct ErrorCase {
  const char* script;  // nullptr: no --script and no QZ_FAKEWIN_SCRIPT
  const char* message;
};

TEST_F(FakewinTest, ScriptErrorsEndWithCodeTwoBeforeAnyWindow) {
  const ErrorCase cases[] = {
      {nullptr, "no script"},
      {R"({"window":)", "line 1: not JSON"},
      {"\n\n" R"({"exit":300})", "line 3: \"exit\" must be 0..255"},
      {R"({"window":"a","class":"X","colour":1})", "unknown key \"colour\""},
      {R"({"window":"a"})", "needs \"class\""},
      {R"({"window":"a","class":"X","title":"${parent}"})", "${parent} needs --parent"},
      {R"({"window":"a","class":"X","title":"${who}"})", "unknown variable ${who}"},
      {R"({"window":"a","class":"X","parent":"b"})" "\n" R"({"window":"b","class":"Y"})",
       "parent \"b\" is neither"},
      {R"({"window":"a","class":"X"})" "\n" R"({"spawn":"a","script":[]})", "used twice"},
      {R"({"on_close":"nowhere"})", "must name a window"},
      {R"({"record":""})", "\"record\" is empty"},
      {R"({"record":"/nonexistent-folder/record.jsonl"})", "record: cannot append"},
      {R"({"spawn":"p","script":[{"sleep_ms":-1}]})", "spawn \"p\": line 1: \"sleep_ms\""},
      // Found when running: a parent handle of no window, here and in a copy.
      {R"({"window":"a","class":"X","parent":"0x7fff00000001"})", "cannot create it"},
      {R"({"spawn":"p","script":[{"window":"t","class":"T","parent":"0x7fff00000001"}]})",
       "ended with code 2 before READY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script ? c.script : "(none)");
    std::vector<std::string> argv = {QZ_FAKEWIN};
    if (c.script) argv.insert(argv.end(), {"--script", writeScript(c.script)});
    const pid_t pid = start(argv);
    EXPECT_EQ(exitCode(pid), 2);
    EXPECT_NE(err().find(c.message), std::string::npos) << err();
    EXPECT_FALSE(hasLine(out(), "READY")) << out();
    EXPECT_FALSE(hasLine(out(), "EXIT 2")) << out();
    for (const char* stream : {".out", ".err"})
      fs::remove(sandbox().logDir() + "/" + kOutput + stream);
  }
}

}  // namespace
