// Sesmond as the resident program other processes live with, each case a real process in its own
// sandbox: a stale window of its class, process-death notices through the mailslot, the tray
// icon under CSMVISIBLE / CSMINVISIBLE with and without the screen-lock module, the main window's
// messages sent by another process (settings, language, copy-data, WM_CLOSE, WM_DESTROY), and the
// tray menu's windows (settings, session list, about) and double click played by a UI script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/mailslot.h"
#include "qz/plat/message.h"
#include "qz/plat/version.h"
#include "qz/plat/version_block.h"
#include "qz/plat/window.h"
#include "qz/sesmond/main_link.h"
#include "qz/sesmond/main_window.h"
#include "qz/sesmond/program.h"
#include "qz/sesmond/windows.h"
#include "qz/testing/sandbox.h"
#include "qzv/language.h"
#include "config_text.h"
#include "tcp_client.h"

namespace qz::sesmond {
namespace {

namespace fs = std::filesystem;
namespace plat = qz::plat;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::exchangeTcp;
using testing::lineOf;
using testing::readFile;

constexpr uint16_t kPort = 3303;
constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";
constexpr int kEnglish = 1033;
constexpr int kKorean = 1042;
constexpr std::size_t kTextBuffer = 1024;
constexpr const char* kNoSession = "ERROR\n-102\n";

// A language text as the program shows it (UTF-8).
std::string textOf(int language, int id) {
  std::array<char, kTextBuffer> buf{};
  if (VRQZ_LoadString(language, nullptr, id, 0, buf.data(), static_cast<int>(buf.size())) != 0)
    return "<no text " + std::to_string(id) + ">";
  auto utf8 = plat::ansiToUtf8(buf.data());
  return utf8 ? *utf8 : std::string("<unconvertible>");
}

// Waits for a condition with a bound; true when it held.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The texts of a menu event's items (separators as "-").
std::vector<std::string> menuTexts(const json& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.at("items"))
    out.push_back(item.value("separator", false) ? "-" : item.value("text", ""));
  return out;
}

// A control's text in a dialog event.
std::string controlText(const json& dialog, int id) {
  for (const auto& c : dialog.at("controls"))
    if (c.value("id", -1) == id) return c.value("text", "");
  return "<missing " + std::to_string(id) + ">";
}

class ResidentTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().stagePackage();
    fs::create_directories(host("conf"));
    // The program's own waits (the mailslot poll, the notice's second) shrink in tests; the send
    // bound of both sides stays wide, because it only bounds a hang.
    sandbox().setEnv("QZ_TIME_SCALE", "0.01");
    sandbox().setEnv("QZ_SEND_TIMEOUT_MS", "3000000");
    sandbox().setEnv("QZ_LANGID", std::to_string(kEnglish));
  }

  std::string host(const std::string& name) { return sandbox().hostPath(kInstall + name); }
  std::string configText() { return readFile(host("conf\\Sesmond.cfg")); }
  void writeConfig(const std::string& text) { std::ofstream(host("conf\\Sesmond.cfg")) << text; }
  void removeScreenLock() { fs::remove(host("QzvScrLock.dll")); }

  // The UI script of the programs started after this (strict for everything else).
  void useRules(std::initializer_list<json> rules) {
    const std::string file = sandbox().dir() + "/rules.jsonl";
    std::ofstream out(file);
    for (const auto& r : rules) out << r.dump() << "\n";
    sandbox().setEnv("QZ_UI", "strict:" + file);
  }
  static json trayRule(json actions) {
    return {{"on", "tray"},
            {"action", "add"},
            {"id", kTrayIconId},
            {"do", std::move(actions)},
            {"times", 1}};
  }
  static json rightClickThen(int command) {
    return trayRule({{{"right_click", kTrayIconId}}, {{"menu", command}}});
  }

  pid_t spawn(std::vector<std::string> argv, const std::string& name) {
    qz::testing::SpawnOptions options;
    options.outputName = name;
    return sandbox().spawn(argv, options);
  }
  pid_t startSesmond() {
    const pid_t pid = spawn({host("Sesmond.exe")}, "Sesmond");
    EXPECT_TRUE(testing::waitForListener(kPort)) << sandbox().output("Sesmond", true);
    return pid;
  }
  pid_t spawnSeeded(const std::string& seed) {
    const std::string file = sandbox().dir() + "/seed.txt";
    std::ofstream(file) << seed;
    return spawn({QZ_SESMOND_SEEDED, "--seed", file}, "seeded");
  }
  pid_t startSeeded(const std::string& seed) {
    const pid_t pid = spawnSeeded(seed);
    EXPECT_TRUE(testing::waitForListener(kPort)) << sandbox().output("seeded", true);
    return pid;
  }
  bool waitForReport(const std::string& line) {
    return eventually(
        [&] { return sandbox().output("seeded").find(line + "\n") != std::string::npos; });
  }

  int end(pid_t pid) {
    ::kill(pid, SIGTERM);
    return exitCode(pid);
  }
  int exitCode(pid_t pid) {
    auto status = sandbox().waitFor(pid, kLongWait);
    if (!status) return -1000;
    return status->exited ? status->code : -status->code;
  }
  std::string ask(std::string_view request) { return exchangeTcp(kPort, request); }
  std::string search(const std::string& name) {
    return ask("SEARCH\nSESSIONINFO=" + name + "\nOK\n");
  }

  // The transcript's events (a line still being written is skipped).
  std::vector<json> uiEvents(const std::string& kind = {}) {
    std::vector<json> out;
    std::istringstream in(readFile(sandbox().uiLog()));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      if (kind.empty() || j.value("event", "") == kind) out.push_back(std::move(j));
    }
    return out;
  }
  // The first event of that kind for which `match` holds, waited for with a bound.
  std::optional<json> waitForEvent(const std::string& kind,
                                   const std::function<bool(const json&)>& match = {}) {
    std::optional<json> found;
    (void)eventually([&] {
      for (auto& e : uiEvents(kind))
        if (!match || match(e)) {
          found = std::move(e);
          return true;
        }
      return false;
    });
    return found;
  }
  static std::function<bool(const json&)> ofTemplate(int id) {
    return [id](const json& e) { return e.value("template", -1) == id; };
  }
  std::vector<std::string> trayActions() {
    std::vector<std::string> out;
    for (const auto& e : uiEvents("tray")) out.push_back(e.value("action", ""));
    return out;
  }

  // The program's published main window, waited for with a bound.
  HWND mainWindow() {
    HWND found = nullptr;
    (void)eventually([&] {
      found = plat::findWindow(kMainWindowClass, kMainWindowTitle);
      return found != nullptr;
    });
    return found;
  }
};

