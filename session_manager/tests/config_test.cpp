// The configuration: reading the file's lines and their edge cases, the defaults, the sixteen
// written lines, the key folders and the log folder, all inside a sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qz/plat/env.h"
#include "qz/plat/fs.h"
#include "qz/sesmond/config.h"
#include "qz/testing/sandbox.h"

namespace qz::sesmond {
namespace {

namespace fs = std::filesystem;

// Given to LoadConfig and SaveConfig in its Windows form; the fixture turns it into the sandbox's
// host path to reach the same file directly.
constexpr const char* kConfPath = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\conf\\Sesmond.cfg";

class ConfigTest : public qz::testing::SandboxTest {
 protected:
  // Replaces the whole file, so a test can call it repeatedly without lines of an earlier text
  // staying behind. Binary mode keeps "\r\n" and zero bytes exactly as the test gives them.
  void write(const std::string& text) {
    const std::string host = sandbox().hostPath(kConfPath);
    fs::create_directories(fs::path(host).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // LoadConfig opens the file.
    std::ofstream(host, std::ios::binary) << text;
  }
  std::string read() {
    std::ifstream in(sandbox().hostPath(kConfPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Reads into a fresh record, so a key missing from the text shows the record's initial value and
  // nothing from an earlier load. The checks are EXPECTs, which lets the function still return the
  // record after a failure.
  SesmondConfig load(const std::string& text) {
    write(text);
    SesmondConfig c;
    EXPECT_EQ(LoadConfig(c, kConfPath), 0);
    EXPECT_TRUE(c.wasRead);
    return c;
  }
};

TEST_F(ConfigTest, AFileWithOnlyNumSlotsKeepsWhatItRead) {
  const SesmondConfig c = load("NumSlots 16\n");
  EXPECT_EQ(c.numSlots, 16);
  EXPECT_EQ(c.csmPort, 0);
  EXPECT_EQ(c.csmIp, "");
  // The initial value without SetConfigDefaults. The other numbers start at 0, even listen and
  // logLevel, whose defaults are 5 and -1.
  EXPECT_EQ(c.showRemWin, 1);
  EXPECT_EQ(c.listen, 0);
  EXPECT_EQ(c.logLevel, 0);
  EXPECT_EQ(c.providerName, "");
  // Start-up still binds the built-in endpoint; the record keeps what was read.
  EXPECT_EQ(effectiveServerAddress(c), "127.0.0.1");
  EXPECT_EQ(effectiveServerPort(c), 3303);
  EXPECT_EQ(effectiveNumSlots(c), 16);
  // A negative count and a missing one both fall back to 128, the number SetConfigDefaults also
  // gives.
  EXPECT_EQ(effectiveNumSlots(load("NumSlots -3\n")), 128);
  EXPECT_EQ(effectiveNumSlots(load("CSMIP 1.2.3.4\n")), 128);
}

TEST_F(ConfigTest, LinesAreMatchedByKeyAndBlank) {
  struct Case {
    std::string text;
    std::string SesmondConfig::*field;
    std::string expected;
  };
  const Case cases[] = {
      {"CSMIP    \t 10.0.0.1 \r\n", &SesmondConfig::csmIp, "10.0.0.1"},
      {"CSMIP\t10.0.0.2\n", &SesmondConfig::csmIp, "10.0.0.2"},  // a tab is a blank
      {"CSMIP10.0.0.3\n", &SesmondConfig::csmIp, ""},            // no blank after the key
      {"csmip 10.0.0.4\n", &SesmondConfig::csmIp, ""},           // keys keep their case
      {" CSMIP 10.0.0.5\n", &SesmondConfig::csmIp, ""},
      {"CSMIP 1\nCSMIP 2\n", &SesmondConfig::csmIp, "2"},        // the later line wins
      {"CSMIP " + std::string(140, 'v') + "\n", &SesmondConfig::csmIp, std::string(127, 'v')},
      {"KeyDBDir D:\\keys\n", &SesmondConfig::keyDbDir, "D:\\keys\\"},
      {"KeyDBDir D:\\keys\\\n", &SesmondConfig::keyDbDir, "D:\\keys\\"},
      {"KeyDBDir30 E:\\db\n", &SesmondConfig::keyDbDir30, "E:\\db"},
      {"KeyDBDir30 E:\\db\n", &SesmondConfig::keyDbDir, ""},
      {"LogDir  x y \n", &SesmondConfig::logDir, "x y"},
      {"ProviderName My CSP\n", &SesmondConfig::providerName, "My CSP"},
      {"LDAPAddress ldap://dir\nNoSuchKey 1\n", &SesmondConfig::ldapAddress, "ldap://dir"},
      {std::string("CSMIP a\0b\n", 10), &SesmondConfig::csmIp, "a"},  // a line ends at a zero byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load(c.text).*(c.field), c.expected);
  }
  const SesmondConfig n = load("CSMPort 70000\nListen  12abc\nLogLevel -1\nIdleTime x\n");
  // The port is cut to 16 bits: 70000 - 65536 = 4464. The numbers below stop at the first
  // character that is no digit, so "12abc" gives 12 and "x" gives 0.
  EXPECT_EQ(n.csmPort, static_cast<uint16_t>(70000));
  EXPECT_EQ(n.listen, 12);
  EXPECT_EQ(n.logLevel, -1);
  EXPECT_EQ(n.idleTime, 0);
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOf511Bytes) {
  // The first 511 bytes are one line; the rest is read as the next one.
  std::string line = "ProviderName " + std::string(498, 'p') + "CSMIP 9.9.9.9\n";
  // "ProviderName " has 13 characters, and 13 + 498 = 511, so the second piece starts exactly at
  // "CSMIP" and matches as a key.
  const SesmondConfig c = load(line);
  // Of the 498 characters in the first piece, the field keeps 127.
  EXPECT_EQ(c.providerName, std::string(127, 'p'));
  EXPECT_EQ(c.csmIp, "9.9.9.9");
}

TEST_F(ConfigTest, DefaultsWithoutAFile) {
  SesmondConfig c;
  EXPECT_EQ(LoadConfig(c, kConfPath), -1);
  EXPECT_FALSE(c.wasRead);
  SetConfigDefaults(c);
  // keyDbDir is taken from the record because its beginning depends on the environment; its fixed
  // ending is checked separately below.
  EXPECT_EQ(configFileText(c),
            "CSMIP   127.0.0.1\nCSMPort   3303\nLDAPAddress   \nKeyDBDir   " + c.keyDbDir +
                "\nKeyDBDir30   C:\\QorixSSL\\Key\\\nLogDir   \nIdleTime   30\nNumSlots   128\n"
                "LogLevel   -1\nListen   5\nProxyUsage   0\nChkMode   0\nShowRemWin   1\n"
                "RemCertType   0\nDefaultCSP   0\nProviderName   TrustedNet Connect 2 Smart Card CSP\n");
  EXPECT_TRUE(c.keyDbDir.ends_with("\\Certs\\yessign\\")) << c.keyDbDir;
}

TEST_F(ConfigTest, SaveWritesSixteenLinesThatReadBackTheSame) {
  SesmondConfig c;
  SetConfigDefaults(c);
  c.csmIp = "127.0.0.2";
  c.csmPort = 4404;
  c.logDir = "C:\\logs";
  // Differs from the initial 1, so the reload proves that the written 0 is read. The empty
  // provider name likewise tests a key followed by blanks alone.
  c.showRemWin = 0;
  c.providerName = "";
  // Creates the folders of the path; a save into a missing folder returns -1, as the end of this
  // test shows.
  write("");
  ASSERT_EQ(SaveConfig(c, kConfPath), 0);
  EXPECT_TRUE(c.wasWritten);
  const std::string text = read();
  EXPECT_EQ(text, configFileText(c));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  SesmondConfig back;
  ASSERT_EQ(LoadConfig(back, kConfPath), 0);
  // Comparing the texts covers the sixteen settings and leaves out wasRead and wasWritten, which
  // differ between the two records.
  EXPECT_EQ(configFileText(back), text);

  // A file that cannot be written: -1, the record unchanged.
  SesmondConfig other = c;
  // The copy took over true from the successful save; without this reset the check after the
  // failing save would mean nothing.
  other.wasWritten = false;
  EXPECT_EQ(SaveConfig(other, "C:\\no\\such\\folder\\Sesmond.cfg"), -1);
  EXPECT_FALSE(other.wasWritten);
  EXPECT_EQ(configFileText(other), configFileText(c));
}

TEST_F(ConfigTest, KeyFoldersAreMadeHiddenOrKeepTheirOldValues) {
  SesmondConfig c;
  c.keyDbDir = "old1";
  c.keyDbDir30 = "old30";
  PrepareKeyFolders(c);
  EXPECT_EQ(c.keyDbDir30, "C:\\QorixSSL\\Key\\");
  EXPECT_TRUE(c.keyDbDir.ends_with("\\Certs\\yessign\\")) << c.keyDbDir;
  auto attributes = qz::plat::fileAttributes("C:\\QorixSSL\\Key");
  ASSERT_TRUE(attributes.ok());
  EXPECT_TRUE(*attributes & qz::plat::QZ_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(qz::plat::pathExists(c.keyDbDir));

  // "C:\QorixSSL" is a file, and the system drive is C: as well: the old values stay.
  fs::remove_all(sandbox().hostPath("C:\\QorixSSL"));
  std::ofstream(sandbox().hostPath("C:\\QorixSSL")) << "x";
  SesmondConfig d;
  d.keyDbDir30 = "old30";
  d.keyDbDir = "old1";
  PrepareKeyFolders(d);
  EXPECT_EQ(d.keyDbDir30, "old30");
  EXPECT_EQ(d.keyDbDir, "old1");  // the procedure ends before the second folder
}

TEST_F(ConfigTest, LogFolderPerUserFromVistaOnAndBelowTheSuiteBefore) {
  sandbox().setEnv("QZ_WINVER", "6.1");
  const std::string vista = GetLogFolder();
  EXPECT_TRUE(vista.ends_with("\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\log")) << vista;
  EXPECT_TRUE(qz::plat::pathExists(vista));
  // The size counts the terminating zero, so 5 leaves room for 4 characters of the path.
  EXPECT_EQ(GetLogFolder(5), vista.substr(0, 4));

  // The version and the environment are looked up again on the next call, so one test can cover
  // both systems.
  sandbox().setEnv("QZ_WINVER", "5.1");
  sandbox().setEnv("ProgramFiles", "D:\\Apps");
  const std::string xp = GetLogFolder();
  EXPECT_EQ(xp, "D:\\Apps\\Varentis\\Qorvane\\ActiveX\\log");
  // For the older system the path is just composed; from Vista on the call also creates the
  // folder.
  EXPECT_FALSE(qz::plat::pathExists(xp));
}

}  // namespace
}  // namespace qz::sesmond
