// The command protocol byte for byte: every command's replies and error codes over a socket pair
// (the dispatcher after the peer check), the line rules at 1023, 1024 and 1025 bytes, and the
// connect commands' request frame.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "fakes.h"
#include "qz/sesmond/commands.h"
#include "qz/sesmond/connect_request.h"
#include "qz/sesmond/secoption.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"
#include "qzv/core/textforms.h"
#include "qzv/util.h"
#include "seed.h"

namespace qz::sesmond {
namespace {

using testing::patternBytes;
using testing::patternHex;
using testing::SeedSession;

// The search form of a seeded session with plain key text and nothing secret.
std::string searchForm(const std::string& sid = "SID-0001", int location = 0) {
  return "BLOCK_ALGORITHM=8\nHASH_ALGORITHM=3\nMAC_KEY=" + patternHex(0x10, 20) + "\nKEY=" +
         patternHex(0x30, 40) + "\nINIT_VECTOR=" + patternHex(0x60, 40) + "\nSID=" + sid +
         "\nSUBJECT=CN=user,O=test\nISSUER=CN=ca,O=test\nLOCATION=" + std::to_string(location) +
         "\nOFNPATH=\nENCPWD=\nENCICCARDPWD=\nENCRANDKEY=\n";
}

std::string valueOf(const std::string& reply, const std::string& name) {
  const auto at = reply.find("\n" + name + "=");
  if (at == std::string::npos) return "<missing>";
  const auto start = at + name.size() + 2;
  return reply.substr(start, reply.find('\n', start) - start);
}

// A sandbox (key texts and encoded values need this user's secret), a table of 16 slots with
// three sessions, and recording stand-ins for the main window and the process watch.
class CommandTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_EQ(table_.InitSlots(16), 0);
    shared_ = seed("&gw:443:80", {"100"});
    perProcess_ = seed("gw:443:80:1234", {"1234"});
    other_ = seed("&other:1:2", {"100", "200"});
    (void)random_.renew();
  }
  int seed(const std::string& name, std::vector<std::string> pids, SeedSession s = {}) {
    s.name = name;
    s.pids = std::move(pids);
    return testing::seedSession(table_, s);
  }
  std::string ask(std::string_view request) { return testing::exchange(context_, request); }

  SessionTable table_{&testing::releaseSeeded};
  testing::RecordingMainLink main_;
  testing::ScriptedWatch watch_;
  SharedRandom random_;
  std::atomic<int> visible_{0};
  CommandContext context_{table_, main_, watch_, random_, visible_, true};
  int shared_ = -1, perProcess_ = -1, other_ = -1;
};

