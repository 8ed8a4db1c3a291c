// Sesmond.exe and the seeding test program as real processes in a sandbox with its own network
// namespace, driven over TCP on 127.0.0.1:3303: replies, the configuration file written at the
// end, the end by SIGTERM, by a process-death notice on an empty table and by a failing command
// server, a second instance, and (through the seeding program) sessions that SETSESSIONINFO,
// GET_SEQ_NUM_ASYNC, DELETE and PROCESSDIE act on, with a real child process; a start while the
// last instance ends, and more connections than the program has descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz/plat/socket.h"
#include "qz/testing/sandbox.h"
#include "config_text.h"
#include "tcp_client.h"

namespace qz::sesmond {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exchangeTcp;
using testing::lineOf;
using testing::readFile;

constexpr uint16_t kPort = 3303;
constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";

class SesmondProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().stagePackage();
    fs::create_directories(sandbox().hostPath(std::string(kInstall) + "conf"));
    // The program's own waits (the process-death notice's second) shrink in tests.
    sandbox().setEnv("QZ_TIME_SCALE", "0.01");
  }
  std::string host(const std::string& name) { return sandbox().hostPath(kInstall + name); }
  std::string configText() { return readFile(host("conf\\Sesmond.cfg")); }
  void writeConfig(const std::string& text) { std::ofstream(host("conf\\Sesmond.cfg")) << text; }
  void removeScreenLock() { fs::remove(host("QzvScrLock.dll")); }

  // Starts a program and waits for its command server.
  pid_t start(std::vector<std::string> argv, const std::string& name) {
    qz::testing::SpawnOptions options;
    options.outputName = name;
    const pid_t pid = sandbox().spawn(argv, options);
    EXPECT_TRUE(testing::waitForListener(kPort)) << sandbox().output(name, true);
    return pid;
  }
  pid_t startSesmond() { return start({host("Sesmond.exe")}, "Sesmond"); }

  // SIGTERM, then the exit code.
  int end(pid_t pid) {
    ::kill(pid, SIGTERM);
    return exitCode(pid);
  }
  int exitCode(pid_t pid) {
    auto status = sandbox().waitFor(pid, kLongWait);
    if (!status) return -1000;
    return status->exited ? status->code : -status->code;
  }
  std::string uiLog() { return readFile(sandbox().uiLog()); }
  std::string ask(std::string_view request) { return exchangeTcp(kPort, request); }
};

TEST_F(SesmondProcessTest, ServesCommandsAndWritesItsConfigurationAtTheEnd) {
  const pid_t pid = startSesmond();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"SEARCH\nSESSIONINFO=gw:443:80\nOK\n", "ERROR\n-102\n"},
      {"FETCH_ENC\nSESSIONINFO=gw:443:80:1\nOK\n", "ERROR\n-102\n"},
      {"search\nOK\n", "ERROR\n-104\n"},
      {"SENDMESSAGE\nMSG=1095\nPARAM=0\nCOPYDATA=NONE\nOK\n", "OK\n"},
      {"SENDMESSAGE\nPARAM=1\nMSG=1096\nCOPYDATA=NONE\nOK\n", "OK\n"},
      {"SENDMESSAGE\nMSG=1098\nCOPYDATA=NONE\nOK\n", "OK\n"},
      {"SENDMESSAGE\nMSG=74\nCOPYDATA=1$9$libp11.so\nOK\n", "OK\n"},
      {"SENDMESSAGE\nMSG=1095\nX=1\nOK\n", "ERROR\n-906\n"},
      // A gateway name that resolves nowhere, and no PATH line for a request target: the direct
      // way cannot start, the HTTP way cannot make its request.
      {"CONNECT\nSESSIONINFO=gw:443:80\nPID=1\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\nOK\n",
       "ERROR\n-202\n"},
      {"SHOWCERTMANAGER\nOK\n", "OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  const std::string random = ask("REQUESTRANDOM\nMODE=1\nOK\n");
  ASSERT_EQ(random.substr(0, 10), "OK\nRANDOM=");
  EXPECT_EQ(random.size(), 10u + 32u + 1u);
  EXPECT_EQ(ask("REQUESTRANDOM\nMODE=1\nOK\n"), random);
  const std::string renewed = ask("REQUESTRANDOM\nMODE=0\nOK\n");
  EXPECT_NE(renewed, random);
  EXPECT_EQ(ask("REQUESTRANDOM\nMODE=2\nOK\n"), renewed);

  EXPECT_EQ(end(pid), 0);
  // Sixteen lines in their order, three blanks after each key, the values of this run.
  const std::string text = configText();
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(keys, (std::vector<std::string>{"CSMIP", "CSMPort", "LDAPAddress", "KeyDBDir",
                                            "KeyDBDir30", "LogDir", "IdleTime", "NumSlots",
                                            "LogLevel", "Listen", "ProxyUsage", "ChkMode",
                                            "ShowRemWin", "RemCertType", "DefaultCSP",
                                            "ProviderName"}));
  EXPECT_EQ(lineOf(text, "CSMIP"), "127.0.0.1");
  EXPECT_EQ(lineOf(text, "CSMPort"), "3303");
  EXPECT_EQ(lineOf(text, "ShowRemWin"), "0");
  EXPECT_EQ(lineOf(text, "RemCertType"), "1");
  EXPECT_EQ(lineOf(text, "KeyDBDir30"), "C:\\QorixSSL\\Key\\");
  EXPECT_TRUE(lineOf(text, "LogDir").ends_with("\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\log"))
      << text;
  // The screen lock was locked, suspended and terminated; the tray icon came and went.
  const std::string ui = uiLog();
  for (const char* call : {"qzScrLock", "qzScrSuspend", "qzScrTerminate"})
    EXPECT_NE(ui.find(std::string("\"call\":\"") + call + "\""), std::string::npos) << call;
  EXPECT_NE(ui.find("\"action\":\"add\""), std::string::npos);
  EXPECT_NE(ui.find("\"action\":\"delete\""), std::string::npos);
}

