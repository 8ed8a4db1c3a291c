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
#include "test_support.h"

namespace qz::filectl {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInstall = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\";

using test_support::fileShows;
using test_support::RecordingSink;

class LookupProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    test_support::stageForNotices(sandbox());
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
  bool uiShows(const std::string& text) { return fileShows(sandbox().uiLog(), text); }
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