TEST_F(CommandTest, FramesAndLookupRepliesByteForByte) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"", "ERROR\n-100\n"},
      {"\n", "ERROR\n-100\n"},
      {"search\nOK\n", "ERROR\n-104\n"},
      {"SEARCH \nOK\n", "ERROR\n-104\n"},
      {"SEARCH", "ERROR\n-905\n"},  // the stream's end forms the command line
      {"SEARCH\n", "ERROR\n-905\n"},
      {"SEARCH\nFOO=gw:443:80\nOK\n", "ERROR\n-101\n"},
      {"SEARCH\nSESSIONINFO\nOK\n", "ERROR\n-101\n"},
      {"SEARCH\nsessioninfo=gw:443:80\nOK\n", "ERROR\n-101\n"},
      {"SEARCH\nSESSIONINFO=;;not-encoded\nOK\n", "ERROR\n-101\n"},
      {"SEARCH\nSESSIONINFO=nowhere:1:2\nOK\n", "ERROR\n-102\n"},
      {"SEARCH\nSESSIONINFO=gw:443:80\nOK\n", "OK\n" + searchForm()},
      {"SEARCH\r\nSESSIONINFO=  gw:443:80 \r\nOK\r\n", "OK\n" + searchForm()},
      {"SEARCH\nSESSIONINFO =gw:443:80\nOK\n", "ERROR\n-101\n"},  // keys are exact
      {"SEARCH\nSESSIONINFO=gw:443:80:1234\nOK\n", "OK\n" + searchForm()},
      {"SEARCH\nSESSIONINFO=gw:443:80:999\nOK\n", "OK\n" + searchForm()},  // the shared one
      {"GETSID\nSESSIONINFO=&gw:443:80\nOK\n", "OK\nSID=SID-0001\n"},
      {"GETSID\nSESSIONINFO=gw:443:80\nOK\n", "ERROR\n-102\n"},  // exact names only
      {"GETSID\nSESSIONINFO=gw:443:80:999\nOK\n", "ERROR\n-102\n"},
      {"SHOWCERTMANAGER\nOK\n", "OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // FETCH: both key sets under their own names; the _ENC forms carry protected key text.
  const std::string fetch = ask("FETCH\nSESSIONINFO=gw:443:80\nOK\n");
  EXPECT_EQ(valueOf(fetch, "CLIENT_KEY"), patternHex(0xA0, 40));
  EXPECT_EQ(valueOf(fetch, "SERVER_KEY"), patternHex(0x30, 40));
  for (const char* command : {"SEARCH_ENC", "FETCH_ENC"}) {
    SCOPED_TRACE(command);
    const std::string reply = ask(std::string(command) + "\nSESSIONINFO=gw:443:80\nOK\n");
    ASSERT_EQ(reply.substr(0, 3), "OK\n");
    const std::string key = valueOf(reply, command == std::string("SEARCH_ENC") ? "KEY" : "SERVER_KEY");
    ASSERT_EQ(key[0], '*');
    std::vector<uint8_t> bytes(40);
    ASSERT_EQ(DecodeKeyText(key.c_str(), bytes.data(), bytes.size()), 40);
    EXPECT_EQ(bytes, patternBytes(0x30, 40));
  }
}

TEST_F(CommandTest, EncodedSessionValuesAreDecodedFirst) {
  // The engine's encoded form of "gw:443:80" for process 1234 decodes to "gw:443:80:1234".
  std::string encoded;
  ASSERT_EQ(qzv::core::encodePidString("gw:443:80", 1234, encoded), 0);
  ASSERT_TRUE(encoded.starts_with(";;"));
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=" + encoded + "\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=" + encoded + ":1234\nOK\n"), "OK\nSID=SID-0001\n");
  EXPECT_EQ(ask("GETSID\nSESSIONINFO=" + encoded + ":99\nOK\n"), "ERROR\n-101\n");
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=" + encoded + "x\nOK\n"), "ERROR\n-101\n");
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=" + encoded + "\nOK\n"), "OK\n");
  EXPECT_EQ(table_.slot(perProcess_)->free, 1);
  EXPECT_EQ(table_.slot(shared_)->free, 0);
}

TEST_F(CommandTest, LineRulesAt1023And1024And1025Bytes) {
  // "SESSIONINFO=" is 12 bytes: a name of 1011 bytes makes a line of exactly 1023.
  const std::string name(1011, 'n');
  ASSERT_GE(seed(name, {"1"}), 0);
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      // 1023 bytes: the whole line.
      {"SESSIONINFO=" + name, "OK\nSID=SID-0001\n"},
      // 1024 and 1025: the first 1023 bytes form the line (the same name), the rest is read as
      // the next line, where the closing line would be.
      {"SESSIONINFO=" + name + "Z", "OK\nSID=SID-0001\n"},
      {"SESSIONINFO=" + name + "ZZ", "OK\nSID=SID-0001\n"},
      // A 1022-byte line names a shorter session, which does not exist.
      {"SESSIONINFO=" + name.substr(1), "ERROR\n-102\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    EXPECT_EQ(ask("GETSID\n" + c.line + "\nOK\n"), c.reply);
  }
  // A command line longer than 1023 bytes is not a command.
  EXPECT_EQ(ask("SEARCH" + std::string(1018, ' ') + "\nOK\n"), "ERROR\n-104\n");
  // A trailing carriage return goes only right before the line feed.
  EXPECT_EQ(ask("GETSID\r\nSESSIONINFO=" + name + "\r\nOK\n"), "OK\nSID=SID-0001\n");
}