using Lines = std::vector<std::string>;

// ---- Start-up ------------------------------------------------------------------------------

TEST_F(ResidentTest, AStaleWindowOfItsClassWithAFreeInstanceLockGivesMessage20004AndEnds) {
  const std::string script = sandbox().dir() + "/stale.jsonl";
  std::ofstream(script) << json{{"window", "stale"},
                                {"class", "Sesmond"},
                                {"title", "Sesmond"},
                                {"visible", false}}
                               .dump()
                        << "\n";
  const pid_t stale = spawn({QZ_FAKEWIN, "--script", script}, "fakewin");
  ASSERT_NE(mainWindow(), nullptr) << sandbox().output("fakewin", true);

  useRules(
      {{{"on", "messagebox"}, {"text", textOf(kEnglish, kTextAlreadyRunning)}, {"answer", "OK"}}});
  const pid_t pid = spawn({host("Sesmond.exe")}, "Sesmond");
  EXPECT_EQ(exitCode(pid), 0) << sandbox().output("Sesmond", true);
  const auto boxes = uiEvents("messagebox");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].value("caption", ""), textOf(kEnglish, kTextProgramCaption));
  // It never served: no tray icon, no configuration written at an end.
  EXPECT_TRUE(uiEvents("tray").empty());
  EXPECT_FALSE(fs::exists(host("conf\\Sesmond.cfg")));
  EXPECT_EQ(end(stale), 143);  // the stale window's program, ended in order
}

// ---- Process-death notices through the mailslot ----------------------------------------------

