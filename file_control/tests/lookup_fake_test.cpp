// The session lookup against a scripted session manager in the test's own network namespace:
// reply parsing (every name, trimming, case, the final names, the sid cut, short and error
// replies), values unfit for a request line, an empty gateway address, a listener of another
// user, the completions of lookups on one host thread (nested, back to back, left over by a
// lookup that is over), and the process-end notice by mailslot or TCP.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_manager.h"
#include "qz/filectl/session_lookup.h"
#include "qz/plat/mailslot.h"
#include "qz/plat/message.h"
#include "qz/plat/socket.h"
#include "qz/plat/window.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"
#include "test_support.h"

namespace qz::filectl {
namespace {

using testing::FakeManager;
using test_support::RecordingSink;

// Serves as both the user id and the group id that the forked listener switches to.
constexpr uid_t kNobody = 65534;

// Builds a key text for n copies of one byte, so a test can state the decoded bytes it expects.
// The local buffer is copied into the returned string up to its terminator.
std::string hexOf(uint8_t fill, std::size_t n) {
  char text[QZV_KEY_TEXT_SIZE];
  std::vector<uint8_t> bytes(n, fill);
  EXPECT_EQ(EncodeKeyPlain(bytes.data(), n, text), 0);
  return text;
}

// Every client in these tests is a local built on lock_, so keeping the lock in the fixture makes
// it outlive them.
class LookupFakeTest : public qz::testing::ProcessSandboxTest {
 protected:
  // The base SetUp comes first because sandbox() is used right after it. The owner id 4242 set
  // here is the one the expected requests carry, as in SESSIONINFO=gw:443:80:4242.
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().setEnv("QZ_OWNER_PID", "4242");
    sandbox().setEnv("QZ_TIME_SCALE", "0.01");
    auto lock = plat::RecursiveLock::create();
    ASSERT_TRUE(lock.ok());
    lock_ = std::move(*lock);
  }
  plat::SocketLibraryUse sockets_;
  plat::RecursiveLock lock_;
};

// Blanks around some values exercise trimming: " 3 " must give 3 and "  s-1 " must give "s-1".
// ENCICCARDPWD stands before ENCRANDKEY, so the transfer routine stops one line earlier than the
// signing routine on the same text.
const std::string kFullSession = "OK\nBLOCK_ALGORITHM=8\nHASH_ALGORITHM= 3 \nMAC_KEY= " +
                                 hexOf(0x11, 20) + " \nKEY=" + hexOf(0x22, 40) +
                                 "\nINIT_VECTOR=" + hexOf(0x33, 40) +
                                 "\nSID=  s-1 \nSUBJECT= cn=me \nISSUER=cn=ca\nLOCATION=2\n"
                                 "OFNPATH=C:\\x \nENCPWD=pw\nENCICCARDPWD=pin\nENCRANDKEY=rk\n";

TEST_F(LookupFakeTest, RepliesAreParsedByNameAndEndAtTheFinalName) {
  struct Case {
    const char* what;
    bool signing;
    ConnectType type;
    std::string reply;
    int result;
    std::string sid;
    std::string closing;  // what the client sent after its request
  };
  const std::string longSid(100, 'q');
  // A reply that breaks off, has a bad key text or gives an unusable error number yields -905,
  // while an unrecognised name yields -906. A rejected record is closed with ERROR, but a
  // well-framed error reply is still acknowledged with OK, and its trimmed number text lands in
  // the sid. A first line that is too short gets no closing line at all.
  const Case cases[] = {
      {"transfer: a full reply ends at ENCICCARDPWD", false, ConnectType::Lookup, kFullSession, 0,
       "s-1", "OK\n"},
      {"signing: a full reply ends at ENCRANDKEY", true, ConnectType::Lookup, kFullSession, 0,
       "s-1", "OK\n"},
      {"signing: ENCICCARDPWD does not end it", true, ConnectType::Lookup,
       "OK\nSID=a\nENCICCARDPWD=x\nFOO=1\n", -906, "a", "ERROR\n"},
      {"transfer: ENCRANDKEY is another name", false, ConnectType::Lookup,
       "OK\nSID=a\nENCRANDKEY=x\n", -906, "a", "ERROR\n"},
      {"names are case-sensitive", false, ConnectType::Lookup, "OK\nsid=a\nENCICCARDPWD=\n", -906,
       "", "ERROR\n"},
      {"a line without = is not recognised", false, ConnectType::Lookup, "OK\nSID\n", -906, "",
       "ERROR\n"},
      {"the sid is cut at 64", false, ConnectType::Lookup,
       "OK\nSID=" + longSid + "\nENCICCARDPWD=\n", 0, longSid.substr(0, 64), "OK\n"},
      {"the stream ends inside the record", false, ConnectType::Lookup,
       "OK\nBLOCK_ALGORITHM=1\n", -905, "", "ERROR\n"},
      {"a key text that does not decode", false, ConnectType::Lookup,
       "OK\nMAC_KEY=*zz\nENCICCARDPWD=\n", -905, "", "ERROR\n"},
      {"a first line shorter than 2", false, ConnectType::Lookup, "O\n", -905, "", ""},
      {"an error reply with its number", false, ConnectType::Lookup, "ERROR\n -110 \n", -110,
       "-110", "OK\n"},
      {"an error number that is not negative", false, ConnectType::Lookup, "ERROR\n5\n", -905, "5",
       "OK\n"},
      {"an error number that is no number", false, ConnectType::Lookup, "ERROR\nx\n", -905, "x",
       "OK\n"},
      {"a notice is acknowledged", true, ConnectType::NoticeMayStart, "OK\n", 0, "", "OK\n"},
      {"a notice's error reply is acknowledged", false, ConnectType::NoticeNoStart,
       "ERROR\n-101\n", -101, "-101", "OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own listener on port 3303, so the previous one must be gone first; the
    // loop scope sees to that. The 2 matches the two lines of the request below.
    FakeManager fake(2, [&](const std::string&) { return c.reply; });
    ASSERT_TRUE(fake.listening());
    SessionManagerClient client(lock_);
    CipherSpecRecord spec;
    ASSERT_TRUE(spec.ok());
    std::string sid, subject, issuer, ofn, pwd, pin, rk;
    // A start value that no reply here contains, so an untouched location can be told from a
    // parsed one.
    int location = -7;
    const SigningOutputs outputs{&subject, &issuer, &location, &ofn, &pwd, &pin, &rk};
    const std::string request = "SEARCH_ENC\nSESSIONINFO=gw:443:80:4242\n";
    // The two routines differ only in the case of their first letter. The lower-case one is for
    // signing and takes the extra outputs; the upper-case one is for transfers.
    const int r = c.signing ? client.socketConnect(c.type, "127.0.0.1", 3303, request, &sid,
                                                   outputs, &spec.spec())
                            : client.SocketConnect(c.type, "127.0.0.1", 3303, request, &sid,
                                                   &spec.spec());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sid, c.sid);
    // The client may return before the fake has read the closing line, so the recorded request and
    // closing are looked at only after the connection has ended.
    ASSERT_TRUE(fake.waitClosed(1));
    EXPECT_EQ(fake.requests().at(0), request);
    EXPECT_EQ(fake.closings().at(0), c.closing);
    // Other replies leave out the key fields, so only the two cases with the full record can check
    // the decoded specification.
    if (c.reply == kFullSession) {
      EXPECT_EQ(spec.spec().block_algorithm, 8);
      EXPECT_EQ(spec.spec().hash_algorithm, 3);
      EXPECT_EQ(std::vector<uint8_t>(spec.spec().mac_key, spec.spec().mac_key + 20),
                std::vector<uint8_t>(20, 0x11));
      EXPECT_EQ(std::vector<uint8_t>(spec.spec().key, spec.spec().key + 40),
                std::vector<uint8_t>(40, 0x22));
      EXPECT_EQ(std::vector<uint8_t>(spec.spec().init_vector, spec.spec().init_vector + 40),
                std::vector<uint8_t>(40, 0x33));
      // Only the signing routine fills the signing outputs.
      EXPECT_EQ(subject, c.signing ? "cn=me" : "");
      EXPECT_EQ(ofn, c.signing ? "C:\\x" : "");
      EXPECT_EQ(location, c.signing ? 2 : -7);
      EXPECT_EQ(pin, c.signing ? "pin" : "");
      EXPECT_EQ(rk, c.signing ? "rk" : "");
    }
  }
}

// SearchSession returns the refusal code itself, whereas ConnectSession returns -1 and gives the
// code only to the sink.
TEST_F(LookupFakeTest, ValuesUnfitForARequestLineAreRefusedBeforeAnythingIsSent) {
  FakeManager fake(2, [](const std::string&) { return std::string("OK\nENCICCARDPWD=\n"); });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  // The explicit length 7 keeps the zero byte and the text after it; built from the bare literal,
  // the string would end at "gw" and test nothing unusual. The last value fails by its length of
  // 513 alone.
  for (const std::string& xaddr : {std::string("gw\r\n:443"), std::string("gw\n:443"),
                                  std::string("gw\0:443", 7), std::string(513, 'g')}) {
    lookup.setCall(xaddr, "/up");
    EXPECT_EQ(lookup.SearchSession(), -850);
    EXPECT_EQ(lookup.ConnectSession(), -1);
  }
  // Four addresses with two calls each make eight reports, all with the same code.
  EXPECT_EQ(sink.codes, std::vector<int>(8, -850));
  std::string sid;
  // The client checks the request text too, not only the lookup that normally builds it. Length 26
  // covers the whole literal, including the zero byte after "a" and the final newline.
  EXPECT_EQ(client.SocketConnect(ConnectType::Lookup, "127.0.0.1", 3303,
                                 std::string("SEARCH_ENC\nSESSIONINFO=a\0\n", 26), &sid, nullptr),
            -850);
  EXPECT_EQ(client.SocketConnect(ConnectType::Lookup, "127.0.0.1", 3303,
                                 "SEARCH_ENC\nSESSIONINFO=" + std::string(1024, 'a') + "\n", &sid,
                                 nullptr),
            -850);
  // Counting connections rather than requests shows that the refusals come before the client even
  // connects.
  EXPECT_EQ(fake.connections(), 0);
  // A well-formed call still goes through: the transfer specification and the sid are filled.
  lookup.setCall("gw:443:80", "/up");
  EXPECT_EQ(lookup.SearchSession(), 0);
  ASSERT_TRUE(fake.waitClosed(1));
  // Index 0 is this call's request, which confirms again that none of the refused ones arrived.
  EXPECT_EQ(fake.requests().at(0), "SEARCH_ENC\nSESSIONINFO=gw:443:80:4242\n");
}

// The injected failure hits one allocation only, which is why the second SearchSession succeeds
// without any reset in between.
TEST_F(LookupFakeTest, AFailedSpecificationAllocationGives122AndSendsNothing) {
  FakeManager fake(2, [](const std::string&) { return std::string("OK\nENCICCARDPWD=\n"); });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("gw:443:80", "/up");
  CipherSpecRecord::failAllocationsForTesting(1);
  EXPECT_EQ(lookup.SearchSession(), 122);
  EXPECT_FALSE(lookup.transferSpec().ok());
  // The specification can still be read after a failed allocation; it then shows 255 as its block
  // algorithm, so callers must ask ok() first.
  EXPECT_EQ(lookup.transferSpec().spec().block_algorithm, 255);
  EXPECT_EQ(sink.codes, std::vector<int>{122});
  EXPECT_EQ(fake.connections(), 0);
  // The next lookup allocates afresh.
  EXPECT_EQ(lookup.SearchSession(), 0);
  EXPECT_TRUE(lookup.transferSpec().ok());
}

// The child process listens on the manager's port under another user id and reports how many bytes
// it received. One pipe says that it is listening, the other carries the count back.
TEST_F(LookupFakeTest, AListenerOfAnotherUserHearsNothing) {
  QZ_REQUIRE_ROOT("to run a listener as another user");
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group must change first, because once the user id is dropped the process may no longer
    // change its group. Each failing step leaves with its own exit code, 10 to 14, so the status
    // checked at the end tells which one broke.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(10);
    plat::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.bind({plat::kLoopbackAddress, 3303}) || !s.listen(1)) ::_exit(11);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(12);
    auto c = s.accept();
    if (!c) ::_exit(13);
    // Bounds each receive to 30 seconds, so a client that neither sends nor closes cannot hang the
    // child.
    timeval tv{30, 0};
    (void)::setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int total = 0;
    char buf[256];
    // Counts until the peer closes or the receive fails, so bytes sent late in the connection are
    // included.
    for (ssize_t n; (n = ::recv(c->fd(), buf, sizeof buf, 0)) > 0;) total += static_cast<int>(n);
    if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(14);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  // Connecting before the child listens would test an absent manager instead. The parent has
  // closed its own write ends, so a child that dies early also wakes this wait rather than leaving
  // it to run out.
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  SessionManagerClient client(lock_);
  std::string sid;
  EXPECT_EQ(client.SocketConnect(ConnectType::Lookup, "127.0.0.1", 3303,
                                 "SEARCH_ENC\nSESSIONINFO=gw:443:80:4242\n", &sid, nullptr),
            -904);
  int total = -1;
  EXPECT_EQ(::read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  // The child did accept a connection, so zero means the client connected, turned the listener
  // down and closed without sending its request.
  EXPECT_EQ(total, 0);
  auto status = sandbox().waitFor(child, std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  ::close(ready[0]);
  ::close(report[0]);
}

// ---- Two lookups on one host thread ------------------------------------------------------------

constexpr UINT kStartSecond = plat::msg::App + 1;
// The window procedure is a plain function pointer and can capture nothing, so the nested lookup
// and its result pass through globals. The 99 stands until the nested call has run.
SessionLookup* g_second = nullptr;
int g_secondResult = 99;

// Runs inside the message pump of the first lookup's ConnectSession, so calling ConnectSession
// here nests the second lookup in the first on the same thread.
LRESULT hostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kStartSecond) {
    g_secondResult = g_second->ConnectSession();
    return 0;
  }
  return plat::defaultWindowProcedure(window, message, wParam, lParam);
}