TEST_F(CommandTest, DeleteReleasesAndForgets) {
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=nowhere:1:2\nOK\n"), "ERROR\n-102\n");
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=gw:443:80:1234\nOK\n"), "OK\n");
  EXPECT_EQ(table_.slot(perProcess_)->free, 1);
  // The four-field value now finds the shared session, which a second DELETE removes.
  EXPECT_EQ(ask("DELETE\nSESSIONINFO=gw:443:80:1234\nOK\n"), "OK\n");
  EXPECT_EQ(table_.slot(shared_)->free, 1);
  EXPECT_EQ(ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n"), "ERROR\n-102\n");
}

TEST_F(CommandTest, AsynchronousSequenceAdvances) {
  table_.slot(shared_)->sequence = 255;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string reply = ask("GET_SEQ_NUM_ASYNC\nSESSIONINFO=&gw:443:80\nOK\n");
    ASSERT_EQ(reply.substr(0, 3), "OK\n");
    seen.push_back(valueOf(reply, "SEQUENCE_NUM"));
    EXPECT_EQ(valueOf(reply, "MAC_KEY")[0], '*');  // protected, client set
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"255", "256", "1"}));
  EXPECT_EQ(ask("GET_SEQ_NUM_ASYNC\nSESSIONINFO=gw:443:80\nOK\n"), "ERROR\n-102\n");
}