TEST_F(ResidentTest, AMailslotNoticeReleasesTheSessionsOfThatProcessAndOtherMessagesNothing) {
  // The screen-lock module is staged, so the program stays when its sessions are gone.
  const pid_t pid = startSeeded("NAME=&gw:443:80\nPIDS=42\n\nNAME=&other:1:2\nPIDS=7\n");
  ASSERT_EQ(search("gw:443:80").substr(0, 3), "OK\n");
  // Each message carries the sender's terminating zero.
  const std::string notice42 = "PROCESSDIE\nPID=42:NO_PROCCHECK\n";
  const std::string dropped[] = {"PROCESSKILL\nPID=42:NO_PROCCHECK\n", "PROCESSDIE\nPIX=42\n",
                                 "PROCESSDIE PID=42\n", "\nPROCESSDIE\nPID=42\n",
                                 // Longer than the read buffer: dropped whole, never read in part.
                                 notice42 + std::string(kMailslotReadLimit, 'x')};
  for (const auto& message : dropped) {
    SCOPED_TRACE(message.substr(0, 40));
    EXPECT_TRUE(plat::sendToMailslot(kMailslotName, message + '\0'));
  }
  // Messages are read in order: once the notice for 7 has been acted on, the ones before it were
  // read and dropped.
  ASSERT_TRUE(
      plat::sendToMailslot(kMailslotName, std::string("PROCESSDIE\nPID=7:NO_PROCCHECK\n") + '\0'));
  ASSERT_TRUE(waitForReport("processdie 7 applied")) << sandbox().output("seeded");
  EXPECT_EQ(search("gw:443:80").substr(0, 3), "OK\n");
  EXPECT_EQ(sandbox().output("seeded").find("processdie 42"), std::string::npos);
  EXPECT_EQ(search("other:1:2"), kNoSession);

  ASSERT_TRUE(plat::sendToMailslot(kMailslotName, notice42 + '\0'));
  EXPECT_TRUE(eventually([&] { return search("gw:443:80") == kNoSession; }));
  EXPECT_EQ(end(pid), 0);
}

// ---- The tray icon under CSMVISIBLE / CSMINVISIBLE -------------------------------------------

