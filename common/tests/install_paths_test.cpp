// Installation folder rules, per-user folder and their host locations.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qz/common/install_paths.h"
#include "qz/plat/env.h"
#include "qz/testing/sandbox.h"

namespace {

using qz::common::ProgramFilesRule;

// Checks how the install folder and the per-user folder follow environment variables, and where
// the resulting Windows paths land on the host. A test that needs particular variables sets them
// in the sandbox first, then asks the path functions for a backslash path. Where the disk location
// matters, that path goes through hostPath before it is compared or examined.
class InstallPathsTest : public qz::testing::SandboxTest {};

// nullopt stands for an unset variable and "" for one set to nothing; the table expects both to
// fall back to the system drive.
struct FolderCase {
  std::optional<std::string> programFiles;
  std::optional<std::string> systemRoot;
  std::string expected;  // both rules
};

TEST_F(InstallPathsTest, InstallFolderFollowsProgramFilesAndTheSystemDrive) {
  const FolderCase cases[] = {
      {std::nullopt, std::nullopt, "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\"},
      {"D:\\Apps", std::nullopt, "D:\\Apps\\Varentis\\Qorvane\\ActiveX\\"},
      {"D:\\Apps\\", std::nullopt, "D:\\Apps\\Varentis\\Qorvane\\ActiveX\\"},
      // Without "ProgramFiles": the drive part of the system directory + "\Program Files".
      {std::nullopt, "E:\\Win", "E:\\Program Files\\Varentis\\Qorvane\\ActiveX\\"},
      {"", std::nullopt, "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\"},
  };
  for (const FolderCase& c : cases) {
    sandbox().setEnv("ProgramFiles", c.programFiles);
    sandbox().setEnv("SystemRoot", c.systemRoot);
    for (auto rule : {ProgramFilesRule::Shell, ProgramFilesRule::Environment})
      EXPECT_EQ(qz::common::installFolder(rule), c.expected)
          << c.programFiles.value_or("(unset)") << " " << c.systemRoot.value_or("(unset)");
  }
}

TEST_F(InstallPathsTest, ConfigurationFileMapsIntoTheSandboxDrive) {
  const std::string cfg = qz::common::installPath(ProgramFilesRule::Shell, "conf\\Sesmond.cfg");
  EXPECT_EQ(cfg, "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\conf\\Sesmond.cfg");
  // C: becomes drive_c below the sandbox root, and backslashes become slashes.
  EXPECT_EQ(sandbox().hostPath(cfg),
            sandbox().root() + "/drive_c/Program Files/Varentis/Qorvane/ActiveX/conf/Sesmond.cfg");
}

TEST_F(InstallPathsTest, PerUserFolderIsCreatedOneLevelAtATime) {
  const std::string profile = "C:\\Users\\" + qz::plat::userName();
  EXPECT_EQ(qz::common::perUserFolder(),
            profile + "\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\");
  // Nothing below LocalLow exists yet; every level is made.
  const std::string log = qz::common::ensurePerUserFolder("log");
  EXPECT_EQ(log, profile + "\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\log");
  struct stat st {};
  // stat needs the host path; ASSERT ends the test on failure, as st would then hold no mode to
  // check.
  ASSERT_EQ(stat(sandbox().hostPath(log).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Without a subfolder the result ends with the backslash.
  EXPECT_EQ(qz::common::ensurePerUserFolder(""), qz::common::perUserFolder());
}

TEST_F(InstallPathsTest, PerUserFolderFollowsUserProfile) {
  sandbox().setEnv("USERPROFILE", std::string("C:\\Users\\alice"));
  EXPECT_EQ(qz::common::perUserFolder(),
            "C:\\Users\\alice\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\");
  EXPECT_EQ(sandbox().hostPath(qz::common::ensurePerUserFolder("temp")),
            sandbox().root() + "/drive_c/Users/alice/AppData/LocalLow/Varentis/Qorvane/ActiveX/temp");
}

}  // namespace