TEST_F(CommandTest, SetSessionInfoWritesFieldsUntilItsLastLine) {
  char keyText[QZV_KEY_TEXT_SIZE];
  const auto mac = patternBytes(0xE0, 20);
  ASSERT_EQ(EncodeKeyProtected(mac.data(), mac.size(), keyText), 0);
  const std::string request = std::string("SETSESSIONINFO\nSESSIONINFO=gw:443:80\n") +
                              "BLOCK_ALGORITHM=6\nHASH_ALGORITHM=5\nMAC_KEY=" + keyText +
                              "\nKEY=" + patternHex(0x01, 40) + "\nINIT_VECTOR=" + patternHex(0x02, 40) +
                              "\nSID=" + std::string(70, 's') +
                              "\nSUBJECT=CN=new\nISSUER=CN=newca\nLOCATION=2\nOFNPATH=C:\\p\n"
                              "ENCPWD=EP\nENCICCARDPWD=EC\nOK\n";
  EXPECT_EQ(ask(request), "OK\n");
  const SessionSlot& s = *table_.slot(shared_);
  EXPECT_EQ(s.channel->blockAlgorithm, 6);
  EXPECT_EQ(s.channel->hashAlgorithm, 5);
  EXPECT_EQ(std::vector<uint8_t>(s.channel->server.mac, s.channel->server.mac + 20), mac);
  EXPECT_EQ(std::vector<uint8_t>(s.channel->server.key, s.channel->server.key + 40),
            patternBytes(0x01, 40));
  EXPECT_EQ(std::string(s.channel->sid), std::string(64, 's'));
  EXPECT_EQ(s.channel->sidLength, 64);
  EXPECT_EQ(s.location, 2);
  EXPECT_EQ(s.ofnPath, "C:\\p");
  EXPECT_STREQ(s.userInfo.password, "EP");
  EXPECT_STREQ(s.userInfo.pin, "EC");
  // SEARCH reports them (secrets only with bit 0x40).
  table_.slot(shared_)->userInfo.secOption = 0x40;
  const std::string reply = ask("SEARCH\nSESSIONINFO=gw:443:80\nOK\n");
  EXPECT_EQ(valueOf(reply, "SUBJECT"), "CN=new");
  EXPECT_EQ(valueOf(reply, "ENCPWD"), "EP");
  EXPECT_EQ(valueOf(reply, "ENCICCARDPWD"), "EC");

  struct Case {
    std::string request;
    std::string reply;
    const char* subjectAfter;
  };
  const Case cases[] = {
      // Without its last line: -905, and what came is written.
      {"SETSESSIONINFO\nSESSIONINFO=gw:443:80\nSUBJECT=CN=a\n", "ERROR\n-905\n", "CN=a"},
      {"SETSESSIONINFO\nSESSIONINFO=gw:443:80\nSUBJECT=CN=b\nFOO=1\nOK\n", "ERROR\n-906\n",
       "CN=b"},
      {"SETSESSIONINFO\nSESSIONINFO=gw:443:80\nSUBJECT=CN=c\nno key\nOK\n", "ERROR\n-906\n",
       "CN=c"},
      {"SETSESSIONINFO\nSESSIONINFO=none:1:2\nSUBJECT=CN=d\nOK\n", "ERROR\n-102\n", "CN=c"},
      {"SETSESSIONINFO\nSESSIONINFOX=gw:443:80\nOK\n", "ERROR\n-101\n", "CN=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
    EXPECT_STREQ(table_.slot(shared_)->channel->userSubject, c.subjectAfter);
  }
  // A key text that does not decode, or carries more bytes than the key, leaves it alone.
  const auto before = std::vector<uint8_t>(s.channel->server.mac, s.channel->server.mac + 20);
  EXPECT_EQ(ask("SETSESSIONINFO\nSESSIONINFO=gw:443:80\nMAC_KEY=zz\nMAC_KEY=" + patternHex(0, 21) +
                "\nENCICCARDPWD=\nOK\n"),
            "OK\n");
  EXPECT_EQ(std::vector<uint8_t>(s.channel->server.mac, s.channel->server.mac + 20), before);
}

// A request may carry only so many field lines before its last one; one more is refused.
TEST_F(CommandTest, FieldLinesPerRequestAreBounded) {
  auto lines = [](const std::string& line, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += line;
    return out;
  };
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"SETSESSIONINFO\nSESSIONINFO=gw:443:80\n" +
           lines("SUBJECT=CN=x\n", kMaxSetSessionInfoLines - 1) + "ENCICCARDPWD=\nOK\n",
       "OK\n"},
      {"SETSESSIONINFO\nSESSIONINFO=gw:443:80\n" +
           lines("SUBJECT=CN=x\n", kMaxSetSessionInfoLines) + "ENCICCARDPWD=\nOK\n",
       "ERROR\n-906\n"},
      {"SENDMESSAGE\n" + lines("MSG=1095\n", kMaxSendMessageLines - 1) + "COPYDATA=NONE\nOK\n",
       "OK\n"},
      {"SENDMESSAGE\n" + lines("MSG=1095\n", kMaxSendMessageLines) + "COPYDATA=NONE\nOK\n",
       "ERROR\n-906\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(ask(c.request), c.reply);
  }
}

