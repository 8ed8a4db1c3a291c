// Mailslots in one process: names and their files, one message per write, the size of the next
// message, oversize messages dropped whole, one server per name, a full queue and a missing
// server seen by the client as "cannot be opened", limits, and the files and descriptors behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/mailslot.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using qz::plat::MailslotClient;
using qz::plat::MailslotServer;

// The doubled backslashes are C++ escapes, so the text is \\.\mailslot\MAILSLOT_QORVANE. Its last
// part in lower case is the file that socketFile() spells out, so the two must change together.
constexpr const char* kName = "\\\\.\\mailslot\\MAILSLOT_QORVANE";
constexpr DWORD kReaderBuffer = 1023;  // what the session manager's poll reads at most
// Far more writes than any queue takes; reached only when a full queue is never reported.
constexpr int kMostWritesToFill = 100000;

std::string processDie(int pid) {
  // The text of the process end notice with its terminating zero byte.
  const std::string text = "PROCESSDIE\nPID=" + std::to_string(pid) + "\n";
  // Taking size() + 1 bytes from c_str() makes the terminator part of the string. For pid 42 the
  // text has 18 characters and the result 19 bytes, and that is the size the server must report.
  return std::string(text.c_str(), text.size() + 1);
}

// The helpers here just compute paths; the folder does not exist until a server or
// makeStaleSocket() makes it. NoServerMeansFileNotFound depends on that for its first check.
class MailslotTest : public qz::testing::SandboxTest {
 protected:
  std::string folder() { return sandbox().runtimeDir() + "/mailslot"; }
  std::string socketFile() { return folder() + "/mailslot_qorvane"; }

