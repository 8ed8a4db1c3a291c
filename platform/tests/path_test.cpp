// Windows-form paths on the host tree: drive mapping, separators, "." and "..", relative paths,
// UNC refusal, the case fallback, extra drives and the reverse mapping.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/config.h"
#include "qz/plat/path.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using qz::plat::DriveType;

// A machine with a few folders on C:, a D: drive folder, two extra drives from QZ_DRIVES (E: a
// removable one, F: a fixed one holding E:'s folder, K: a folder inside drive C) and the current
// directory at C:\work\sub.
//
// Expected host paths are written with "{root}" (QZ_ROOT), "{dir}" (the sandbox folder) and
// "{cwd}" (the current directory).
class PathTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    const std::string root = sandbox().root();
    for (const char* d : {"/drive_c/Program Files/Varentis", "/drive_c/work/sub",
                          "/drive_c/Mixed", "/drive_c/mixed", "/drive_c/mnt", "/drive_d"})
      fs::create_directories(root + d);
    fs::create_directories(sandbox().dir() + "/media/usb");
    sandbox().setEnv("QZ_DRIVES", "E=" + sandbox().dir() + "/media/usb:removable;F=" +
                                      sandbox().dir() + "/media:fixed;K=" + root +
                                      "/drive_c/mnt/");
    savedCwd_ = fs::current_path();
    fs::current_path(root + "/drive_c/work/sub");
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    SandboxTest::TearDown();
  }

  std::string expand(std::string s) {
    const std::pair<std::string, std::string> vars[] = {
        {"{root}", sandbox().root()},
        {"{dir}", sandbox().dir()},
        {"{cwd}", fs::current_path().string()}};
    for (const auto& [var, value] : vars)
      for (auto at = s.find(var); at != std::string::npos; at = s.find(var, at + value.size()))
        s.replace(at, var.size(), value);
    return s;
  }

 private:
  fs::path savedCwd_;
};

struct HostCase {
  const char* windows;
  const char* host;  // expected host path, empty when an error is expected
  DWORD error = QZ_ERROR_SUCCESS;
};

TEST_F(PathTest, MapsWindowsPathsToHostPaths) {
  const HostCase cases[] = {
      // Drives.
      {R"(C:\Windows\System32)", "{root}/drive_c/Windows/System32"},
      {R"(c:\Windows)", "{root}/drive_c/Windows"},
      {R"(D:\data\x.bin)", "{root}/drive_d/data/x.bin"},
      {R"(Q:\data)", "", QZ_ERROR_PATH_NOT_FOUND},  // no folder for Q:
      {R"(Z:\etc\hosts)", "/etc/hosts"},
      {R"(Z:\)", "/"},
      {R"(E:\keys\signCert.der)", "{dir}/media/usb/keys/signCert.der"},
      {R"(K:\x)", "{root}/drive_c/mnt/x"},
      // Separators, "." and "..", never above the drive's root.
      {"C:/dir/sub\\file.txt", "{root}/drive_c/dir/sub/file.txt"},
      {R"(C:\a\\b)", "{root}/drive_c/a/b"},
      {R"(C:\a\.\b\..\c)", "{root}/drive_c/a/c"},
      {R"(C:\..\..\x)", "{root}/drive_c/x"},
      {R"(E:\..\escape)", "{dir}/media/usb/escape"},
      {R"(Z:\..\etc)", "/etc"},
      // A trailing separator is kept.
      {R"(C:\)", "{root}/drive_c/"},
      {R"(C:\logs\)", "{root}/drive_c/logs/"},
      {R"(C:\program files\)", "{root}/drive_c/Program Files/"},
      // Relative to the current directory (C:\work\sub), and to its drive's root.
      {R"(new\file.txt)", "{cwd}/new/file.txt"},
      {R"(.\)", "{cwd}/"},
      {R"(..\up.txt)", "{root}/drive_c/work/up.txt"},
      {R"(..\..\..\..\x)", "{root}/drive_c/x"},
      {R"(\top.txt)", "{root}/drive_c/top.txt"},
      // Case fallback: exact case first, then per component; a missing tail keeps its case.
      {R"(C:\program files\VARENTIS)", "{root}/drive_c/Program Files/Varentis"},
      {R"(C:\PROGRAM FILES\varentis\Qorvane\ActiveX)",
       "{root}/drive_c/Program Files/Varentis/Qorvane/ActiveX"},
      {R"(C:\program files\Missing\DEEP)", "{root}/drive_c/Program Files/Missing/DEEP"},
      {R"(C:\mixed\f)", "{root}/drive_c/mixed/f"},
      {R"(C:\Mixed\f)", "{root}/drive_c/Mixed/f"},
      // Not files.
      {R"(\\server\share\f.txt)", "", QZ_ERROR_BAD_NETPATH},
      {"//server/share", "", QZ_ERROR_BAD_NETPATH},
      {R"(\\.\pipe\x)", "", QZ_ERROR_BAD_NETPATH},
      {"", "", QZ_ERROR_PATH_NOT_FOUND},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.windows);
    auto host = qz::plat::toHostPath(c.windows);
    EXPECT_EQ(host.error(), c.error);
    if (host && c.error == QZ_ERROR_SUCCESS) {
      EXPECT_EQ(*host, expand(c.host));
    }
  }
}