TEST_F(ResidentTest, WithoutTheScreenLockTheLastInvisibleRequestRunsTheTrayCheck) {
  removeScreenLock();
  const pid_t pid = startSesmond();
  struct Step {
    std::string request;
    Lines tray;  // the tray events after the reply
  };
  const Step steps[] = {
      {"CSMVISIBLE\nOK\n", {"add"}},
      {"CSMVISIBLE\nOK\n", {"add"}},
      {"CSMINVISIBLE\nOK\n", {"add"}},
      // The counter is back at 0: the check runs, and with no session the icon goes.
      {"CSMINVISIBLE\nOK\n", {"add", "delete"}},
      {"CSMVISIBLE\nOK\n", {"add", "delete", "add"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(ask(s.request), "OK\n");
    EXPECT_EQ(trayActions(), s.tray);
  }
  EXPECT_EQ(end(pid), 0);
}

TEST_F(ResidentTest, WithoutTheScreenLockTheTrayCheckLooksAtThePidsOfTheSessions) {
  removeScreenLock();
  const pid_t pid = startSeeded("NAME=&a:1:2\nPIDS=42\n");
  struct Step {
    std::string request;
    Lines tray;
  };
  const Step steps[] = {
      {"CSMVISIBLE\nOK\n", {"add"}},
      // A session still used by another process keeps the icon.
      {"CSMINVISIBLE\nPID=5\nOK\n", {"add"}},
      {"CSMVISIBLE\nOK\n", {"add"}},
      // Every session with PIDs is the leaving process's own: the icon goes.
      {"CSMINVISIBLE\nPID=42\nOK\n", {"add", "delete"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(ask(s.request), "OK\n");
    EXPECT_EQ(trayActions(), s.tray);
  }
  EXPECT_EQ(end(pid), 0);
}

TEST_F(ResidentTest, WithTheScreenLockTheIconStaysAndTheProgramOutlivesItsLastSession) {
  const pid_t pid = startSeeded("NAME=&a:1:2\nPIDS=9\n");
  for (const char* request : {"CSMVISIBLE\nOK\n", "CSMINVISIBLE\nOK\n", "CSMINVISIBLE\nPID=9\nOK\n",
                              "CSMVISIBLE\nOK\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(ask(request), "OK\n");
  }
  EXPECT_EQ(ask("PROCESSDIE\nPID=9:NO_PROCCHECK\n"), "OK\n");
  ASSERT_TRUE(waitForReport("processdie 9 applied"));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=&a:1:2\nOK\n"), kNoSession);
  EXPECT_EQ(search("gw:443:80"), kNoSession);  // still serving
  EXPECT_EQ(trayActions(), Lines{"add"});
  EXPECT_EQ(end(pid), 0);
  EXPECT_EQ(trayActions(), (Lines{"add", "delete"}));
}

// ---- Messages from other processes -------------------------------------------------------------

TEST_F(ResidentTest, AnotherProcessSetsOptionsLanguageAndModuleThenClosesTheWindow) {
  writeConfig("CSMIP   127.0.0.1\nCSMPort   3303\nShowRemWin   0\nRemCertType   1\n");
  sandbox().setEnv("QZ_LANGID", std::to_string(kKorean));
  // The first right click comes from the script at start; menus are dismissed.
  useRules({trayRule({{{"right_click", kTrayIconId}}}),
            {{"on", "menu"}, {"has_item", kCmdExit}, {"answer", 0}}});
  const pid_t pid = startSesmond();
  const HWND window = mainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitForEvent("menu").has_value());

  EXPECT_EQ(plat::sendMessage(window, kMsgShowRemWin, 1, 0), 0);
  EXPECT_EQ(plat::sendMessage(window, kMsgRemCertType, 0, 0), 0);
  EXPECT_EQ(plat::sendMessage(window, kMsgSetLanguage, kEnglish, 0), 0);
  // The same right click the script gives, now from here.
  EXPECT_EQ(plat::sendMessage(window, kMsgTrayCallback, kTrayIconId, plat::msg::RButtonDown), 0);
  const auto menus = uiEvents("menu");
  ASSERT_EQ(menus.size(), 2u);
  auto expected = [](int language) {
    Lines out;
    for (int id :
         {kCmdSessionList, kCmdCertificateManager, 0, kCmdSettings, 0, kCmdAbout, 0, kCmdExit})
      out.push_back(id == 0 ? "-" : textOf(language, id));
    return out;
  };
  EXPECT_EQ(menuTexts(menus[0]), expected(kKorean));
  EXPECT_EQ(menuTexts(menus[1]), expected(kEnglish));
  EXPECT_NE(expected(kKorean), expected(kEnglish));

  // Copy-data kind 1 hands a PKCS#11 module name (or none) to the certificate library, which
  // shows nothing of it outside; the program answers and keeps serving.
  const std::string module = "libp11.so";
  for (const plat::CopyData& cd :
       {plat::CopyData{kCopyDataPkcs11Module, static_cast<DWORD>(module.size()), module.data()},
        plat::CopyData{kCopyDataPkcs11Module, 0, nullptr},
        plat::CopyData{99, static_cast<DWORD>(module.size()), module.data()}}) {
    auto r = plat::sendMessageWithTimeout(window, kMsgCopyData, 0, reinterpret_cast<LPARAM>(&cd),
                                          plat::sendTimeout());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
  }
  EXPECT_EQ(search("gw:443:80"), kNoSession);

  (void)plat::sendMessage(window, plat::msg::Close, 0, 0);
  EXPECT_EQ(exitCode(pid), 0);
  const std::string text = configText();
  EXPECT_EQ(lineOf(text, "ShowRemWin"), "1") << text;
  EXPECT_EQ(lineOf(text, "RemCertType"), "0") << text;
}

TEST_F(ResidentTest, WmDestroyFromAnotherProcessEndsTheProgramAndSavesItsConfiguration) {
  const pid_t pid = startSesmond();
  const HWND window = mainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(fs::exists(host("conf\\Sesmond.cfg")));
  (void)plat::sendMessage(window, plat::msg::Destroy, 0, 0);
  EXPECT_EQ(exitCode(pid), 0);
  EXPECT_EQ(lineOf(configText(), "CSMPort"), "3303");
  EXPECT_EQ(trayActions(), (Lines{"add", "delete"}));
  const auto locks = uiEvents("screen_lock");
  ASSERT_FALSE(locks.empty());
  EXPECT_EQ(locks.back().value("call", ""), "qzScrTerminate");
}

// ---- The tray menu's windows -------------------------------------------------------------------

TEST_F(ResidentTest, AppliedSettingsEndTheProgramWithTheNewValues) {
  useRules(
      {rightClickThen(kCmdSettings),
       {{"on", "dialog"},
        {"template", kDlgSettings},
        {"do", {{{"uncheck", kSetShowRemWin}}, {{"click", kSetPrivate}}, {{"click", 1}}}}},
       {{"on", "messagebox"}, {"text", textOf(kEnglish, kTextApplyQuestion)}, {"answer", "OK"}}});
  const pid_t pid = spawnSeeded("NAME=&gw:443:80\nPIDS=42\n");
  EXPECT_EQ(exitCode(pid), 0) << sandbox().output("seeded", true);
  EXPECT_NE(sandbox().output("seeded").find("seeded 1\n"), std::string::npos);
  const auto closed = waitForEvent("dialog_closed", ofTemplate(kDlgSettings));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->value("result", -1), 1);
  const std::string text = configText();
  EXPECT_EQ(lineOf(text, "ShowRemWin"), "0") << text;
  EXPECT_EQ(lineOf(text, "RemCertType"), "1") << text;
}

TEST_F(ResidentTest, DeletingASessionInTheSessionListEndsIt) {
  useRules({rightClickThen(kCmdSessionList),
            {{"on", "dialog"},
             {"template", kDlgSessionList},
             {"do",
              {{{"set_text", kListSelection}, {"text", "1"}},
               {{"click", kListDelete}},
               {{"click", 2}}}}}});
  const pid_t pid = startSeeded("NAME=&gw:443:80\nPIDS=42\nSUBJECT=CN=Kim,O=test\n");
  const auto opened = waitForEvent("dialog_opened", ofTemplate(kDlgSessionList));
  ASSERT_TRUE(opened.has_value());
  EXPECT_NE(controlText(*opened, kListRowFirst).find('\t'), std::string::npos);  // the one row
  ASSERT_TRUE(waitForEvent("dialog_closed", ofTemplate(kDlgSessionList)).has_value());
  EXPECT_EQ(search("gw:443:80"), kNoSession);
  EXPECT_EQ(end(pid), 0);
}

TEST_F(ResidentTest, AboutShowsTheProgramVersionAndTheControlVersionNextToIt) {
  constexpr plat::VersionTranslation kTranslations[] = {{0x0412, 0x04b5}};
  constexpr plat::VersionString kStrings[] = {{u"FileVersion", u"x"}};
  constexpr std::size_t kBlockSize = plat::versionBlockSize(kTranslations, kStrings);
  const auto block =
      plat::buildVersionBlock<kBlockSize>({{2, 0, 7, 1}, {2, 0, 0, 0}}, kTranslations, kStrings);
  auto program = plat::readFileVersionHost(host("Sesmond.exe"));
  ASSERT_TRUE(program) << program.error();
  struct Case {
    const char* name;
    std::optional<std::string> control;  // nothing: no QzvCLT.dll
    std::string shown;
  };
  const Case cases[] = {
      {"no control", std::nullopt, ""},
      {"stamped control", "fixture" + std::string(block.begin(), block.end()),
       "Control Version 2.0.7.1"},
  };
  useRules({rightClickThen(kCmdAbout),
            {{"on", "dialog"}, {"template", kDlgAbout}, {"do", {{{"click", 2}}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host("QzvCLT.dll"));
    if (c.control) std::ofstream(host("QzvCLT.dll"), std::ios::binary) << *c.control;
    std::ofstream(sandbox().uiLog(), std::ios::trunc).close();
    const pid_t pid = startSesmond();
    const auto closed = waitForEvent("dialog_closed", ofTemplate(kDlgAbout));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(controlText(*closed, kAboutProgram), "Qorvane Sesmond " + program->fileVersionText());
    EXPECT_EQ(controlText(*closed, kAboutControl), c.shown);
    EXPECT_EQ(end(pid), 0);
  }
}

TEST_F(ResidentTest, ADoubleClickAsksForTheCertificateManagerAndOpensNothing) {
  useRules({trayRule({{{"double_click", kTrayIconId}}})});
  const pid_t pid = startSesmond();
  const auto asked = waitForEvent("certificate_manager");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(search("gw:443:80"), kNoSession);
  EXPECT_EQ(end(pid), 0);
  EXPECT_TRUE(uiEvents("dialog_opened").empty());
  EXPECT_TRUE(uiEvents("menu").empty());
}

}  // namespace
}  // namespace qz::sesmond
