// The stand-in's settings: the configuration file's line format, its limits (a file breaking one
// gives no setting at all), the environment winning over the file, and a changed file read again.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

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

TEST_F(SettingsFromFile, ChangesAreReadAndIgnoredFilesGiveNothing) {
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
    auto v = setting("CertRoot");
    EXPECT_EQ(v.has_value(), s.certRoot != nullptr);
    if (s.certRoot) {
      EXPECT_EQ(v.value_or(""), s.certRoot);
    }
  }
  std::filesystem::remove(host_);
  EXPECT_FALSE(setting("CertRoot"));
  std::filesystem::create_directory(host_);  // not a file
  EXPECT_FALSE(setting("CertRoot"));
}

}  // namespace