// A lookup of a name without an established session does not wait for a connect that holds the
// location lock (a user may be answering its certificate dialog); a found one does.
TEST_F(CommandTest, AMissingSessionIsAnsweredWhileAConnectHoldsTheLocationLock) {
  std::promise<void> held, done;
  std::thread connect([&] {
    SessionTable::Guard location(table_, SessionTable::Lock::Location);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  for (const char* request :
       {"SEARCH\nSESSIONINFO=none:1:2\nOK\n", "SEARCH_ENC\nSESSIONINFO=none:1:2:3\nOK\n",
        "FETCH\nSESSIONINFO=none:1:2\nOK\n", "GETSID\nSESSIONINFO=&none:1:2\nOK\n",
        "GET_SEQ_NUM_ASYNC\nSESSIONINFO=&none:1:2\nOK\n"}) {
    SCOPED_TRACE(request);
    auto reply = std::async(std::launch::async, [&] { return ask(request); });
    // Bounds a hang (the fault this guards against); no expectation about speed.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      done.set_value();
      connect.join();
      FAIL() << "the lookup waited for the location lock";
    }
    EXPECT_EQ(reply.get(), "ERROR\n-102\n");
  }
  auto found = std::async(std::launch::async, [&] { return ask("GETSID\nSESSIONINFO=&gw:443:80\nOK\n"); });
  done.set_value();
  connect.join();
  EXPECT_EQ(found.get(), "OK\nSID=SID-0001\n");
}

TEST_F(CommandTest, ProcessDieAnswersThenActsOnTheTable) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case refused[] = {
      {"PROCESSDIE\n", "ERROR\n-905\n"},
      {"PROCESSDIE\nPIDS=100\nOK\n", "ERROR\n-101\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // "OK" and the connection closes at once; the closing line is never read.
  EXPECT_EQ(ask("PROCESSDIE\nPID=100:NO_PROCCHECK\n"), "OK\n");
  EXPECT_TRUE(watch_.checked.empty());
  EXPECT_EQ(table_.slot(shared_)->free, 1);  // its only PID
  EXPECT_EQ(table_.slot(other_)->pids, std::vector<std::string>{"200"});
  EXPECT_EQ(table_.slot(perProcess_)->free, 0);
  // With the check: the process is running for ten checks, nothing changes.
  watch_.script.assign(10, Liveness::Running);
  EXPECT_EQ(ask("PROCESSDIE\nPID=1234\n"), "OK\n");
  EXPECT_EQ(watch_.checked, std::vector<DWORD>(10, 1234));
  EXPECT_EQ(table_.slot(perProcess_)->free, 0);
  // Then it is gone.
  EXPECT_EQ(ask("PROCESSDIE\nPID=1234\n"), "OK\n");
  EXPECT_EQ(table_.slot(perProcess_)->free, 1);
  EXPECT_EQ(main_.endRequests, 0);
  EXPECT_EQ(ask("PROCESSDIE\nPID=200:NO_PROCCHECK\n"), "OK\n");
  EXPECT_EQ(main_.endRequests, 1);  // every slot is free and there is no screen lock
}

TEST_F(CommandTest, ProcessDelReleasesEverySessionWithPids) {
  const int noPids = seed("&nopids:1:2", {});
  EXPECT_EQ(ask("PROCESSDEL\nOK\n"), "OK\n");
  EXPECT_EQ(table_.slot(shared_)->free, 1);
  EXPECT_EQ(table_.slot(perProcess_)->free, 1);
  EXPECT_EQ(table_.slot(other_)->free, 1);
  EXPECT_EQ(table_.slot(noPids)->free, 0);
}

TEST_F(CommandTest, RequestRandomKeepsOrRenewsTheSharedRandom) {
  EXPECT_EQ(ask("REQUESTRANDOM\n"), "ERROR\n-905\n");
  EXPECT_EQ(ask("REQUESTRANDOM\nMOD=1\nOK\n"), "ERROR\n-101\n");
  const std::string first = ask("REQUESTRANDOM\nMODE=1\nOK\n");
  ASSERT_EQ(first.substr(0, 10), "OK\nRANDOM=");
  const std::string text = first.substr(10, first.size() - 11);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(ask("REQUESTRANDOM\nMODE=7\nOK\n"), first);
  const std::string renewed = ask("REQUESTRANDOM\nMODE=0\nOK\n");
  EXPECT_NE(renewed, first);
  EXPECT_EQ(ask("REQUESTRANDOM\nMODE= 1 \nOK\n"), renewed);
  EXPECT_NE(ask("REQUESTRANDOM\nMODE=x\nOK\n"), renewed);  // not a number: 0
}

TEST_F(CommandTest, VisibilityNoticesAndTheTrayCheck) {
  EXPECT_EQ(ask("CSMVISIBLE\nOK\n"), "OK\n");
  EXPECT_EQ(ask("CSMVISIBLE\nOK\n"), "OK\n");
  EXPECT_EQ(visible_, 2);
  EXPECT_EQ(ask("CSMINVISIBLE\nPID=100\nOK\n"), "OK\n");
  EXPECT_EQ(main_.tray, (std::vector<std::string>{"add", "add"}));  // 1 left: no check
  // Counter reaches 0: the check runs; "100" is not in every slot with PIDs, so the icon stays.
  EXPECT_EQ(ask("CSMINVISIBLE\nPID=100\nOK\n"), "OK\n");
  EXPECT_EQ(main_.tray.size(), 2u);
  // Below 0 it is held at 0 and the check runs again; without PIDs anywhere the icon goes.
  for (int i : {shared_, perProcess_, other_}) table_.sman_release(i);
  EXPECT_EQ(ask("CSMINVISIBLE\nOK\n"), "OK\n");  // no PID line: the closing line is read as one
  EXPECT_EQ(visible_, 0);
  EXPECT_EQ(main_.tray.back(), "remove");
  // With a screen-lock module the notices leave the tray and the counter alone.
  context_.screenLockAbsent = false;
  main_.tray.clear();
  EXPECT_EQ(ask("CSMVISIBLE\nOK\n"), "OK\n");
  EXPECT_EQ(ask("CSMINVISIBLE\nPID=1\nOK\n"), "OK\n");
  EXPECT_TRUE(main_.tray.empty());
  EXPECT_EQ(visible_, 0);
}

TEST_F(CommandTest, TrayCheckRemovesTheIconWhenEverySessionWithPidsHoldsThePid) {
  ASSERT_EQ(table_.AppendPID(shared_, "1234"), 0);
  ASSERT_EQ(table_.AppendPID(other_, "1234"), 0);
  EXPECT_EQ(ask("CSMINVISIBLE\nPID=1234\nOK\n"), "OK\n");
  EXPECT_EQ(main_.tray, std::vector<std::string>{"remove"});
}

TEST_F(CommandTest, SendMessageHandsTheMessageToTheMainWindow) {
  struct Case {
    std::string request;
    std::string reply;
    bool delivered;
    UINT message;
    WPARAM wParam;
    std::optional<CopyDataRecord> copyData;
  };
  const Case cases[] = {
      {"SENDMESSAGE\nMSG=1095\nPARAM=0\nCOPYDATA=NONE\nOK\n", "OK\n", true, 1095, 0, {}},
      {"SENDMESSAGE\nPARAM=-1\nMSG=1097\nCOPYDATA=NONE\nOK\n", "OK\n", true, 1097,
       static_cast<WPARAM>(-1), {}},
      {"SENDMESSAGE\nCOPYDATA=NONE\nOK\n", "OK\n", true, 0, 0, {}},
      // Message 74 carries the copy-data record with parameter 0.
      {"SENDMESSAGE\nMSG=74\nPARAM=9\nCOPYDATA=1$12$libp11.so.3\nOK\n", "OK\n", true, 74, 0,
       CopyDataRecord{1, 11, "libp11.so.3"}},  // the length never passes the text
      {"SENDMESSAGE\nMSG=74\nCOPYDATA=2$3$a$b$c\nOK\n", "OK\n", true, 74, 0,
       CopyDataRecord{2, 3, "a$b$c"}},
      {"SENDMESSAGE\nMSG=74\nCOPYDATA=16\nOK\n", "OK\n", true, 74, 0, CopyDataRecord{16, 0, ""}},
      {"SENDMESSAGE\nMSG=74\nCOPYDATA=NONE\nOK\n", "OK\n", true, 74, 0, CopyDataRecord{}},
      {"SENDMESSAGE\nMSG=1095\nOTHER=1\nCOPYDATA=NONE\nOK\n", "ERROR\n-906\n", false, 0, 0, {}},
      {"SENDMESSAGE\nMSG=1095\nno key line\nOK\n", "ERROR\n-906\n", false, 0, 0, {}},
      {"SENDMESSAGE\nMSG=1095\n", "ERROR\n-905\n", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    main_.sent.clear();
    EXPECT_EQ(ask(c.request), c.reply);
    ASSERT_EQ(main_.sent.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(main_.sent[0].message, c.message);
    EXPECT_EQ(main_.sent[0].wParam, c.wParam);
    ASSERT_EQ(main_.sent[0].copyData.has_value(), c.copyData.has_value());
    if (!c.copyData) continue;
    EXPECT_EQ(main_.sent[0].copyData->kind, c.copyData->kind);
    EXPECT_EQ(main_.sent[0].copyData->length, c.copyData->length);
    EXPECT_EQ(main_.sent[0].copyData->text, c.copyData->text);
  }
}

TEST_F(CommandTest, ConnectRequestsAreReadAndRefusedWithoutASecureChannel) {
  const std::string secOption = "SECOPTION=" + std::string(kPlainSecOption) + "\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      // A complete request reaches the connect, which this build cannot make.
      {"CONNECT\nPATH=/gw\nSESSIONINFO=gw2:443:80\nPID=1\nLIMITPWD=5;3\n" + secOption + "OK\n",
       "ERROR\n-140\n"},
      {"CONNECTDIRECT_ENC_2\nSESSIONINFO=gw2:443:80:55\n" + secOption + "OK\n", "ERROR\n-140\n"},
      {"CONNECT\nSESSIONINFO=gw2:443:80\nPATH=/gw\n", "ERROR\n-905\n"},
      {"CONNECT\nSESSIONINFO=gw2:443:80\nFOO=1\n" + secOption, "ERROR\n-101\n"},
      {"CONNECT\nSESSIONINFO=gw2:443:80\nno key\n" + secOption, "ERROR\n-101\n"},
      {"CONNECT\nSESSIONINFO=;;bad\n" + secOption, "ERROR\n-101\n"},
      // Not 3 or 4 fields.
      {"CONNECT_2\nSESSIONINFO=gw2:443\n" + secOption + "OK\n", "ERROR\n-101\n"},
      {"CONNECT_2\nSESSIONINFO=a:b:c:d:e\n" + secOption + "OK\n", "ERROR\n-101\n"},
      {"CONNECT_2\n" + secOption + "OK\n", "ERROR\n-101\n"},
      // Values beyond their limits are refused, never cut.
      {"CONNECT\nPATH=" + std::string(1023, 'p') + "\nSESSIONINFO=gw2:1:2\n" + secOption + "OK\n",
       "ERROR\n-140\n"},
      {"CONNECT\nPATH=" + std::string(1024, 'p') + "\nSESSIONINFO=gw2:1:2\n" + secOption,
       "ERROR\n-101\n"},
      {"CONNECT\nSESSIONINFO=gw2:1:" + std::string(1018, '8') + "\n" + secOption, "ERROR\n-101\n"},
      {"CONNECT\nSESSIONINFO=gw2:1:2\nPID=123456789012\n" + secOption, "ERROR\n-101\n"},
      {"CONNECT\nSESSIONINFO=gw2:1:2\nLIMITPWD=" + std::string(128, '1') + "\n" + secOption,
       "ERROR\n-101\n"},
      // Connect lines may be up to 6143 bytes.
      {"CONNECT\nSESSIONINFO=gw2:1:2\nSECOPTION=" + std::string(6133, 'o') + "\nOK\n",
       "ERROR\n-140\n"},
      {"connect\nOK\n", "ERROR\n-104\n"},
      {"CONNECT_ENC_ASYNC_2\nOK\n", "ERROR\n-104\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // Nothing of it reached the table.
  EXPECT_EQ(table_.sman_search("gw2:443:80:1"), -1);
  for (int i = 0; i < table_.numSlots(); ++i)
    EXPECT_EQ(table_.slot(i)->name.find("gw2"), std::string::npos);
  for (const char* command : {"CONNECT", "CONNECT_ENC", "CONNECT_ENC_ASYNC", "CONNECTDIRECT",
                              "CONNECTDIRECT_ENC", "CONNECTDIRECT_ENC_ASYNC", "CONNECT_2",
                              "CONNECT_ENC_2", "CONNECTDIRECT_2", "CONNECTDIRECT_ENC_2"}) {
    SCOPED_TRACE(command);
    ASSERT_NE(findConnectVariant(command), nullptr);
    EXPECT_EQ(ask(std::string(command) + "\nSESSIONINFO=gw2:1:2\n" + secOption + "OK\n"),
              "ERROR\n-140\n");
  }
}

}  // namespace
}  // namespace qz::sesmond
