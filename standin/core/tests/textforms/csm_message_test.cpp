// VRQZ_SendMsgToCSM against a small session manager stand-in on 127.0.0.1:3303 (the test has its
// own network namespace): the exact bytes of the SENDMESSAGE command, replies, refusals, and a
// dropped message when nothing listens.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_api.h"
#include "qz/common/line.h"
#include "qz/plat/socket.h"
#include "qz/testing/sandbox.h"
#include "qzv/util.h"

namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request up to its COPYDATA line, answers, and records
// everything the client sent, including its closing line.
class FakeSessionManager {
 public:
  // Ok and Error906 reply and then read the client's closing line. Silent reads the request and
  // holds the connection open. CloseAtOnce returns before reading, which closes the connection as
  // conn goes out of scope.
  enum class Answer { Ok, Error906, Silent, CloseAtOnce };

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns, even before accept() is reached.
  explicit FakeSessionManager(Answer answer) : answer_(answer) {
    auto s = qz::plat::Socket::tcp();
    EXPECT_TRUE(s.ok());
    listener_ = std::move(*s);
    // Has to precede bind: the tests use port 3303 again and again, and a connection still in
    // TIME_WAIT could otherwise make the bind fail.
    EXPECT_TRUE(listener_.setReuseAddress().ok());
    EXPECT_TRUE(listener_.bind({qz::plat::kLoopbackAddress, 3303}).ok());
    EXPECT_TRUE(listener_.listen(5).ok());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSessionManager() {
    (void)listener_.shutdown();
    // Shutting the listener down first wakes a thread still waiting in accept(), so the join also
    // ends when no client ever came.
    thread_.join();
  }
  // Waits for the served connection to end and returns what the client sent.
  std::string received() {
    // The join makes received_ safe to read without a lock. An empty thread then takes its place,
    // because the destructor joins again and needs a joinable one.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    auto conn = listener_.accept();
    if (!conn) return;
    ++connections_;
    (void)conn->setReceiveTimeout(10s);
    if (answer_ == Answer::CloseAtOnce) return;
    char line[qz::common::kLineBufferSize];
    // A request has four lines, SENDMESSAGE, MSG, PARAM and COPYDATA, so the limit of 8 only stops
    // a client that never sends the last.
    for (int i = 0; i < 8; ++i) {
      if (qz::common::readLine(conn->fd(), line, sizeof line) <= 0) return;
      received_ += std::string(line) + "\n";
      if (std::string(line).rfind("COPYDATA=", 0) == 0) break;
    }
    if (answer_ == Answer::Silent) {
      // Keep the connection open, without a timeout of our own, until the client gives up.
      (void)conn->setReceiveTimeout(0ms);
      (void)qz::common::readLine(conn->fd(), line, sizeof line);
      return;
    }
    qz::common::sendAll(conn->fd(), answer_ == Answer::Ok ? "OK\n" : "ERROR\n-906\n");
    // Recorded only if the client sends it, so the trailing "OK" in the expected texts proves the
    // acknowledgement.
    if (qz::common::readLine(conn->fd(), line, sizeof line) > 0)
      received_ += std::string(line) + "\n";
  }

  Answer answer_;
  // Declared before listener_, so it is constructed earlier and destroyed later than the socket.
  qz::plat::SocketLibraryUse sockets_;
  qz::plat::Socket listener_;
  std::thread thread_;
  std::string received_;
  std::atomic<int> connections_{0};
};

class SendMsgToCsm : public qz::testing::ProcessSandboxTest {};

TEST_F(SendMsgToCsm, SendsTheCommandAndClosesWithOk) {
  std::string module = "libsofthsm2.so";
  // data points into module, which therefore has to outlive the calls. Its 14 bytes give
  // "1$14$libsofthsm2.so" on the wire: number, length, text.
  QzvCopyData data{1, static_cast<DWORD>(module.size()), module.data()};
  QzvCopyData empty{2, 0, nullptr};
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::string expected;
  };
  // PARAM is written as a signed number, so the all-ones WPARAM appears as -1. Messages other than
  // QZV_WM_COPYDATA send COPYDATA=NONE.
  const std::vector<Case> cases = {
      {"keystroke off", 1097, static_cast<WPARAM>(-1), 0,
       "SENDMESSAGE\nMSG=1097\nPARAM=-1\nCOPYDATA=NONE\nOK\n"},
      {"language", 1094, 1042, 0, "SENDMESSAGE\nMSG=1094\nPARAM=1042\nCOPYDATA=NONE\nOK\n"},
      {"copy data", QZV_WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
       "SENDMESSAGE\nMSG=74\nPARAM=0\nCOPYDATA=1$14$libsofthsm2.so\nOK\n"},
      {"empty copy data", QZV_WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty),
       "SENDMESSAGE\nMSG=74\nPARAM=0\nCOPYDATA=2$0$\nOK\n"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, since a manager serves one connection; its destructor frees the
    // port for the next.
    FakeSessionManager manager(FakeSessionManager::Answer::Ok);
    EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(c.msg, c.wParam, c.lParam), 0) << c.what;
    EXPECT_EQ(manager.received(), c.expected) << c.what;
  }
}