TEST_F(SesmondProcessTest, AFileWithoutEndpointStillServesOnTheBuiltInOneAndIsWrittenBack) {
  writeConfig("NumSlots 16\n");
  const pid_t pid = startSesmond();
  EXPECT_EQ(ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(end(pid), 0);
  const std::string text = configText();
  EXPECT_EQ(lineOf(text, "CSMIP"), "");
  EXPECT_EQ(lineOf(text, "CSMPort"), "0");
  EXPECT_EQ(lineOf(text, "NumSlots"), "16");
  EXPECT_EQ(lineOf(text, "Listen"), "0");
  EXPECT_EQ(lineOf(text, "ShowRemWin"), "1");
}

TEST_F(SesmondProcessTest, ProcessDieOnAnEmptyTableEndsTheProgram) {
  removeScreenLock();
  const pid_t pid = startSesmond();
  EXPECT_EQ(ask("CSMVISIBLE\nOK\n"), "OK\n");
  EXPECT_EQ(ask("PROCESSDIE\nPID=42:NO_PROCCHECK\n"), "OK\n");
  EXPECT_EQ(exitCode(pid), 0);
  EXPECT_EQ(lineOf(configText(), "CSMPort"), "3303");
  EXPECT_EQ(uiLog().find("qzScr"), std::string::npos);  // no screen-lock module
}

// The last session gone through a notice over TCP, the program ends; a client that then finds
// nobody answering starts it again, and the new start serves whatever the old one is still
// doing (it waits for an instance that is ending instead of ending at once).
TEST_F(SesmondProcessTest, AStartWhileTheLastInstanceEndsServes) {
  removeScreenLock();
  // The program's own waits at their real length: the end must not hide in a shrunk one.
  sandbox().setEnv("QZ_TIME_SCALE", "1");
  const pid_t first = startSesmond();
  EXPECT_EQ(ask("PROCESSDIE\nPID=42:NO_PROCCHECK\n"), "OK\n");
  // As a client does: once nothing answers, start the program and try again.
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n") != "<connect failed>" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qz::testing::SpawnOptions options;
  options.outputName = "second";
  const pid_t second = sandbox().spawn({host("Sesmond.exe")}, options);
  bool serving = false;
  while (!serving && std::chrono::steady_clock::now() < deadline) {
    serving = ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n") == "ERROR\n-102\n";
    if (!serving && sandbox().waitFor(second, std::chrono::milliseconds(0))) break;  // it ended
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(serving) << "the new start ended without serving: " << sandbox().output("second", true);
  EXPECT_EQ(exitCode(first), 0);
  if (serving) {
    EXPECT_EQ(end(second), 0);
  }
}

TEST_F(SesmondProcessTest, ASecondStartEndsAtOnce) {
  const pid_t first = startSesmond();
  qz::testing::SpawnOptions options;
  options.outputName = "second";
  const pid_t second = sandbox().spawn({host("Sesmond.exe")}, options);
  EXPECT_EQ(exitCode(second), 0);
  EXPECT_EQ(ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(end(first), 0);
}

TEST_F(SesmondProcessTest, AFailingCommandServerShowsItsMessageAndEnds) {
  // Something else holds the port.
  qz::plat::SocketLibraryUse sockets;
  auto holder = qz::plat::Socket::tcp();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->bind({qz::plat::kLoopbackAddress, kPort}).ok());
  ASSERT_TRUE(holder->listen(1).ok());
  const std::string rules = sandbox().dir() + "/rules.jsonl";
  std::ofstream(rules) << R"({"on":"messagebox","caption":"Qorvane Sesmond","answer":"OK"})" << "\n";
  sandbox().setEnv("QZ_UI", "strict:" + rules);
  sandbox().setEnv("QZ_LANGID", "1033");
  qz::testing::SpawnOptions options;
  options.outputName = "Sesmond";
  const pid_t pid = sandbox().spawn({host("Sesmond.exe")}, options);
  EXPECT_EQ(exitCode(pid), 0) << sandbox().output("Sesmond", true);
  const std::string ui = uiLog();
  EXPECT_NE(ui.find("\"caption\":\"Qorvane Sesmond\""), std::string::npos) << ui;
  EXPECT_NE(ui.find("command server could not start"), std::string::npos) << ui;
  EXPECT_EQ(lineOf(configText(), "CSMPort"), "3303");  // the end still saves
}

// ---- The seeding test program ----------------------------------------------------------------

class SeededProcessTest : public SesmondProcessTest {
 protected:
  pid_t startSeeded(const std::string& seed) {
    const std::string file = sandbox().dir() + "/seed.txt";
    std::ofstream(file) << seed;
    return start({QZ_SESMOND_SEEDED, "--seed", file}, "seeded");
  }
  // Waits for the program to report a process-death procedure.
  bool waitForReport(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sandbox().output("seeded").find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(SeededProcessTest, SetSessionInfoThenSearchSequenceAndDelete) {
  const pid_t pid = startSeeded("NAME=&gw:443:80\nPIDS=10\nSEQUENCE=255\n\nNAME=gw:443:80:77\nPIDS=77\n");
  EXPECT_EQ(ask("SETSESSIONINFO\nSESSIONINFO=gw:443:80\nBLOCK_ALGORITHM=1\nSID=NEW-SID\n"
                "SUBJECT=CN=someone\nLOCATION=1\nOFNPATH=C:\\c\\p\nENCPWD=X\nENCICCARDPWD=\nOK\n"),
            "OK\n");
  const std::string search = ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n");
  EXPECT_EQ(search.substr(0, 38), "OK\nBLOCK_ALGORITHM=1\nHASH_ALGORITHM=3\n");
  EXPECT_NE(search.find("\nSID=NEW-SID\nSUBJECT=CN=someone\n"), std::string::npos) << search;
  EXPECT_NE(search.find("\nLOCATION=1\nOFNPATH=C:\\c\\p\nENCPWD=\n"), std::string::npos);
  std::vector<std::string> sequence;
  for (int i = 0; i < 3; ++i) {
    const std::string r = ask("GET_SEQ_NUM_ASYNC\nSESSIONINFO=&gw:443:80\nOK\n");
    const auto at = r.find("\nSEQUENCE_NUM=");
    ASSERT_NE(at, std::string::npos) << r;
    sequence.push_back(r.substr(at + 14, r.find('\n', at + 1) - at - 14));
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"255", "256", "1"}));
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=gw:443:80:77\nOK\n"), "OK\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=gw:443:80:77\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&gw:443:80\nOK\n"), "OK\nSID=NEW-SID\n");
  EXPECT_EQ(end(pid), 0);
}

TEST_F(SeededProcessTest, ProcessDieChecksARealProcess) {
  removeScreenLock();
  // A real client process, and a session that it alone uses beside one that another one uses.
  const pid_t child = sandbox().spawn({"/bin/sleep", "600"});
  const std::string childPid = std::to_string(child);
  const pid_t pid = startSeeded("NAME=&a:1:2\nPIDS=" + childPid + "\n\nNAME=&b:1:2\nPIDS=" +
                                childPid + ",5\n\nNAME=&c:1:2\nPIDS=6\n");
  // While it runs, ten checks find it and nothing changes.
  EXPECT_EQ(ask("PROCESSDIE\nPID=" + childPid + "\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie " + childPid + " still-running"));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&a:1:2\nOK\n"), "OK\nSID=SID-0001\n");
  // Once it has ended, its sessions lose it.
  ::kill(child, SIGKILL);
  ASSERT_TRUE(sandbox().waitFor(child, kLongWait).has_value());
  EXPECT_EQ(ask("PROCESSDIE\nPID=" + childPid + "\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie " + childPid + " applied"));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&a:1:2\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&b:1:2\nOK\n"), "OK\nSID=SID-0001\n");
  // Without the check, a running process's id is taken at its word; the last session gone, the
  // program ends (no screen-lock module is installed).
  EXPECT_EQ(ask("PROCESSDIE\nPID=5:NO_PROCCHECK\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie 5 applied"));
  EXPECT_EQ(ask("PROCESSDIE\nPID=" + std::to_string(::getpid()) + ":NO_PROCCHECK\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie " + std::to_string(::getpid()) + " applied"));
  EXPECT_EQ(ask("PROCESSDIE\nPID=6:NO_PROCCHECK\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie 6 table-empty"));
  EXPECT_EQ(exitCode(pid), 0);
}

// More connections than the program has descriptors: it accepts up to its cap, keeps serving
// once they close, and loses no session.
TEST_F(SeededProcessTest, ConnectionsBeyondTheDescriptorLimitLoseNoSessionAndServingGoesOn) {
  constexpr int kDescriptorLimit = 128;
  constexpr int kClients = 300;
  // Idle connections are held for the real 30 s, so they pile up to the cap; a long listen
  // queue lets them all arrive at once.
  sandbox().setEnv("QZ_TIME_SCALE", "1");
  writeConfig("Listen   512\n");
  const std::string file = sandbox().dir() + "/seed.txt";
  std::ofstream(file) << "NAME=&a:1:2\nPIDS=9\n\nNAME=&b:1:2\nPIDS=10\n";
  const std::string limit = "--nofile=" + std::to_string(kDescriptorLimit) + ":" +
                            std::to_string(kDescriptorLimit);
  const pid_t pid = start({"/usr/bin/prlimit", limit, "--", QZ_SESMOND_SEEDED, "--seed", file},
                          "seeded");
  qz::plat::SocketLibraryUse sockets;
  std::vector<qz::plat::Socket> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(qz::plat::kLoopbackAddress);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // in progress
    clients.emplace_back(fd);
  }
  // The program fills up to its cap (half its descriptors) or, without one, runs out of them.
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  auto openDescriptors = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(fdDir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  bool alive = true;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sandbox().waitFor(pid, std::chrono::milliseconds(0))) {
      alive = false;
      break;
    }
    if (openDescriptors() >= kDescriptorLimit / 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(alive) << "the program ended: " << sandbox().output("seeded", true);
  EXPECT_LT(openDescriptors(), static_cast<std::size_t>(kDescriptorLimit));
  clients.clear();
  // As a client does, it tries again while the queue of the closed connections drains.
  ASSERT_TRUE(testing::waitForListener(kPort, kLongWait));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&a:1:2\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&b:1:2\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_EQ(end(pid), 0);
}

TEST_F(SeededProcessTest, WithAScreenLockTheProgramStaysWhenTheLastSessionGoes) {
  const pid_t pid = startSeeded("NAME=&a:1:2\nPIDS=9\n");
  EXPECT_EQ(ask("PROCESSDIE\nPID=9:NO_PROCCHECK\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie 9 applied"));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&a:1:2\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(end(pid), 0);
}

}  // namespace
}  // namespace qz::sesmond
