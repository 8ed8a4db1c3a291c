// Environment with Windows semantics, the known folders, the emulated OS version with the NT 6
// test built on it, and the test time scale and clock.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/common/nt6.h"
#include "qz/plat/env.h"
#include "qz/plat/osversion.h"
#include "qz/plat/path.h"
#include "qz/plat/time.h"
#include "qz/testing/sandbox.h"

// Checks the environment, known-folder, version and time functions of qz::plat, and the NT 6 test
// of qz::common, by setting variables and comparing what the functions then report. Most tests run
// tables of cases: variables go in through the sandbox, the function under test is called, and
// SCOPED_TRACE names the row that failed. Folder cases also wipe the emulated C: drive first, so
// that a folder found afterwards must have come from the call. The PATH view and the injected
// clock are process-wide state, which small guard objects reset when a test ends.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qz::plat::getEnv;
using qz::plat::KnownFolder;
using qz::plat::OsVersion;
using qz::testing::SandboxTest;
using std::chrono::milliseconds;

using Vars = std::map<std::string, std::string>;

// Fixture for tests whose result depends on both the Windows variables and the contents of drive
// C:.
class EnvTest : public SandboxTest {
 protected:
  // The Windows variables of one case on an empty C: drive.
  void freshMachine(const Vars& vars) {
    // Clearing comes before setting, so neither the host's values nor those of the previous case
    // leak in. Both spellings of ProgramFiles are cleared because lookups ignore case while the
    // host keeps them as two variables: a leftover ProgramFiles=C:\Apps could answer the case that
    // sets only PROGRAMFILES=D:\Apps.
    for (const char* name : {"SystemRoot", "ProgramFiles", "PROGRAMFILES", "USERPROFILE", "TEMP",
                             "TMP"})
      sandbox().setEnv(name, std::nullopt);
    for (const auto& [name, value] : vars) sandbox().setEnv(name, value);
    const std::string driveC = sandbox().root() + "/drive_c";
    // Only C: is emptied; a case that names a folder on D: relies on nothing having created it.
    fs::remove_all(driveC);
    fs::create_directories(driveC);
  }
};

// Names of the real variables that match name without regard to case.
std::vector<std::string> hostNamesLike(const std::string& name) {
  std::vector<std::string> out;
  // Reads the raw block instead of getEnv, which would hide how many spellings exist and which one
  // is stored. An entry without '=' counts as a name in full.
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string n(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
    if (qz::plat::equalsIgnoreCase(n, name)) out.push_back(n);
  }
  return out;
}

// Gives an empty string when the user id has no passwd entry. The name is copied into the string,
// because getpwuid may reuse its static storage on the next call.
std::string loginName() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// ---- Variables -----------------------------------------------------------------------------

TEST_F(EnvTest, LooksUpNamesWithoutRegardToCase) {
  sandbox().setEnv("ProgramFiles", R"(C:\Apps)");
  for (const char* name : {"ProgramFiles", "programfiles", "PROGRAMFILES"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getEnv(name), R"(C:\Apps)");
  }
  // A longer name that merely starts with a known one must not match.
  EXPECT_EQ(getEnv("ProgramFilesX"), std::nullopt);
}

TEST_F(EnvTest, SetReplacesAVariableOfAnotherCaseAndRemoves) {
  sandbox().setEnv("ProgramFiles", R"(C:\Apps)");
  sandbox().setEnv("PROGRAMFILES", std::nullopt);  // restored (absent) when the test ends

  // Goes through the function under test, not the sandbox, so replacing the old spelling is its
  // own work. Afterwards the host must hold one entry, spelled as in this last call; a second one
  // would leave the value open to lookup order.
  qz::plat::setEnv("PROGRAMFILES", R"(D:\Other)");
  EXPECT_EQ(getEnv("ProgramFiles"), R"(D:\Other)");
  EXPECT_EQ(hostNamesLike("ProgramFiles"), std::vector<std::string>{"PROGRAMFILES"});

  // Removal uses a third spelling, so it succeeds only if the stored name is found without regard
  // to case.
  qz::plat::setEnv("programFiles", std::nullopt);
  EXPECT_EQ(getEnv("ProgramFiles"), std::nullopt);
  EXPECT_TRUE(hostNamesLike("ProgramFiles").empty());
}