// True when a completion of a transfer lookup is still queued for this thread.
bool completionQueued() {
  plat::Message m;
  // Peeks without removing, so the check itself leaves the queue as it was.
  return plat::peekMessage(m, {nullptr, true, kMsgSessionReady, kMsgSessionFailed},
                           plat::PeekMode::NoRemove) != 0;
}

// Waits (bounded) until the lookup's pump has taken `count` completions.
bool waitTaken(const SessionLookup& lookup, std::size_t count) {
  // Called from the fake's reply function while the test thread is busy in the lookup's pump; the
  // time limit turns a pump that never takes the completion into a failed check instead of a hang.
  const auto end = std::chrono::steady_clock::now() + testing::kFakeWait;
  while (lookup.completionsTaken() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string sessionReply(const std::string& sid) {
  return "OK\nBLOCK_ALGORITHM=1\nSID=" + sid + "\nENCICCARDPWD=\n";
}

TEST_F(LookupFakeTest, TwoLookupsOnOneThreadEachGetTheirOwnCompletion) {
  // The first lookup's reply waits for the second request, and the second reply waits until the
  // second pump has taken the first completion: the inner lookup keeps it for the outer one,
  // which returns on it without meeting it again; nothing stays queued.
  SessionLookup* inner = nullptr;
  // The order is forced: request one is held, the nested call sends request two, reply one is
  // released, the inner pump takes that completion and its count becomes 1, and only then is reply
  // two released.
  FakeManager fake(5, [&](const std::string& request) {
    const bool first = request.find("SESSIONINFO=first") != std::string::npos;
    if (first) EXPECT_TRUE(fake.waitRequests(2));
    else EXPECT_TRUE(waitTaken(*inner, 1));
    return sessionReply(first ? "sid-first" : "sid-second");
  });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup first(client, sink), second(client, sink);
  // Must be set before the first ConnectSession, since the reply function dereferences it.
  inner = &second;
  first.setCall("first:443:80", "/up");
  second.setCall("second:443:80", "/up");
  g_second = &second;
  ASSERT_TRUE(plat::registerWindowClass({"LookupHost", &hostProcedure}).ok());
  auto window = plat::createWindow({"LookupHost", "host"});
  ASSERT_TRUE(window.ok());
  // Posted before the first lookup starts, so the message is already waiting when that lookup's
  // pump begins to dispatch.
  ASSERT_TRUE(plat::postMessage(*window, kStartSecond, 0, 0).ok());
  EXPECT_EQ(first.ConnectSession(), 0);
  EXPECT_EQ(g_secondResult, 0);
  EXPECT_EQ(first.sid(), "sid-first");
  EXPECT_EQ(second.sid(), "sid-second");
  EXPECT_EQ(first.transferSpec().spec().block_algorithm, 1);
  EXPECT_TRUE(sink.codes.empty());
  // Each completion was taken from the queue once, both by the inner pump.
  EXPECT_EQ(second.completionsTaken(), 2u);
  EXPECT_EQ(first.completionsTaken(), 0u);
  EXPECT_FALSE(completionQueued());
  ASSERT_TRUE(fake.waitClosed(2));
  // The 17 characters are the command line and the name PATH=; the path itself is not compared.
  EXPECT_EQ(fake.requests().at(0).substr(0, 17), "CONNECT_ENC\nPATH=");
  EXPECT_NE(fake.requests().at(0).find("\nPID=4242\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\n"),
            std::string::npos);
  (void)plat::destroyWindow(*window);
  (void)plat::unregisterWindowClass("LookupHost");
}

TEST_F(LookupFakeTest, BackToBackLookupsLeaveNothingQueued) {
  FakeManager fake(5, [](const std::string&) { return sessionReply("s"); });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("gw:443:80", "/up");
  // The count reads 1 after each of the three rounds, so it covers one ConnectSession and starts
  // anew with the next.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lookup.ConnectSession(), 0);
    EXPECT_EQ(lookup.completionsTaken(), 1u);
    EXPECT_FALSE(completionQueued());
  }
  EXPECT_TRUE(sink.codes.empty());
}

// A completion left by a lookup that is over (its pump returned before taking it) is dropped by
// the next lookup of the thread: taken once, never queued again, so that lookup does not go
// round the queue while its worker runs. The reply waits until the stale completion was taken,
// so a pump that queued it again would meet it over and over meanwhile.
TEST_F(LookupFakeTest, ACompletionOfALookupThatIsOverIsDropped) {
  SessionLookup* current = nullptr;
  FakeManager fake(5, [&](const std::string&) {
    // This wait also holds back the reply in the second round, because the lookup's count restarts
    // with each ConnectSession.
    EXPECT_TRUE(waitTaken(*current, 1));
    return sessionReply("s");
  });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  current = &lookup;
  lookup.setCall("gw:443:80", "/up");
  // No worker ever had this handle value (they are multiples of 4 counted up from the start).
  constexpr WPARAM kFinishedWorker = 0x7ffffff0;
  for (const UINT completion : {kMsgSessionReady, kMsgSessionFailed}) {
    SCOPED_TRACE(completion);
    // Queued to the test's own thread before the lookup begins, so the pump meets the stale
    // completion ahead of its own.
    ASSERT_TRUE(plat::postThreadMessage(plat::ensureMessageQueue(), completion, kFinishedWorker, 0)
                    .ok());
    EXPECT_EQ(lookup.ConnectSession(), 0);
    EXPECT_EQ(lookup.completionsTaken(), 2u);  // the stale one and its own
    EXPECT_FALSE(completionQueued());
  }
  EXPECT_EQ(lookup.sid(), "s");
  EXPECT_TRUE(sink.codes.empty());
}

// The worker's error reaches the sink together with the address from setCall, and the number's
// text stays behind as the sid.
TEST_F(LookupFakeTest, AFailedWorkerLookupSetsItsErrorAndReturnsMinusOne) {
  FakeManager fake(5, [](const std::string&) { return std::string("ERROR\n-102\n"); });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("gw:443:80", "/up");
  EXPECT_EQ(lookup.ConnectSession(), -1);
  EXPECT_EQ(sink.codes, std::vector<int>{-102});
  EXPECT_EQ(sink.hosts, std::vector<std::string>{"gw:443:80"});
  EXPECT_EQ(lookup.sid(), "-102");
}

TEST_F(LookupFakeTest, AnEmptyGatewayAddressGives801WithoutALookup) {
  FakeManager fake(2, [](const std::string&) { return sessionReply("s"); });
  ASSERT_TRUE(fake.listening());
  SessionManagerClient client(lock_);
  RecordingSink sink;
  SessionLookup lookup(client, sink);
  lookup.setCall("", "/up");
  EXPECT_EQ(lookup.SearchSession(), -801);
  EXPECT_EQ(lookup.ConnectSession(), -1);
  std::string sid;
  // The request text is well formed here, so it is the separate empty address argument that brings
  // the refusal.
  EXPECT_EQ(lookup.GetSessionInfo("SEARCH_ENC\nSESSIONINFO=:4242\n", "", nullptr, &sid), -801);
  EXPECT_EQ(sink.codes, std::vector<int>(3, -801));
  EXPECT_EQ(sink.hosts, std::vector<std::string>(3, ""));
  EXPECT_EQ(fake.connections(), 0);
}

// The process-end notice goes to the manager's mailslot; when there is none, or the write to it
// fails (its queue is full), it goes over TCP instead.
TEST_F(LookupFakeTest, AProcessEndNoticeThatTheMailslotDoesNotTakeGoesOverTcp) {
  constexpr const char* kSlot = "\\\\.\\mailslot\\FILECTL_TEST";
  const std::string notice = "PROCESSDIE\nPID=4242\n";
  enum class Slot { Absent, Room, Full };
  struct Case {
    const char* what;
    Slot slot;
    bool overTcp;
  };
  const Case cases[] = {
      {"no mailslot", Slot::Absent, true},
      {"a mailslot with room", Slot::Room, false},
      {"a mailslot whose queue is full", Slot::Full, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager fake(2, [](const std::string&) { return std::string("OK\n"); });
    ASSERT_TRUE(fake.listening());
    // Declared outside the branch so that the slot, when there is one, stays open through the
    // notice and the read. It goes at the end of the round, before the next one creates the same
    // name.
    plat::MailslotServer server;
    if (c.slot != Slot::Absent) {
      auto created = plat::MailslotServer::create(kSlot);
      ASSERT_TRUE(created.ok()) << created.error();
      server = std::move(*created);
    }
    if (c.slot == Slot::Full) {
      auto writer = plat::MailslotClient::open(kSlot);
      ASSERT_TRUE(writer.ok());
      const std::string filler(512, 'x');
      bool full = false;
      // Nothing reads the slot, so the 512-byte messages pile up until a write fails. The cap only
      // ends the loop if that never happens, and the check after it then fails the test.
      for (int i = 0; i < 1000000 && !full; ++i)
        full = !writer->write(filler.data(), static_cast<DWORD>(filler.size()));
      ASSERT_TRUE(full);
    }
    SessionManagerSettings settings;
    settings.mailslotName = kSlot;
    SessionManagerClient client(lock_, settings);
    // The result is 0 by either route, so the route has to be told from what the fake and the slot
    // received.
    EXPECT_EQ(announceProcessEnd(client), 0);
    if (c.overTcp) {
      ASSERT_TRUE(fake.waitClosed(1));
      EXPECT_EQ(fake.requests().at(0), notice);
      EXPECT_EQ(fake.closings().at(0), "OK\n");
    } else {
      EXPECT_EQ(fake.connections(), 0);
      char buffer[1024] = {};
      auto got = server.read(buffer, sizeof buffer);
      ASSERT_TRUE(got.ok());
      // The mailslot message carries a terminating zero byte that the TCP request lacks: 20
      // characters of notice make 21 bytes here. Building the string from the returned length
      // keeps that byte in the comparison.
      EXPECT_EQ(std::string(buffer, *got), notice + std::string(1, '\0'));
    }
  }
}

}  // namespace
}  // namespace qz::filectl