  static qz::plat::Result<DWORD> write(MailslotClient& client, const std::string& bytes) {
    // The length is passed explicitly, so zero bytes inside a message and empty messages go out as
    // they are.
    return client.write(bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  // Reads one message with the session manager's buffer; the error code as "<error N>".
  static std::string readText(MailslotServer& server, DWORD size = kReaderBuffer) {
    // The extra byte keeps data() usable when size is 0. It is not offered to read(), which is
    // told size, so the limit under test stays exact.
    std::vector<char> buffer(size + 1);
    auto n = server.read(buffer.data(), size);
    if (!n) return "<error " + std::to_string(n.error()) + ">";
    // The string is built from the returned count, so embedded zeros survive and an empty message
    // gives "", which cannot be mistaken for the "<error N>" text.
    return std::string(buffer.data(), *n);
  }

  static std::optional<DWORD> nextSize(MailslotServer& server) {
    // Two layers come back: the outer result fails on an error, while the inner optional is empty
    // when no message waits. An error is also returned as nullopt, but the expectation has by then
    // failed the test, so it cannot pass as an empty queue.
    auto size = server.nextMessageSize();
    EXPECT_TRUE(size) << "error " << size.error();
    return size.value_or(std::nullopt);
  }

  // A socket file nobody answers at, as a killed server leaves it.
  static void makeStaleSocket(const std::string& path) {
    // create_directories() returns false when the folder is already there, hence the second check.
    // A failed assertion leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(fs::create_directories(fs::path(path).parent_path()) ||
                fs::exists(fs::path(path).parent_path()));
    // The mode of a new folder depends on the umask, and a folder that others can enter is refused
    // with QZ_ERROR_ACCESS_DENIED, which would hide the stale file behind a different error.
    chmod(fs::path(path).parent_path().c_str(), 0700);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket does not remove its file. What remains is a path of socket type
    // with no receiver behind it.
    close(fd);
  }
};

// ---- names ----------------------------------------------------------------------------------

TEST_F(MailslotTest, NamesBecomeOneLowerCaseFileInsideTheFolder) {
  struct Case {
    std::string name;
    std::string file;  // expected when error is QZ_ERROR_SUCCESS
    // Rows that give two fields therefore expect success; the refused rows name their error and
    // leave the file empty.
    DWORD error = QZ_ERROR_SUCCESS;
  };
  // Bytes outside the plain set become % and two lower-case hex digits. The percent sign is
  // escaped as well, otherwise a%2fb and a/b would share one file. Escaping the dot keeps a slot
  // called x.lock off the lock file of slot x. The last row passes length 16, 13 for the prefix
  // and 3 for a, zero, b, because a plain literal would end at the zero.
  const Case cases[] = {
      {kName, "mailslot_qorvane"},
      {"\\\\.\\MailSlot\\Mailslot_Qorvane", "mailslot_qorvane"},
      {"\\\\.\\mailslot\\a-b_9", "a-b_9"},
      {"\\\\.\\mailslot\\sub\\name", "sub%5cname"},
      {"\\\\.\\mailslot\\..", "%2e%2e"},
      {"\\\\.\\mailslot\\../../escape", "%2e%2e%2f%2e%2e%2fescape"},
      {"\\\\.\\mailslot\\a%2fb", "a%252fb"},  // distinct from "a/b"
      {"\\\\.\\mailslot\\x.lock", "x%2elock"},
      {"\\\\.\\mailslot\\\xEC\x84\xB8", "%ec%84%b8"},
      {"\\\\.\\mailslot\\", "", QZ_ERROR_INVALID_NAME},
      {"MAILSLOT_QORVANE", "", QZ_ERROR_INVALID_NAME},
      {"\\\\server\\mailslot\\x", "", QZ_ERROR_INVALID_NAME},
      {"\\\\*\\mailslot\\x", "", QZ_ERROR_INVALID_NAME},
      {"//./mailslot/x", "", QZ_ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\x", "", QZ_ERROR_INVALID_NAME},
      {"", "", QZ_ERROR_INVALID_NAME},
      {std::string("\\\\.\\mailslot\\a\0b", 16), "", QZ_ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    auto file = qz::plat::mailslotFileName(c.name);
    if (c.error == QZ_ERROR_SUCCESS) {
      EXPECT_EQ(file.value_or("<refused " + std::to_string(file.error()) + ">"), c.file) << c.name;
    } else {
      EXPECT_EQ(file.error(), c.error) << c.name;
    }
  }

  // Socket paths stay within sockaddr_un.
  const std::size_t room = qz::plat::kMaxMailslotSocketPath - (folder() + "/").size();
  const std::string prefix = "\\\\.\\mailslot\\";
  EXPECT_EQ(qz::plat::mailslotSocketPath(prefix + std::string(room, 'n')).value_or(""),
            folder() + "/" + std::string(room, 'n'));
  EXPECT_EQ(qz::plat::mailslotSocketPath(prefix + std::string(room + 1, 'n')).error(),
            QZ_ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MailslotServer::create(prefix + std::string(room + 1, 'n')).error(),
            QZ_ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(MailslotClient::open("MAILSLOT_QORVANE").error(), QZ_ERROR_INVALID_NAME);

  // Hostile names create files only inside the mailslot folder.
  std::vector<MailslotServer> servers;
  for (const char* name : {"\\\\.\\mailslot\\../../escape", "\\\\.\\mailslot\\/tmp/abs",
                           "\\\\.\\mailslot\\..", "\\\\.\\mailslot\\."}) {
    auto server = MailslotServer::create(name);
    ASSERT_TRUE(server) << name << ": " << server.error();
    // The servers are kept open until the walk below, since closing one removes its socket file
    // and would leave little to check.
    servers.push_back(std::move(*server));
  }
  for (const auto& e : fs::recursive_directory_iterator(sandbox().runtimeDir()))
    EXPECT_TRUE(e.path() == folder() || e.path().parent_path() == folder()) << e.path();
}

// ---- delivery -------------------------------------------------------------------------------

TEST_F(MailslotTest, DeliversOneMessagePerWriteAndTellsTheNextSize) {
  auto server = MailslotServer::create(kName);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(nextSize(*server), std::nullopt);
  EXPECT_EQ(readText(*server), "<error 121>") << "ERROR_SEM_TIMEOUT: nothing waits";

  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(client) << client.error();
  // The list mixes a terminated text, an empty message, an unterminated text and binary data. The
  // explicit 6 counts two zeros, three letters and the last zero, which a plain literal would
  // lose.
  const std::vector<std::string> messages = {processDie(42), "", "PROCESSDIE\nPID=7:NO_PROCCHECK\n",
                                             std::string("\0\0bin\0", 6)};
  // The fallback 9999 matches no size in the list. With 0 instead, a failed write of the empty
  // message would look like a success.
  for (const auto& m : messages) EXPECT_EQ(write(*client, m).value_or(9999), m.size());
  ASSERT_TRUE(qz::plat::sendToMailslot(kName, "one-shot"));

  std::vector<std::string> expected = messages;
  expected.push_back("one-shot");
  for (const auto& m : expected) {
    // For the empty message this must be 0, not nullopt: a waiting message of no bytes differs
    // from an empty queue.
    EXPECT_EQ(nextSize(*server), m.size());
    EXPECT_EQ(nextSize(*server), m.size()) << "asking does not consume";
    EXPECT_EQ(readText(*server), m);
  }
  EXPECT_EQ(nextSize(*server), std::nullopt);
  EXPECT_EQ(readText(*server), "<error 121>");
}

TEST_F(MailslotTest, MessageLongerThanTheBufferIsDroppedWhole) {
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(server && client);
  struct Case {
    std::size_t size;
    bool fits;
  };
  // With a buffer of 1023 bytes, 1022 and 1023 fit and 1024 does not; the last case is the largest
  // message a client may send.
  for (const Case c : {Case{kReaderBuffer - 1, true}, Case{kReaderBuffer, true},
                       Case{kReaderBuffer + 1, false}, Case{qz::plat::kMaxMailslotMessage, false}}) {
    const std::string big(c.size, 'x');
    ASSERT_TRUE(write(*client, big)) << c.size;
    ASSERT_TRUE(write(*client, "following"));
    // The full size is reported even when the message will not fit, so a reader can learn it
    // before a read with too small a buffer loses the message.
    EXPECT_EQ(nextSize(*server), c.size);
    EXPECT_EQ(readText(*server), c.fits ? big : "<error 122>") << c.size;
    EXPECT_EQ(readText(*server), "following") << c.size << ": the next read gets the next message";
  }
  // A zero-size read of a zero-length message succeeds; of anything longer it drops it.
  ASSERT_TRUE(write(*client, ""));
  ASSERT_TRUE(write(*client, "a"));
  EXPECT_EQ(server->read(nullptr, 0).value_or(9999), 0u);
  EXPECT_EQ(server->read(nullptr, 0).error(), QZ_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nextSize(*server), std::nullopt);
}

// ---- one server per name --------------------------------------------------------------------

TEST_F(MailslotTest, OneServerPerNameAndItsFileGoesWithIt) {
  auto server = MailslotServer::create(kName);
  ASSERT_TRUE(server);
  EXPECT_TRUE(fs::is_socket(socketFile()));
  EXPECT_EQ(MailslotServer::create(kName).error(), QZ_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MailslotServer::create("\\\\.\\MAILSLOT\\mailslot_qorvane").error(),
            QZ_ERROR_ALREADY_EXISTS)
      << "names do not depend on letter case";

  // The move hands over the socket and the duty to remove its file. If the old handle kept either,
  // its close() below would take the slot away from the new owner.
  MailslotServer moved = std::move(*server);
  EXPECT_FALSE(server->valid());
  server->close();  // a moved-from handle closes nothing
  EXPECT_TRUE(fs::is_socket(socketFile()));
  ASSERT_TRUE(qz::plat::sendToMailslot(kName, "still here"));
  EXPECT_EQ(readText(moved), "still here");

  moved.close();
  EXPECT_FALSE(fs::exists(socketFile()));
  EXPECT_TRUE(fs::exists(socketFile() + ".lock")) << "the lock file is never removed";
  EXPECT_TRUE(MailslotServer::create(kName));
}

TEST_F(MailslotTest, StaleFileIsReboundAndAnotherServersFileIsLeftAlone) {
  makeStaleSocket(socketFile());
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
  auto first = MailslotServer::create(kName);
  ASSERT_TRUE(first) << "a stale socket file is rebound: " << first.error();

  // Someone removed the first server's file and a second server bound the name: closing the
  // first must not remove the second's file.
  ASSERT_EQ(unlink(socketFile().c_str()), 0);
  auto second = MailslotServer::create(kName);
  ASSERT_TRUE(second) << second.error();
  // At this point the path exists but belongs to the second server, so close() may not remove
  // whatever it finds under its own name.
  first->close();
  EXPECT_TRUE(fs::is_socket(socketFile()));
  ASSERT_TRUE(qz::plat::sendToMailslot(kName, "to the second"));
  EXPECT_EQ(readText(*second), "to the second");
}

// Creators take the lock file before they look at the path (two of them could otherwise both
// find a stale file, and the second remove the first one's fresh socket), and wait for it only
// so long.
TEST_F(MailslotTest, CreatorsTakeTheLockFileAndWaitForItBoundedly) {
  ASSERT_TRUE(MailslotServer::create("\\\\.\\mailslot\\other"));  // makes the folder
  makeStaleSocket(socketFile());
  const int lock = open((socketFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // A flock lock belongs to the open file description, so a separate open() conflicts with it even
  // inside one process. This lets the test play the other creator without a fork.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // another creator is busy with the path
  sandbox().setEnv("QZ_TIME_SCALE", "0.001");
  // The code is a timeout rather than QZ_ERROR_ALREADY_EXISTS, because without the lock the
  // creator cannot tell whether a server holds the path.
  EXPECT_EQ(MailslotServer::create(kName).error(), QZ_ERROR_TIMEOUT);
  EXPECT_TRUE(fs::is_socket(socketFile())) << "nothing touched without the lock";
  // This was the one descriptor for that open, so closing it releases the lock. The next create()
  // then gets the lock and rebinds the stale file still lying there.
  close(lock);
  EXPECT_TRUE(MailslotServer::create(kName));
}

TEST_F(MailslotTest, SomethingElseAtThePathIsNeitherRemovedNorUsed) {
  ASSERT_TRUE(MailslotServer::create("\\\\.\\mailslot\\other"));  // makes the folder
  { std::FILE* f = std::fopen(socketFile().c_str(), "we"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A regular file is not treated as a stale slot: rebinding would delete data that no server
  // made. The client, below, reports it just like a missing server.
  EXPECT_EQ(MailslotServer::create(kName).error(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_regular_file(socketFile()));
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
}

// ---- the client ---------------------------------------------------------------------------

TEST_F(MailslotTest, NoServerMeansFileNotFound) {
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND) << "no folder yet";
  EXPECT_EQ(qz::plat::sendToMailslot(kName, processDie(1)).error(), QZ_ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(MailslotServer::create("\\\\.\\mailslot\\other"));  // the folder exists now
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);

  // The server goes away after the client opened it.
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(server && client);
  server->close();
  // On Linux a connected Unix datagram socket fails with ECONNREFUSED when its peer has gone and
  // with ENOTCONN on later sends. Both have to reach the caller as the same code.
  EXPECT_EQ(write(*client, processDie(2)).error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(write(*client, processDie(2)).error(), QZ_ERROR_FILE_NOT_FOUND) << "and stays so";
  // A new server of the same name is a new slot: the old handle does not reach it.
  auto renewed = MailslotServer::create(kName);
  ASSERT_TRUE(renewed);
  // The path is served again, yet the handle is tied to the socket it was opened on. A long-lived
  // client has to open the slot anew after its server restarts.
  EXPECT_EQ(write(*client, processDie(3)).error(), QZ_ERROR_FILE_NOT_FOUND);
}

TEST_F(MailslotTest, FullQueueCountsAsCannotBeOpened) {
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(server && client);
  const std::string notice = processDie(42);
  int accepted = 0;
  DWORD error = QZ_ERROR_SUCCESS;
  // Writer and reader share this thread, so a write that blocked on a full queue would hang the
  // test. If the loop runs out without a refusal, error is still QZ_ERROR_SUCCESS and the
  // assertion after it fails.
  while (accepted < kMostWritesToFill) {
    auto n = write(*client, notice);
    if (!n) {
      error = n.error();
      break;
    }
    ++accepted;
  }
  ASSERT_EQ(error, QZ_ERROR_FILE_NOT_FOUND) << "after " << accepted << " messages";
  ASSERT_GT(accepted, 0);
  EXPECT_EQ(qz::plat::sendToMailslot(kName, notice).error(), QZ_ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(readText(*server), notice);
  EXPECT_TRUE(write(*client, notice)) << "room for one again";
  // One read and one write cancel out, so the count is accepted again. With 10 accepted, 9 remain
  // after the read, 10 after the write, and 10 reads empty the queue.
  for (int i = 0; i < accepted; ++i) ASSERT_EQ(readText(*server), notice) << i;
  EXPECT_EQ(nextSize(*server), std::nullopt);
}

TEST_F(MailslotTest, LimitsAndEmptyHandles) {
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(server && client);
  const std::string largest(qz::plat::kMaxMailslotMessage, 'm');
  EXPECT_EQ(write(*client, largest + "m").error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(qz::plat::sendToMailslot(kName, largest + "m").error(), QZ_ERROR_INVALID_PARAMETER);
  // A null pointer is refused when the length is not zero; a zero-size read with a null buffer is
  // valid, as the oversize test shows.
  EXPECT_EQ(client->write(nullptr, 1).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(server->read(nullptr, 1).error(), QZ_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(nextSize(*server), std::nullopt) << "refused writes send nothing";
  EXPECT_EQ(write(*client, largest).value_or(0), largest.size());
  // The buffer is exactly as large as the message; the default of 1023 bytes would drop it.
  EXPECT_EQ(readText(*server, static_cast<DWORD>(largest.size())), largest);

  MailslotServer noServer;
  MailslotClient noClient;
  char byte = 0;
  EXPECT_EQ(noServer.nextMessageSize().error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(noServer.read(&byte, 1).error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(noClient.write(&byte, 1).error(), QZ_ERROR_INVALID_HANDLE);
}

// ---- files and descriptors ----------------------------------------------------------------

// The open descriptors, without the one that lists them.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // The iterator's own descriptor links to a path ending in /fd and would show up as a new one
    // in each listing. Sockets appear as socket:[number] and are kept.
    if (!ec && target.find("/fd") == std::string::npos)
      fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST_F(MailslotTest, FolderIsPrivateAndDescriptorsAreNeverInherited) {
  // Taken before anything is opened, so descriptors the test program already holds are neither
  // counted nor checked.
  const std::set<int> before = openDescriptors();
  auto server = MailslotServer::create(kName);
  auto client = MailslotClient::open(kName);
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(write(*client, "x"));
  // Sending and asking come before the second listing, so a descriptor that either call left open
  // would also be counted.
  ASSERT_TRUE(server->nextMessageSize());

  struct stat st {};
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int added = 0;
  for (int fd : openDescriptors()) {
    if (before.count(fd) != 0) continue;
    const int flags = fcntl(fd, F_GETFD);
    ++added;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(added, 2) << "the server's and the client's socket; the lock file is closed";
}

TEST_F(MailslotTest, RefusesAFolderOthersCanEnter) {
  auto server = MailslotServer::create(kName);
  ASSERT_TRUE(server);
  // Mode 0755 gives group and others read and search rights. The folder is checked on each open
  // and create, not just when it is made: both calls below are refused although a live server
  // still holds its socket there, and neither quietly resets the mode.
  ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
  EXPECT_EQ(MailslotClient::open(kName).error(), QZ_ERROR_ACCESS_DENIED);
  EXPECT_EQ(MailslotServer::create("\\\\.\\mailslot\\other").error(), QZ_ERROR_ACCESS_DENIED);
}

}  // namespace