TEST_F(SendMsgToCsm, ErrorReplyIsReturnedAndAcknowledged) {
  FakeSessionManager manager(FakeSessionManager::Answer::Error906);
  // The result is the number on the second line of the reply, and the client still closes with OK.
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(1095, 1, 0), -906);
  EXPECT_EQ(manager.received(), "SENDMESSAGE\nMSG=1095\nPARAM=1\nCOPYDATA=NONE\nOK\n");
}

TEST_F(SendMsgToCsm, ValuesThatWouldBreakTheProtocolAreRefusedBeforeConnecting) {
  FakeSessionManager manager(FakeSessionManager::Answer::Ok);
  // The first text would smuggle in a MSG line of its own; the last contains only ordinary
  // characters and is refused for its length.
  const std::vector<std::string> texts = {std::string("a\nMSG=1", 7), "a\rb",
                                          std::string("a\0b", 3), std::string(1100, 'x')};
  for (std::string text : texts) {
    QzvCopyData data{1, static_cast<DWORD>(text.size()), text.data()};
    EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(QZV_WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)),
              QZV_CSM_REFUSED);
  }
  // A null pointer is refused with a length of 5, whereas the empty copy data above, null with
  // length 0, is sent.
  QzvCopyData missing{1, 5, nullptr};
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(QZV_WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&missing)),
            QZV_CSM_REFUSED);
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(QZV_WM_COPYDATA, 0, 0), QZV_CSM_REFUSED);
  EXPECT_EQ(manager.connections(), 0);
}

TEST_F(SendMsgToCsm, NothingListeningDropsTheMessage) {
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(1097, 0, 0), QZV_CSM_NOT_RUNNING);
}

TEST_F(SendMsgToCsm, AManagerThatNeverAnswersTimesOut) {
  sandbox().setEnv("QZ_TIME_SCALE", "0.01");  // the 30-second wait becomes 0.3 seconds
  FakeSessionManager manager(FakeSessionManager::Answer::Silent);
  // Giving up closes the client's end, which ends the manager's pending read and lets its
  // destructor join.
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(1098, 0, 0), QZV_CSM_TIMEOUT);
}

TEST_F(SendMsgToCsm, AManagerThatClosesGivesABadReply) {
  FakeSessionManager manager(FakeSessionManager::Answer::CloseAtOnce);
  // The connection itself succeeds here, so the result differs from the one for nothing listening.
  EXPECT_EQ(qzv_VRQZ_SendMsgToCSM(1099, 0, 0), QZV_CSM_BAD_REPLY);
}

}  // namespace
