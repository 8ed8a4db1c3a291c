// The session lookup against the real staged Sesmond.exe: the first lookup starts it and gets its
// answer, a missing program gives -904, a process-end notice over TCP never starts it, and the
// visibility notices reach its tray icon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qz/filectl/session_lookup.h"
#include "qz/plat/socket.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"

namespace qz::filectl {
namespace {

namespace fs = std::filesystem;
constexpr auto kLongWait = std::chrono::seconds(30);  // bounds a hang; never a speed
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";

struct RecordingSink : ErrorSink {
  void setErrorCode(int code, std::string_view host) override {
    codes.push_back(code);
    hosts.emplace_back(host);
  }
  std::vector<int> codes;
  std::vector<std::string> hosts;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LookupProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().stagePackage();
    fs::create_directories(sandbox().hostPath(std::string(kInstall) + "conf"));
    // Without the screen-lock module the tray icon follows the visibility notices.
    fs::remove(sandbox().hostPath(std::string(kInstall) + "QzvScrLock.dll"));
    sandbox().setEnv("QZ_OWNER_PID", "4242");
    auto lock = plat::RecursiveLock::create();
    ASSERT_TRUE(lock.ok());
    lock_ = std::move(*lock);
  }
  bool listening() {
    auto s = plat::Socket::tcp();
    return s && s->connect({plat::kLoopbackAddress, 3303}, std::chrono::seconds(1)).ok();
  }
  // Waits (bounded) until the UI transcript holds the text.
  bool uiShows(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (std::chrono::steady_clock::now() < end) {
      if (readFile(sandbox().uiLog()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  plat::SocketLibraryUse sockets_;
  plat::RecursiveLock lock_;
};

TEST_F(LookupProcessTest, TheFirstLookupStartsTheManagerAndNoticesReachItsTray) {
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("gw:443:80", "/up");
  ASSERT_FALSE(listening());
  EXPECT_EQ(lookup.SearchSession(), -102);
  EXPECT_EQ(sink.codes, std::vector<int>{-102});
  EXPECT_EQ(sink.hosts, std::vector<std::string>{"gw:443:80"});
  EXPECT_TRUE(listening());
  EXPECT_NE(plat::findWindow("Sesmond", "Sesmond"), nullptr);
  EXPECT_EQ(lookup.notifyVisible(), 0);
  EXPECT_TRUE(uiShows("\"action\":\"add\""));
  EXPECT_EQ(lookup.notifyInvisible(), 0);
  EXPECT_TRUE(uiShows("\"action\":\"delete\""));
}

TEST_F(LookupProcessTest, AProcessEndNoticeNeverStartsTheManagerAndAMissingProgramGives904) {
  SessionManagerClient client(lock_);
  EXPECT_EQ(announceProcessEnd(client), 0);
  EXPECT_FALSE(listening());
  EXPECT_EQ(plat::findWindow("Sesmond", "Sesmond"), nullptr);

  fs::remove(sandbox().hostPath(std::string(kInstall) + "Sesmond.exe"));
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("gw:443:80", "/up");
  EXPECT_EQ(lookup.SearchSession(), -904);
  EXPECT_EQ(lookup.notifyVisible(), -904);
  EXPECT_EQ(sink.codes, std::vector<int>{-904});
  EXPECT_FALSE(listening());
}

}  // namespace
}  // namespace qz::filectl