TEST_F(PathTest, ReportsDriveTypes) {
  const std::pair<char, DriveType> cases[] = {
      {'C', DriveType::Fixed},     {'c', DriveType::Fixed},     {'Z', DriveType::Fixed},
      {'D', DriveType::Fixed},     {'E', DriveType::Removable}, {'e', DriveType::Removable},
      {'F', DriveType::Fixed},     {'Q', DriveType::NoRootDir}, {'1', DriveType::NoRootDir},
  };
  for (const auto& [letter, type] : cases) {
    SCOPED_TRACE(std::string(1, letter));
    EXPECT_EQ(qz::plat::driveType(letter), type);
  }
  // A drive letter gains its type as soon as its folder exists.
  fs::create_directories(sandbox().root() + "/drive_q");
  EXPECT_EQ(qz::plat::driveType('Q'), DriveType::Fixed);
  EXPECT_EQ(qz::plat::toHostPath(R"(Q:\x)").value_or(""), sandbox().root() + "/drive_q/x");
}

TEST_F(PathTest, MapsHostPathsBackToWindowsForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", R"(Z:\)"},
      {"/etc/hosts", R"(Z:\etc\hosts)"},
      {"{root}/drive_c", R"(C:\)"},
      {"{root}/drive_c/", R"(C:\)"},
      {"{root}/drive_c/Program Files/Varentis", R"(C:\Program Files\Varentis)"},
      {"{root}/drive_d/data/", R"(D:\data\)"},
      {"{root}/drive_c/a/../b/./c", R"(C:\b\c)"},
      // Not a drive folder: only "drive_<letter>" is.
      {"{root}/drive_cc/x", R"(Z:{root}/drive_cc/x)"},
      {"{root}/registry/HKLM.reg", R"(Z:{root}/registry/HKLM.reg)"},
      // QZ_DRIVES: the longest matching folder wins, whatever the letters' order.
      {"{dir}/media/usb/keys", R"(E:\keys)"},
      {"{dir}/media/usb", R"(E:\)"},
      {"{dir}/media/other", R"(F:\other)"},
      {"{dir}/media/usb2", R"(F:\usb2)"},
      {"{root}/drive_c/mnt/x", R"(K:\x)"},
      // Relative to the current directory.
      {"rel/x", R"(C:\work\sub\rel\x)"},
  };
  for (const auto& [host, windows] : cases) {
    SCOPED_TRACE(host);
    std::string want = expand(windows);
    // Host folders written into an expected Z: path use backslashes there.
    for (auto& ch : want)
      if (ch == '/') ch = '\\';
    EXPECT_EQ(qz::plat::toWindowsPath(expand(host)), want);
  }
}

TEST_F(PathTest, RoundTripsThroughTheHost) {
  for (const char* windows : {R"(C:\Program Files\Varentis\Qorvane)", R"(D:\data\x.bin)",
                              R"(E:\keys\signCert.der)", R"(Z:\etc\hosts)", R"(C:\logs\)"}) {
    SCOPED_TRACE(windows);
    auto host = qz::plat::toHostPath(windows);
    ASSERT_TRUE(host);
    EXPECT_EQ(qz::plat::toWindowsPath(*host), windows);
  }
}

TEST(PathJoin, JoinsWithExactlyOneBackslash) {
  const char* const cases[][3] = {
      {R"(C:\a)", "b.txt", R"(C:\a\b.txt)"},
      {R"(C:\a\)", "b.txt", R"(C:\a\b.txt)"},
      {R"(C:\a\\)", R"(\\b\c)", R"(C:\a\b\c)"},
      {"C:/a/", "/b", "C:/a\\b"},  // only the joint is rewritten
      {R"(C:\)", "b", R"(C:\b)"},
      {"C:", "b", R"(C:\b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c[0]) + " + " + c[1]);
    EXPECT_EQ(qz::plat::joinWindowsPath(c[0], c[1]), c[2]);
  }
}

}  // namespace