// The Windows view of PATH is process-wide; every test that sets it puts it back.
struct PathViewReset {
  // Runs on every way out of the test, including the early return of a failed ASSERT.
  ~PathViewReset() { qz::plat::setEnv("PATH", std::nullopt); }
};

TEST_F(EnvTest, PathIsAWindowsViewThatLeavesTheHostPathAlone) {
  const std::string hostPath = "/usr/bin:" + sandbox().root() + "/drive_c/Tools::/bin";
  sandbox().setEnv("PATH", hostPath);
  PathViewReset reset;
  EXPECT_EQ(getEnv("Path"), R"(Z:\usr\bin;C:\Tools;Z:\bin)");

  // Once set, the view is returned as written, while the host's PATH keeps its colon-separated
  // form. Storing the Windows text in the host variable would break program lookup for the
  // process.
  qz::plat::setEnv("PATH", R"(C:\Windows;C:\Tools)");
  EXPECT_EQ(getEnv("path"), R"(C:\Windows;C:\Tools)");
  // Must be an ASSERT, since building a std::string from a null pointer on the next line is
  // undefined.
  ASSERT_NE(::getenv("PATH"), nullptr);
  EXPECT_EQ(std::string(::getenv("PATH")), hostPath);
}

// ---- Known folders -------------------------------------------------------------------------

struct FolderCase {
  // Shown through SCOPED_TRACE when a check of this row fails.
  const char* name;
  Vars vars;
  KnownFolder folder;
  std::string expected;  // "<login>" stands for the login name
  // Only the per-user folders are made on request; the Windows, System and Program Files rows
  // expect a path and nothing on disk.
  bool created;          // the folder exists afterwards
};

TEST_F(EnvTest, KnownFolders) {
  const FolderCase cases[] = {
      {"windows", {}, KnownFolder::Windows, R"(C:\Windows)", false},
      {"windows from SystemRoot", {{"SystemRoot", R"(D:\WINNT\)"}}, KnownFolder::Windows,
       R"(D:\WINNT)", false},
      {"system", {}, KnownFolder::System, R"(C:\Windows\System32)", false},
      {"program files fallback", {}, KnownFolder::ProgramFiles, R"(C:\Program Files)", false},
      {"program files empty", {{"ProgramFiles", ""}}, KnownFolder::ProgramFiles,
       R"(C:\Program Files)", false},
      {"program files set", {{"ProgramFiles", R"(C:\Apps\)"}}, KnownFolder::ProgramFiles,
       R"(C:\Apps)", false},
      {"program files other case", {{"PROGRAMFILES", R"(D:\Apps)"}}, KnownFolder::ProgramFiles,
       R"(D:\Apps)", false},
      {"profile default", {}, KnownFolder::Profile, R"(C:\Users\<login>)", true},
      {"profile set", {{"USERPROFILE", R"(C:\Home\kim\)"}}, KnownFolder::Profile,
       R"(C:\Home\kim)", true},
      {"app data", {}, KnownFolder::AppData, R"(C:\Users\<login>\AppData\Roaming)", true},
      {"local app data", {{"USERPROFILE", R"(C:\Home\kim)"}}, KnownFolder::LocalAppData,
       R"(C:\Home\kim\AppData\Local)", true},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshMachine(c.vars);
    std::string expected = c.expected;
    // The login name is known only at run time, so it is filled in here; 7 is the length of the
    // placeholder.
    if (auto at = expected.find("<login>"); at != std::string::npos)
      expected.replace(at, 7, loginName());
    const std::string host = sandbox().hostPath(expected);
    // Without this precondition the is_directory check below could pass on a folder that was there
    // before the call.
    ASSERT_FALSE(fs::exists(host));

    auto folder = qz::plat::knownFolder(c.folder);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, expected);
    EXPECT_EQ(fs::is_directory(host), c.created);
  }
}

TEST_F(EnvTest, TempPathEndsWithABackslash) {
  const std::pair<Vars, std::string> cases[] = {
      {{}, R"(C:\Users\<login>\AppData\Local\Temp\)"},
      {{{"TEMP", R"(D:\t)"}}, R"(D:\t\)"},
      {{{"TMP", R"(C:\Tmp\)"}, {"TEMP", R"(D:\t)"}}, R"(C:\Tmp\)"},
  };
  for (const auto& [vars, want] : cases) {
    SCOPED_TRACE(want);
    freshMachine(vars);
    std::string expected = want;
    if (auto at = expected.find("<login>"); at != std::string::npos)
      expected.replace(at, 7, loginName());
    EXPECT_EQ(qz::plat::tempPath(), expected);
    // The default folder exists, so callers can create files in it at once.
    if (vars.empty()) {
      EXPECT_TRUE(fs::is_directory(sandbox().hostPath(expected)));
    }
  }
}

