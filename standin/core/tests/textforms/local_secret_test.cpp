// The per-user local secret file: where it lives, how it is made, which files are refused, and
// that processes racing to make it end up with one secret.
#include "qzv/core/local_secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core_api.h"
#include "fixtures.h"
#include "qz/common/install_paths.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"

namespace {

namespace fs = std::filesystem;
using qzv::core::LocalSecret;

// Tests the file that holds a user's local secret: loading makes a 32-byte file when there is none
// and afterwards reads the same one back, and keys are derived from it by purpose. The core names
// the file with a Windows path, while the tests inspect it through the matching host path in the
// sandbox. fileBytes reads the raw content for comparison. Files of the wrong kind, size or mode
// must be refused without being changed, and processes that start together must settle on one
// secret.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unlike the fixtures of the other text form tests, this one installs no secret, so a test begins
// without the file unless it makes one.
class LocalSecretFile : public qz::testing::SandboxTest {};

TEST_F(LocalSecretFile, MadeOnFirstUseWithMode0600AndKept) {
  EXPECT_EQ(qzv::core::localSecretPath(), qz::common::perUserFolder() + "conf\\local.key");
  const std::string path = qzv::testing::localSecretHostPath();
  // Everything after this depends on a real first use, so an existing file ends the test here.
  ASSERT_FALSE(fs::exists(path));

  LocalSecret first, second;
  ASSERT_EQ(qzv::core::loadLocalSecret(first), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The file is the bare secret, with no header or encoding around it.
  EXPECT_EQ(fileBytes(path),
            std::string(reinterpret_cast<const char*>(first.data()), first.size()));
  // The second load must find the file and read it, not make another secret.
  ASSERT_EQ(qzv::core::loadLocalSecret(second), 0);
  EXPECT_EQ(first.value, second.value);
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(entry.path().filename(), "local.key") << "no temporary file is left behind";
}

TEST_F(LocalSecretFile, TheSettingNamesTheFile) {
  // The setting replaces the whole path, not just the folder.
  sandbox().setEnv("QZ_LocalSecretFile", "C:\\keys\\mine.key");
  EXPECT_EQ(qzv::core::localSecretPath(), "C:\\keys\\mine.key");
  LocalSecret secret;
  ASSERT_EQ(qzv::core::loadLocalSecret(secret), 0);
  EXPECT_TRUE(fs::exists(sandbox().hostPath("C:\\keys\\mine.key")));
}

TEST_F(LocalSecretFile, DerivedKeysDifferByPurposeAndFollowTheSecret) {
  qzv::testing::installSecret(qzv::testing::fixedSecret());
  qzv::core::DerivedKey a, b, c;
  ASSERT_EQ(qzv::core::deriveLocalKey(qzv::core::kKeyTextPurpose, a), 0);
  ASSERT_EQ(qzv::core::deriveLocalKey(qzv::core::kPidStringPurpose, b), 0);
  EXPECT_NE(a.value, b.value);
  auto other = qzv::testing::fixedSecret();
  // Changes the top bit of the last of the 32 bytes, so a derivation that ignored the end of the
  // secret would be noticed.
  other[31] ^= 0x80;
  qzv::testing::installSecret(other);
  // Same purpose as for a, so the changed secret is the one thing that can make the keys differ.
  ASSERT_EQ(qzv::core::deriveLocalKey(qzv::core::kKeyTextPurpose, c), 0);
  EXPECT_NE(a.value, c.value);
}

// Files that others could know or that are not what we made are refused and left alone.
TEST_F(LocalSecretFile, RefusesFilesItDidNotMake) {
  const std::string path = qzv::testing::localSecretHostPath();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. The two mode cases
    // let installSecret choose the path and so leave the argument unused.
    void (*make)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"readable by the group",
       [](const std::string& p) {
         // The content is a valid secret; the mode alone is the reason to refuse it.
         qzv::testing::installSecret(qzv::testing::fixedSecret(), 0640);
         (void)p;
       }},
      {"readable by everyone",
       [](const std::string& p) {
         qzv::testing::installSecret(qzv::testing::fixedSecret(), 0644);
         (void)p;
       }},
      {"31 bytes",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << std::string(31, 'x');
         // Owner-only mode, so that the size is the one thing wrong with this file.
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"33 bytes",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << std::string(33, 'x');
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a symbolic link",
       [](const std::string& p) {
         // The target would be acceptable by itself, 32 bytes and mode 0600, so the refusal has to
         // come from the link.
         const std::string target = p + ".target";
         std::ofstream(target, std::ios::binary) << std::string(32, 'x');
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(target, p);
       }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove_all(path);
    c.make(path);
    // symlink_status does not follow links, so a link counts as no regular file. For it and for
    // the folder before stays empty and the comparison below is skipped.
    const std::string before = fs::is_regular_file(fs::symlink_status(path)) ? fileBytes(path) : "";
    LocalSecret secret;
    EXPECT_LT(qzv::core::loadLocalSecret(secret), 0) << c.what;
    char text[QZV_KEY_TEXT_SIZE];
    const uint8_t byte = 1;
    // The refusal reaches callers of the key text functions as its own code, apart from a bad
    // text.
    EXPECT_EQ(qzv_EncodeKeyProtected(&byte, 1, text), QZV_KEYTEXT_NO_SECRET) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(fileBytes(path), before) << c.what << ": never replaced";
    }
    fs::remove_all(path);
    // Does nothing for the cases that made no target.
    fs::remove(path + ".target");
  }
}

// Processes started together, each making the secret and protecting a key with it: every text
// opens under the one file on disk, so no process used a secret that lost the race.
TEST_F(LocalSecretFile, ProcessesRacingToMakeItShareOneSecret) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 6;
  const std::array<uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int round = 0; round < kRounds; ++round) {
    // A new path for each round, so the race to create the file is run afresh.
    sandbox().setEnv("QZ_LocalSecretFile", "C:\\race\\" + std::to_string(round) + "\\local.key");
    // start is the gate that holds the children back, results carries their texts to the parent.
    // Reads on a pipe end only when every copy of its write end is closed, which is why child and
    // parent both close the ends they do not use.
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go = 0;
        (void)::read(start[0], &go, 1);  // returns when the parent closes its end: all at once
        char text[QZV_KEY_TEXT_SIZE] = {};
        // _exit leaves without running the exit handlers and flushing the buffers inherited from
        // the test program.
        if (qzv_EncodeKeyProtected(key.data(), key.size(), text) != 0) ::_exit(1);
        std::string line = std::string(text) + "\n";
        (void)::write(results[1], line.data(), line.size());  // shorter than PIPE_BUF: atomic
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);
    // Waiting before reading works because the output is small: a 16-byte key makes 60 characters
    // and a newline, so six children write 366 bytes, which the pipe holds without a reader.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<size_t>(n));
    ::close(results[0]);

    int opened = 0;
    // Takes one line at a time: end is the newline, and the next search starts just after it.
    for (size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1) {
      uint8_t out[16] = {};
      // The parent has made no secret of its own, so this opens the text with the one on disk.
      EXPECT_EQ(qzv_DecodeKeyText(all.substr(pos, end - pos).c_str(), out, sizeof out), 16)
          << "round " << round;
      EXPECT_EQ(std::memcmp(out, key.data(), 16), 0);
      ++opened;
    }
    // Counts the texts too, since a missing line would otherwise pass unnoticed.
    EXPECT_EQ(opened, kProcesses);
    const fs::path folder = fs::path(qzv::testing::localSecretHostPath()).parent_path();
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "only the secret itself is left";
  }
}

}  // namespace
