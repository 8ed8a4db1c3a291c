// The stand-in's settings: the configuration file's line format, its limits (a file breaking one
// gives no setting at all), the environment winning over the file, and a changed, removed or
// newly appearing file read again, also when a change leaves the file's times as they were.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qz/testing/sandbox.h"
#include "qzv/core/pki.h"
#include "qzv/core/settings.h"
#include "qzv/util.h"

extern "C" decltype(::VRQZ_GetConfigFilePath) qzv_VRQZ_GetConfigFilePath;

namespace {

namespace settings = qzv::core::settings;
using qzv::core::pki::setting;

TEST(SettingsFile, LineFormat) {
  struct Case {
    const char* name;
    std::string text;
    settings::Table expected;
  };
  const Case cases[] = {
      {"key and value", "CertRoot C:\\Certs\n", {{"certroot", "C:\\Certs"}}},
      {"blanks and tabs around, inside kept", "  \tSecKeyStrokeModules \t Kbd One;Kbd\tTwo  \n",
       {{"seckeystrokemodules", "Kbd One;Kbd Two"}}},
      {"comments and blank lines", "# a comment\n; another\n   # indented\n\n  \nPbkdf2Iterations 2000\n",
       {{"pbkdf2iterations", "2000"}}},
      {"a value may hold comment marks", "AccreditedRoots C:\\a;C:\\b # not a comment\n",
       {{"accreditedroots", "C:\\a;C:\\b # not a comment"}}},
      {"keys ignore case; the later line wins", "GatewayNameCheck 1\ngatewaynamecheck 0\n",
       {{"gatewaynamecheck", "0"}}},
      {"a key alone is skipped", "Pkcs11Module\nPkcs11Module   \nLocalSecretFile C:\\k\n",
       {{"localsecretfile", "C:\\k"}}},
      {"CR LF endings and no final line end", "A 1\r\nB 2", {{"a", "1"}, {"b", "2"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = settings::parse(c.text);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, c.expected);
  }
}

TEST(SettingsFile, TextBreakingALimitGivesNothing) {
  const std::string good = "CertRoot C:\\Certs\n";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"longest line", good + "K " + std::string(settings::kMaxLineBytes - 2, 'v') + "\n", true},
      {"line one byte longer", good + "K " + std::string(settings::kMaxLineBytes - 1, 'v') + "\n", false},
      {"most lines", std::string(settings::kMaxLines, '\n'), true},
      {"one line more", std::string(settings::kMaxLines + 1, '\n'), false},
      {"NUL", good + std::string("K v\0w\n", 6), false},
      {"a control character", good + "K v\x1bw\n", false},
      {"a lone CR inside", good + "K v\rw\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings::parse(c.text).has_value(), c.accepted);
  }
}

class SettingsFromFile : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    host_ = sandbox().hostPath(settings::filePath());
    std::filesystem::create_directories(std::filesystem::path(host_).parent_path());
  }
  // A new file each time, as an editor saving it leaves one. Its modification time is set to a
  // new value each time: file times tick coarsely, and two writes may share a tick.
  void write(const std::string& text) {
    std::filesystem::remove_all(host_);
    std::ofstream(host_, std::ios::binary) << text;
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++version_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host_.c_str(), times, 0), 0);
  }
  // text followed by comment lines up to exactly `size` bytes.
  static std::string padded(std::string text, std::size_t size) {
    while (text.size() < size) {
      const std::size_t line = std::min<std::size_t>(100, size - text.size());
      text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, '-') + "\n";
    }
    return text;
  }
  std::string host_;
  long version_ = 0;
};

TEST_F(SettingsFromFile, PathIsTheUtilityLibrarysConfigFilePath) {
  char path[4096];
  ASSERT_EQ(qzv_VRQZ_GetConfigFilePath("QzvOutside.cfg", path, sizeof path), 0);
  EXPECT_EQ(settings::filePath(), path);
  EXPECT_NE(settings::filePath().find("\\conf\\QzvOutside.cfg"), std::string::npos);
}

TEST_F(SettingsFromFile, EnvironmentWinsThenTheFileThenNothing) {
  EXPECT_FALSE(setting("Pkcs11Module"));  // no file yet
  write("Pkcs11Module /usr/lib/softhsm/libsofthsm2.so\nPbkdf2Iterations 2000\n");
  EXPECT_EQ(setting("PKCS11MODULE").value_or("-"), "/usr/lib/softhsm/libsofthsm2.so");
  EXPECT_EQ(qzv::core::pki::pbkdf2Iterations(), 2000);
  sandbox().setEnv("QZ_Pbkdf2Iterations", "3000");
  EXPECT_EQ(qzv::core::pki::pbkdf2Iterations(), 3000);
  EXPECT_EQ(setting("Pkcs11Module").value_or("-"), "/usr/lib/softhsm/libsofthsm2.so");
  EXPECT_FALSE(setting("GatewayNameCheck"));
}