// ---- OS version ----------------------------------------------------------------------------

TEST_F(EnvTest, VersionComesFromWinver) {
  struct Case {
    std::optional<std::string> winver;
    OsVersion expected;
  };
  // The variable supplies only major and minor; the build number follows from them, as 5.1 gives
  // 2600. Unset and unreadable values both fall back to 6.1.7601, and the platform id is 2 in each
  // row.
  const Case cases[] = {
      {std::nullopt, {6, 1, 7601, 2}},
      {"5.1", {5, 1, 2600, 2}},
      {"6.0", {6, 0, 6002, 2}},
      {"10.0", {10, 0, 19045, 2}},
      {"not a version", {6, 1, 7601, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winver.value_or("(unset)"));
    sandbox().setEnv("QZ_WINVER", c.winver);
    const OsVersion v = qz::plat::getVersion();
    EXPECT_EQ(v.major, c.expected.major);
    EXPECT_EQ(v.minor, c.expected.minor);
    EXPECT_EQ(v.build, c.expected.build);
    EXPECT_EQ(v.platformId, c.expected.platformId);
  }
}

// The position of the type bit picks the three-bit slot. Minor is bit 0, so condition 3 stays 0x3;
// major is bit 1, 3 << 3 = 0x18; build is bit 2, 3 << 6 = 0xC0; platform is bit 3, and equality, 1
// << 9, gives 0x200.
TEST(VersionCondition, LaysOutThreeBitsPerTypeAsWindowsDoes) {
  using namespace qz::plat;
  EXPECT_EQ(setVersionCondition(0, kVerMinorVersion, kVerGreaterEqual), 0x3u);
  EXPECT_EQ(setVersionCondition(0, kVerMajorVersion, kVerGreaterEqual), 0x18u);
  EXPECT_EQ(setVersionCondition(0, kVerBuildNumber, kVerGreaterEqual), 0xC0u);
  EXPECT_EQ(setVersionCondition(0, kVerPlatformId, kVerEqual), 0x200u);
  // Not one type bit: the mask is left as it was.
  EXPECT_EQ(setVersionCondition(0x18, kVerMajorVersion | kVerMinorVersion, kVerEqual), 0x18u);
}

TEST_F(EnvTest, VerifyVersionAppliesTheConditionOfEachNamedField) {
  using namespace qz::plat;
  struct Condition {
    DWORD bit;
    BYTE op;
  };
  struct Case {
    const char* name;
    OsVersion wanted;
    DWORD typeMask;
    std::vector<Condition> conditions;
    bool expected;
  };
  const DWORD majorAndPlatform = kVerMajorVersion | kVerPlatformId;
  // The emulated version stands on the left of the operator and the wanted one on the right:
  // "build <= 7600" asks whether 7601 <= 7600 and is false. Named fields must hold together, so
  // one failing field decides the result.
  const Case cases[] = {  // against the default 6.1.7601
      {"major 6 equal", {6, 0, 0, 2}, majorAndPlatform,
       {{kVerMajorVersion, kVerEqual}, {kVerPlatformId, kVerEqual}}, true},
      {"major 5 equal", {5, 0, 0, 2}, majorAndPlatform,
       {{kVerMajorVersion, kVerEqual}, {kVerPlatformId, kVerEqual}}, false},
      {"major >= 5", {5, 0, 0, 2}, kVerMajorVersion, {{kVerMajorVersion, kVerGreaterEqual}}, true},
      {"major >= 7", {7, 0, 0, 2}, kVerMajorVersion, {{kVerMajorVersion, kVerGreaterEqual}}, false},
      {"major > 6", {6, 0, 0, 2}, kVerMajorVersion, {{kVerMajorVersion, kVerGreater}}, false},
      {"major < 7", {7, 0, 0, 2}, kVerMajorVersion, {{kVerMajorVersion, kVerLess}}, true},
      {"build <= 7600", {0, 0, 7600, 2}, kVerBuildNumber, {{kVerBuildNumber, kVerLessEqual}},
       false},
      {"platform 1 equal", {6, 0, 0, 1}, kVerPlatformId, {{kVerPlatformId, kVerEqual}}, false},
      // A field without a condition compares for equality.
      {"minor 1 no condition", {6, 1, 0, 2}, kVerMajorVersion | kVerMinorVersion,
       {{kVerMajorVersion, kVerGreaterEqual}}, true},
      {"minor 0 no condition", {6, 0, 0, 2}, kVerMajorVersion | kVerMinorVersion,
       {{kVerMajorVersion, kVerGreaterEqual}}, false},
      // A condition for a field outside the type mask is not checked.
      {"major outside the mask", {9, 0, 0, 2}, kVerPlatformId,
       {{kVerMajorVersion, kVerEqual}, {kVerPlatformId, kVerEqual}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONGLONG mask = 0;
    // Each call adds its slot to the mask built so far, so the result has to be fed back in.
    // Equality on major and platform gives 0x8 | 0x200 = 0x208.
    for (const Condition& cond : c.conditions) mask = setVersionCondition(mask, cond.bit, cond.op);
    EXPECT_EQ(verifyVersion(c.wanted, c.typeMask, mask), c.expected);
  }
}

TEST_F(EnvTest, Nt6TestOnBothPaths) {
  struct Case {
    const char* winver;
    const char* missing;
    bool expected;
  };
  // Version 10.0 shows which path ran: it fails the equality test of the first and passes the "6
  // or more" of the fallback. Lacking either of the two version-check functions leads to the
  // fallback, and the DLL name in the list is matched without regard to case.
  const Case cases[] = {
      // VerifyVersionInfo: major version must equal 6.
      {"6.1", "", true},
      {"6.0", "", true},
      {"5.1", "", false},
      {"10.0", "", false},
      // GetVersionEx fallback: major version 6 or more.
      {"6.1", "kernel32.dll!VerifyVersionInfoA", true},
      {"10.0", "kernel32.dll!VerifyVersionInfoA", true},
      {"10.0", "KERNEL32.DLL!VerSetConditionMask", true},
      {"5.1", "kernel32.dll!VerifyVersionInfoA", false},
      // Neither way to ask.
      {"6.1", "kernel32.dll!VerifyVersionInfoA,kernel32.dll!GetVersionExA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.winver) + " missing " + c.missing);
    sandbox().setEnv("QZ_WINVER", c.winver);
    sandbox().setEnv("QZ_BUILTIN_MISSING", c.missing);
    EXPECT_EQ(qz::common::isNt6System(), c.expected);
  }
}

// ---- Time ----------------------------------------------------------------------------------

TEST_F(EnvTest, TimeScaleShrinksWaitsButNeverToZero) {
  struct Case {
    std::optional<std::string> scale;
    long long nominal, expected;
  };
  // A wait of 1 ms at 0.01 would round down to nothing, so a nonzero wait keeps at least 1 ms,
  // while a wait of 0 stays 0. A scale that is zero, negative or not a number is ignored instead
  // of removing the waits.
  const Case cases[] = {
      {std::nullopt, 1000, 1000}, {"0.01", 1000, 10}, {"0.01", 1, 1},
      {"0.01", 0, 0},            {"2", 1500, 3000},  {"0", 1000, 1000},  // invalid: unscaled
      {"-1", 1000, 1000},        {"x", 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale.value_or("(unset)") + " x " + std::to_string(c.nominal));
    sandbox().setEnv("QZ_TIME_SCALE", c.scale);
    EXPECT_EQ(qz::plat::scaled(milliseconds(c.nominal)), milliseconds(c.expected));
  }
}

TEST_F(EnvTest, WallClockCanBeInjectedAndRestored) {
  struct Restore {
    // An empty function brings back the real clock, so later tests in the same process do not see
    // the fixed time.
    ~Restore() { qz::plat::setWallClockForTesting({}); }
  } restore;
  qz::plat::setWallClockForTesting([] { return int64_t{1234567890}; });
  EXPECT_EQ(qz::plat::wallClockSeconds(), 1234567890);

  qz::plat::setWallClockForTesting({});
  // The real clock may tick between calls, so the value is bracketed by two readings instead of
  // compared with one.
  const int64_t before = std::time(nullptr);
  const int64_t now = qz::plat::wallClockSeconds();
  const int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
