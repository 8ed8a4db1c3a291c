// The file control as pages meet it: qzhost creates "FileUpload.FileAccess" from a staged and
// registered package and calls its members (limits, missing arguments, language, the errors and
// their texts), the per-user start-up log holds the module's and the object's four messages, and
// a control created in this process announces itself to the real Sesmond.exe and leaves again,
// and the Sesmond.exe that a page's control starts keeps none of qzhost's standard streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/common/install_paths.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/com/dispatch.h"
#include "qz/plat/message.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace com = qz::plat::com;
using json = nlohmann::json;
using namespace std::chrono_literals;

extern "C" char** environ;

constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";

// The language library's texts of the codes these tests meet.
constexpr const char* kTooLongEnglish = "An argument is longer than allowed.";        // 20030
constexpr const char* kTooLongKorean = "입력값이 허용된 길이보다 깁니다.";  // 20030

using qz::filectl::test_support::readHostFile;
using qz::filectl::test_support::startInfoLines;

struct HostRun {
  pid_t pid = -1;
  int exitCode = -1;
  std::vector<json> lines;
  std::string raw;
};

class ControlProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    qz::filectl::test_support::stageForNotices(sandbox());
  }

  void withoutSessionManager() {
    fs::remove(sandbox().hostPath(std::string(kInstall) + "Sesmond.exe"));
  }

  HostRun run(const std::string& script) {
    const std::string name = "qzhost-" + std::to_string(++runs_);
    const std::string path = sandbox().dir() + "/" + name + ".txt";
    std::ofstream(path, std::ios::binary) << script;
    HostRun r;
    r.pid = sandbox().spawn({QZ_QZHOST, path}, {.detached = false, .outputName = name});
    auto status = sandbox().waitFor(r.pid, kLongWait);
    EXPECT_TRUE(status && status->exited) << "qzhost did not end";
    if (status && status->exited) r.exitCode = status->code;
    r.raw = sandbox().output(name);
    std::istringstream in(r.raw);
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(json::parse(line, nullptr, false));
    return r;
  }

  std::string startInfoLog() {
    return readHostFile(sandbox().hostPath(qz::common::perUserFolder() + "log\\StartInfo.log"));
  }

  // Waits (bounded) until the UI transcript holds the text.
  bool uiShows(const std::string& text) {
    return qz::filectl::test_support::fileShows(sandbox().uiLog(), text);
  }

  int runs_ = 0;
};

TEST_F(ControlProcessTest, APageMeetsTheLimitsTheMissingArgumentsAndTheLanguage) {
  withoutSessionManager();
  const std::string a512(512, 'a'), a513(513, 'a');
  const std::string tail = " /upload '' www.example.com 443 a.txt ''\n";
  HostRun r = run(
      "create FileUpload.FileAccess\n"
      "put Language korean\n"
      "get Language\n"
      "call FileUpload " + a512 + tail +
      "call FileUpload " + a513 + tail +
      "call FileUpload @null" + tail +
      "put Language english\n"
      "call FileUpload " + a513 + tail +
      "get LastErrCode\n"
      "destroy\n");
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  ASSERT_EQ(r.lines.size(), 10u) << r.raw;
  auto code = [&](std::size_t i) { return r.lines[i].value("LastErrCode", json()); };
  auto text = [&](std::size_t i) { return r.lines[i].value("LastErrMsg", json()); };

  EXPECT_EQ(code(0), 0);
  EXPECT_EQ(r.lines[2]["result"], "KOREAN");
  // 512 characters pass the frame's checks; the upload then finds no session manager (-904).
  EXPECT_EQ(code(3), -904);
  // 513 are refused, in the language just chosen, with an empty result.
  EXPECT_EQ(code(4), -850);
  EXPECT_EQ(text(4), kTooLongKorean);
  EXPECT_EQ(r.lines[4]["result"], "");
  EXPECT_EQ(code(5), -800);
  EXPECT_EQ(r.lines[5]["result"], "");
  EXPECT_EQ(code(7), -850);
  EXPECT_EQ(text(7), kTooLongEnglish);
  // Reading LastErrCode is no member call of its own: it keeps the last outcome.
  EXPECT_EQ(r.lines[8]["result"], -850);
}

TEST_F(ControlProcessTest, TheStartUpLogHoldsTheModuleAndObjectMessagesInOrder) {
  withoutSessionManager();
  HostRun r = run("create FileUpload.FileAccess\ndestroy\n");
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  // Registration loaded the module too; keep the lines of this qzhost only.
  std::vector<std::string> messages;
  for (const auto& line : startInfoLines(startInfoLog())) {
    if (line.pid == static_cast<unsigned long>(r.pid)) messages.push_back(line.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Control Attach", "Constructor", "Destructor",
                                                 "Control Detach"}));
}

TEST_F(ControlProcessTest, AControlOnAHostThreadAnnouncesItselfToTheRealSessionManager) {
  qz::plat::ensureMessageQueue();
  auto control = com::createDispatch("FileUpload.FileAccess");
  ASSERT_TRUE(control.ok()) << std::hex << control.hr();
  // The visible notice may start the manager: it does, and its tray icon appears.
  EXPECT_NE(qz::plat::findWindow("Sesmond", "Sesmond"), nullptr);
  EXPECT_TRUE(uiShows("\"action\":\"add\""));
  control.value().reset();
  EXPECT_TRUE(uiShows("\"action\":\"delete\""));
  // Unloaded here, inside the sandbox, the module says goodbye to this sandbox's manager.
  EXPECT_EQ(com::freeUnusedLibraries(), 1);
}

// The session manager that a control starts runs on after the page's process has ended, and
// holds none of its standard streams: whoever reads qzhost's output to its end gets the end as
// soon as qzhost has ended. (The screen-lock module stays installed, so that the process-end
// notice does not end the manager.)
TEST_F(ControlProcessTest, AStartedSessionManagerKeepsNoneOfThePagesStandardStreams) {
  sandbox().stagePackage();
  const std::string script = sandbox().dir() + "/streams.txt";
  std::ofstream(script, std::ios::binary) << "create FileUpload.FileAccess\ndestroy\n";

  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::string errors = sandbox().logDir() + "/qzhost-streams.err";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = QZ_QZHOST;
  char* argv[] = {program.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t host = -1;
  const int spawned = posix_spawn(&host, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ASSERT_EQ(spawned, 0);

  // What qzhost wrote (two short lines: they never fill the pipe).
  std::string text;
  auto readAvailable = [&] {
    char buffer[4096];
    for (;;) {
      pollfd pfd{output[0], POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0) return;
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  };
  const auto status = sandbox().waitFor(host, kLongWait);
  ASSERT_TRUE(status && status->exited) << "qzhost did not end";
  EXPECT_EQ(status->code, 0);
  readAvailable();
  // qzhost has ended; the manager it started lives on.
  EXPECT_NE(qz::plat::findWindow("Sesmond", "Sesmond"), nullptr);
  // No writer of the pipe is left: the reader is at the end now, not when the manager ends.
  pollfd pfd{output[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 0), 1);
  EXPECT_NE(pfd.revents & POLLHUP, 0) << "another process still holds qzhost's output";
  readAvailable();
  ::close(output[0]);
  std::istringstream in(text);
  std::string line;
  std::vector<json> lines;
  while (std::getline(in, line)) lines.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].value("LastErrCode", -1), 0) << text;
}

}  // namespace
