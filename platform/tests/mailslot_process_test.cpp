// Mailslots across processes: a second server refused in another process, the stale file of a
// killed server rebound, messages from another process of the user delivered, creators racing
// (over nothing and over a stale file) with exactly one winner, and a sender of another uid
// dropped unseen.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/mailslot.h"
#include "qz/testing/require.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::plat::MailslotClient;
using qz::plat::MailslotServer;

constexpr auto kLongWait = 10000ms;  // bounds a hang; never an expectation about speed
constexpr const char* kName = "\\\\.\\mailslot\\MAILSLOT_QORVANE";
constexpr DWORD kReaderBuffer = 1023;

std::string withZero(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

std::string readText(MailslotServer& server) {
  char buffer[kReaderBuffer];
  auto n = server.read(buffer, sizeof buffer);
  if (!n) return "<error " + std::to_string(n.error()) + ">";
  return std::string(buffer, *n);
}

std::optional<DWORD> nextSize(MailslotServer& server) {
  auto size = server.nextMessageSize();
  EXPECT_TRUE(size) << "error " << size.error();
  return size.value_or(std::nullopt);
}

// A socket file nobody answers at.
void makeStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

class MailslotProcessTest : public qz::testing::SandboxTest {
 protected:
  std::string folder() { return sandbox().runtimeDir() + "/mailslot"; }
  std::string socketFile() { return folder() + "/mailslot_qorvane"; }

  // Starts a helper serving kName; its status ("created" or "error=<code>") once it has tried.
  pid_t startServer(std::string* status) {
    const std::string statusFile = sandbox().dir() + "/server-" + std::to_string(++servers_);
    const pid_t pid = sandbox().spawn({QZ_MAILSLOT_HELPER, "serve", kName, statusFile});
    EXPECT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!fs::exists(statusFile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::ifstream in(statusFile);
    std::getline(in, *status);
    return pid;
  }

  // Runs the helper's "send" and returns its exit code (-1 when it did not end normally).
  int sendFromHelper(const std::string& text) {
    const pid_t pid = sandbox().spawn({QZ_MAILSLOT_HELPER, "send", kName, text},
                                      {.outputName = "send-" + std::to_string(++senders_)});
    auto ended = sandbox().waitFor(pid, kLongWait);
    return ended && ended->exited ? ended->code : -1;
  }

  void kill9(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto ended = sandbox().waitFor(pid, kLongWait);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->exited);
  }

 private:
  int servers_ = 0;
  int senders_ = 0;
};

TEST_F(MailslotProcessTest, SecondServerIsRefusedAcrossProcessesAndAKilledOnesFileIsRebound) {
  std::string status;
  const pid_t holder = startServer(&status);
  ASSERT_EQ(status, "created");
  EXPECT_EQ(MailslotServer::create(kName).error(), QZ_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(sendFromHelper("to the holder"), 0) << "its queue takes the message";

  kill9(holder);
  EXPECT_TRUE(fs::is_socket(socketFile())) << "a killed server leaves its file";
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
  auto server = MailslotServer::create(kName);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(nextSize(*server), std::nullopt) << "nothing of the killed server's queue survives";

  // Now this process serves: another process is refused, and its messages arrive.
  const pid_t refused = startServer(&status);
  EXPECT_EQ(status, "error=183");
  auto ended = sandbox().waitFor(refused, kLongWait);
  EXPECT_TRUE(ended && ended->exited && ended->code == 2);
  ASSERT_EQ(sendFromHelper("PROCESSDIE\nPID=42\n"), 0);
  EXPECT_EQ(readText(*server), withZero("PROCESSDIE\nPID=42\n"));
}

// Several processes create the same slot at the same moment: exactly one wins, whether the path
// is free or holds a killed server's file.
TEST_F(MailslotProcessTest, RacingCreatorsHaveExactlyOneWinner) {
  constexpr int kRounds = 8;
  constexpr int kCreators = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "\\\\.\\mailslot\\race_" + std::to_string(round);
    const bool stale = round % 2 == 1;
    // Round 0 made the folder.
    if (stale) makeStaleSocket(folder() + "/race_" + std::to_string(round));
    int go[2], results[2], finish[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kCreators; ++i) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        close(results[0]);
        close(finish[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        auto server = MailslotServer::create(name);
        const char answer = server                                         ? 'N'
                            : server.error() == QZ_ERROR_ALREADY_EXISTS ? 'X'
                                                                         : 'E';
        if (write(results[1], &answer, 1) != 1) _exit(3);
        // Keep the server until the parent has every answer.
        while (read(finish[0], &byte, 1) > 0) {
        }
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    close(results[1]);
    close(finish[0]);
    const std::string release(kCreators, 'g');  // one write releases them all
    ASSERT_EQ(write(go[1], release.data(), release.size()), kCreators);

    std::string answers;
    while (answers.size() < static_cast<std::size_t>(kCreators)) {
      pollfd p{results[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, static_cast<int>(kLongWait.count())), 1) << "a creator did not answer";
      char buf[kCreators];
      const ssize_t n = read(results[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      answers.append(buf, static_cast<std::size_t>(n));
    }
    close(finish[1]);
    for (pid_t child : children) {
      auto ended = sandbox().waitFor(child, kLongWait);
      ASSERT_TRUE(ended && ended->exited && ended->code == 0);
    }
    close(go[1]);
    close(results[0]);
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, "N" + std::string(kCreators - 1, 'X'))
        << "round " << round << (stale ? " (stale file)" : "") << ": N created, X refused";
  }
}

// A uid with no account here (nobody's messages can be confused with it).
uid_t unusedUid() {
  for (uid_t uid = 43000; uid < 44000; ++uid)
    if (getpwuid(uid) == nullptr) return uid;
  return 0;
}

TEST_F(MailslotProcessTest, MessagesOfAnotherUidAreDroppedUnseen) {
  QZ_REQUIRE_ROOT("to send as another user");
  const uid_t stranger = unusedUid();
  ASSERT_NE(stranger, 0u);
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);  // opened while the folder is still private
  ASSERT_TRUE(server && client);
  // Let the stranger reach the socket: search rights on the folders, write on the socket file.
  ASSERT_EQ(chmod(sandbox().runtimeDir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(chmod(socketFile().c_str(), 0777), 0);

  // Forks a sender running as the stranger; only system calls between fork and _exit.
  const std::string path = socketFile();
  auto sendAsStranger = [&](const std::string& bytes) {
    const pid_t child = fork();
    if (child == 0) {
      if (setresgid(stranger, stranger, stranger) != 0 ||
          setresuid(stranger, stranger, stranger) != 0)
        _exit(10);
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      const ssize_t n = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&address), sizeof address);
      _exit(n == static_cast<ssize_t>(bytes.size()) ? 0 : 11);
    }
    auto ended = sandbox().waitFor(child, kLongWait);
    return ended && ended->exited ? ended->code : -1;
  };

  const std::string forged = withZero("PROCESSDIE\nPID=1:NO_PROCCHECK\n");
  const std::string own = withZero("PROCESSDIE\nPID=42\n");
  ASSERT_EQ(sendAsStranger(forged), 0) << "the stranger's message is queued";
  ASSERT_TRUE(client->write(own.data(), static_cast<DWORD>(own.size())));
  ASSERT_EQ(sendAsStranger(forged + "second"), 0);

  EXPECT_EQ(nextSize(*server), own.size());
  EXPECT_EQ(readText(*server), own);
  EXPECT_EQ(nextSize(*server), std::nullopt);
  EXPECT_EQ(readText(*server), "<error 121>");

  // Read directly, the stranger's message is dropped too.
  ASSERT_EQ(sendAsStranger(forged), 0);
  EXPECT_EQ(readText(*server), "<error 121>");
}

}  // namespace