// Every step below runs twice: with the settle time of file identities at its default (what was
// just written is read again each time) and at 0, where what was read is kept at once and only a
// changed identity can make it read again.
class SettingsFromFileKept : public SettingsFromFile,
                             public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SettingsFromFile::SetUp();
    if (GetParam()) sandbox().setEnv("QZ_FileSettleMilliseconds", GetParam());
    folder_ = std::filesystem::path(host_).parent_path().string();
    stampFolder();
  }
  // Entries of the folder changed: a new modification time for it, as in write().
  void stampFolder() {
    const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000 + ++version_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder_.c_str(), times, 0), 0);
  }
  std::string folder_;
};

TEST_P(SettingsFromFileKept, ChangesAreReadAndIgnoredFilesGiveNothing) {
  struct Step {
    const char* name;
    std::string text;      // the file's new content
    const char* certRoot;  // what the setting then is; nullptr: absent
  };
  const Step steps[] = {
      {"first version", "CertRoot C:\\One\n", "C:\\One"},
      {"changed", "CertRoot C:\\Two\nPkcs11Module p.so\n", "C:\\Two"},
      {"same size, other content", "CertRoot C:\\Six\nPkcs11Module p.so\n", "C:\\Six"},
      {"largest file", padded("CertRoot C:\\Max\n", settings::kMaxFileBytes), "C:\\Max"},
      {"too large: nothing, not even its first line", padded("CertRoot C:\\Big\n", settings::kMaxFileBytes + 1),
       nullptr},
      {"binary: nothing", std::string("CertRoot C:\\Bin\n\0\n", 18), nullptr},
      {"usable again", "CertRoot C:\\Three\n", "C:\\Three"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    write(s.text);
    stampFolder();
    auto v = setting("CertRoot");
    EXPECT_EQ(v.has_value(), s.certRoot != nullptr);
    if (s.certRoot) {
      EXPECT_EQ(v.value_or(""), s.certRoot);
    }
  }
  std::filesystem::remove(host_);
  stampFolder();
  EXPECT_FALSE(setting("CertRoot"));
  std::filesystem::create_directory(host_);  // not a file
  stampFolder();
  EXPECT_FALSE(setting("CertRoot"));
}

// An absent file is remembered with its folder: it is read as soon as it appears, under its own
// name or in another case, and forgotten when it goes.
TEST_P(SettingsFromFileKept, AbsentFileIsReadWhenItAppears) {
  const std::string otherCase = folder_ + "/qzvoutside.CFG";
  struct Step {
    const char* name;
    std::string path;      // the file written; empty: the files go
    const char* certRoot;  // what the setting then is; nullptr: absent
  };
  const Step steps[] = {
      {"no file", "", nullptr},
      {"the file appears", host_, "C:\\Own"},
      {"it goes", "", nullptr},
      {"it appears in another case", otherCase, "C:\\Case"},
      {"it goes again", "", nullptr},
      {"back under its own name", host_, "C:\\Own"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove(host_);
    std::filesystem::remove(otherCase);
    if (!s.path.empty()) {
      std::ofstream(s.path, std::ios::binary) << "CertRoot " << s.certRoot << "\n";
    }
    stampFolder();
    for (int ask = 0; ask < 2; ++ask) {  // the second answer may come from what was kept
      auto v = setting("CertRoot");
      EXPECT_EQ(v.value_or("-"), s.certRoot ? s.certRoot : "-");
    }
  }
}

// Stores through a shared mapping into a page already written leave the file's times as they
// were, as two writes within one tick of a coarse file clock do: a file whose times have not
// settled is never served from what was kept. (Settle time one minute: nothing here settles.)
TEST_F(SettingsFromFile, ChangesThatKeepTheFileTimesAreReadUntilSettled) {
  sandbox().setEnv("QZ_FileSettleMilliseconds", "60000");
  const std::string one = "CertRoot C:\\One\n", two = "CertRoot C:\\Two\n";
  std::ofstream(host_, std::ios::binary) << one;
  const int fd = ::open(host_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, one.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  for (const std::string* text : {&one, &two, &one, &two}) {
    std::memcpy(mapped, text->data(), text->size());
    EXPECT_EQ(setting("CertRoot").value_or("-"), text->substr(9, text->size() - 10));
  }
  ::munmap(mapped, one.size());
}

INSTANTIATE_TEST_SUITE_P(SettleTimes, SettingsFromFileKept,
                         ::testing::Values(static_cast<const char*>(nullptr), "0"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param ? "KeptAtOnce" : "DefaultSettle");
                         });

}  // namespace
