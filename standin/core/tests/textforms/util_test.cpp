// The utility library's basics: folders, trimming, the owner process, the kept-secret caches,
// the location policy and the secure-keystroke switch.
#include "qzv/core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_api.h"
#include "fixtures.h"
#include "qz/common/install_paths.h"
#include "qz/testing/sandbox.h"
#include "qzv/core/textforms.h"
#include "qzv/util.h"

namespace {

using Fill = int (*)(char*, size_t);

// Takes any getter with the Fill signature, so a folder check fits on one line; the result code is
// checked here for all of them.
std::string filled(Fill fill) {
  char buf[1024];
  EXPECT_EQ(fill(buf, sizeof buf), 0);
  return buf;
}

// Hands the result code back instead of expecting 0, because some cases must be refused. The
// buffer starts as "untouched": a refused call that forgot to clear it would return that word, not
// the empty string its caller expects.
std::string site(const char* name, int* rc) {
  char buf[1024] = "untouched";
  *rc = qzv_VRQZ_GetSiteDataDir(name, buf, sizeof buf);
  return buf;
}

// Tests reach the library's surroundings through sandbox(): setEnv changes variables that the
// getters read, and hostPath turns a Windows-style path into one that stat accepts.
class UtilFolders : public qz::testing::SandboxTest {};

TEST_F(UtilFolders, TheSuitesFolders) {
  // The last character is cut off because the getters return folders without a trailing backslash,
  // and the names appended below bring their own.
  const std::string userData =
      qz::common::perUserFolder().substr(0, qz::common::perUserFolder().size() - 1);
  EXPECT_EQ(filled(qzv_VRQZ_GetProgramFilesDir), "C:\\Program Files");
  EXPECT_EQ(filled(qzv_VRQZ_GetUserDataDir), userData);
  EXPECT_EQ(filled(qzv_VRQZ_GetCertRootDir), userData + "\\Certs");
  EXPECT_TRUE(qz::plat::toHostPath(userData + "\\Certs").ok());
  EXPECT_EQ(filled(qzv_VRQZ_GetWorkDir), userData + "\\temp");
  struct stat st {};
  // Nothing in this test creates the two folders, so finding them on the host shows that they were
  // made on the way to answering the calls above.
  EXPECT_EQ(::stat(sandbox().hostPath(userData + "\\temp").c_str(), &st), 0);
  EXPECT_EQ(::stat(sandbox().hostPath(userData + "\\Certs").c_str(), &st), 0)
      << "made for its callers";

  sandbox().setEnv("ProgramFiles", "D:\\Apps");
  // The same getter already answered with the default above, so this also shows that the variable
  // is read again and no earlier answer is reused.
  EXPECT_EQ(filled(qzv_VRQZ_GetProgramFilesDir), "D:\\Apps");
  sandbox().setEnv("QZ_CertRoot", "E:\\certs\\");
  // A trailing backslash in the variable is dropped, which keeps the rule that callers add their
  // own separator.
  EXPECT_EQ(filled(qzv_VRQZ_GetCertRootDir), "E:\\certs");
}

TEST_F(UtilFolders, ConfigurationFilePathTakesOneFileName) {
  char buf[4096];
  ASSERT_EQ(qzv_VRQZ_GetConfigFilePath("Sesmond.cfg", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\conf\\Sesmond.cfg");
  // Each of these is empty, names a directory or holds a separator or drive colon, so the joined
  // path would not be a plain file in the conf folder. The buffer still holds the last good path
  // on the first pass, so the empty string proves that a refusal clears it.
  for (const char* bad : {"", "..", ".", "..\\Sesmond.cfg", "a/b", "C:x", "a\\b"}) {
    EXPECT_EQ(qzv_VRQZ_GetConfigFilePath(bad, buf, sizeof buf), QZV_UTIL_BAD_ARGUMENT) << bad;
    EXPECT_STREQ(buf, "");
  }
  // The full path has 58 characters and needs 59 bytes with its terminator. With 20 the call must
  // fail and leave an empty string, not a cut-off path that could name something else.
  EXPECT_EQ(qzv_VRQZ_GetConfigFilePath("Sesmond.cfg", buf, 20), QZV_UTIL_TOO_SMALL);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qzv_VRQZ_GetConfigFilePath("Sesmond.cfg", nullptr, 20), QZV_UTIL_BAD_ARGUMENT);
}

TEST_F(UtilFolders, SiteDataFolderIsThePortTableKeyMadePrivate) {
  // Must come before the first lookup: the encoded name among the cases is a fixed text, so it
  // needs a fixed secret to be decoded.
  qzv::testing::installSecret(qzv::testing::fixedSecret());
  const std::string base = filled(qzv_VRQZ_GetUserDataDir) + "\\data\\";
  // The folder field is the last path component only; the base and the closing backslash are added
  // when comparing. It stays empty for refused names.
  struct Case {
    std::string name;
    int rc;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:443:80,8080", 0, "10.1.2.3_443_80_8080"},
      {"10.1.2.3:443:80,8080:1234", 0, "10.1.2.3_443_80_8080"},
      {"&gw.example:443:80", 0, "gw.example_443_80"},
      {"gw.example::443:80", 0, "gw.example_443_80"},  // runs of ":" are one separator
      {";;wMHCw8TFxsfIycrLmIGJaXi3JXDbhTHfADroCE4HqusOo5IQtmWE9vSpFwC7vJu544JXBlTsIC3j", 0,
       "host.example_443_80_8080"},
      {"gw.example:443", QZV_UTIL_BAD_ARGUMENT, ""},
      {"a:b:c:d:e", QZV_UTIL_BAD_ARGUMENT, ""},
      {"..:443:80", QZV_UTIL_BAD_ARGUMENT, ""},
      {"gw/../x:443:80", QZV_UTIL_BAD_ARGUMENT, ""},
      {"gw\\x:443:80", QZV_UTIL_BAD_ARGUMENT, ""},
      {";;damaged:443:80", QZV_UTIL_BAD_ARGUMENT, ""},
  };
  // An older copy of the first folder, open to others: it is closed again.
  const std::string older = sandbox().hostPath(base + "10.1.2.3_443_80_8080");
  std::filesystem::create_directories(older);
  // Set explicitly because the mode from create_directories depends on the process umask; under a
  // strict one the folder might already be private and the 0700 check would prove nothing.
  std::filesystem::permissions(older, std::filesystem::perms(0755));
  for (const auto& c : cases) {
    int rc = 0;
    const std::string folder = site(c.name.c_str(), &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    // Unlike the other folder getters, this one returns a trailing backslash on success.
    EXPECT_EQ(folder, c.rc == 0 ? base + c.folder + "\\" : "") << c.name;
    if (c.rc != 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(sandbox().hostPath(folder).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type bits that st_mode also carries. For the first case the mode
    // must have gone from 0755 to 0700, so an existing folder is corrected too.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(UtilText, TrimRemovesBlanksTabsAndLineEndsAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  value \t\r\n", "value"},
      {"\r\n\tinner  blanks kept \n", "inner  blanks kept"},
      {"", ""},
      {" \t\r\n ", ""},
      {"x", "x"},
      {"\vvertical tab is not trimmed\v", "\vvertical tab is not trimmed\v"},
  };
  for (const auto& [in, out] : cases) {
    // Trimming works in place, so it needs a writable copy. The std::string does not learn of the
    // new end: "  value \t\r\n" keeps size() 11 while its C string is "value", hence the
    // comparison through c_str().
    std::string buf = in;
    ASSERT_EQ(qzv_VRQZ_TrimString(buf.data()), 0);
    EXPECT_STREQ(buf.c_str(), out.c_str()) << "'" << in << "'";
  }
  EXPECT_EQ(qzv_VRQZ_TrimString(nullptr), QZV_UTIL_BAD_ARGUMENT);
}

class UtilProcess : public qz::testing::SandboxTest {};

TEST_F(UtilProcess, OwnerProcessIsThisOneUnlessATestNamesAnother) {
  EXPECT_EQ(qzv_VRQZ_GetOwnerProcessId(), static_cast<DWORD>(::getpid()));
  sandbox().setEnv("QZ_OWNER_PID", "4242");
  EXPECT_EQ(qzv_VRQZ_GetOwnerProcessId(), 4242u);
  // Each value replaces the valid 4242 and must bring back the real process id. A lenient parser
  // would read "12x" as 12 and could wrap "-5" to a huge unsigned number.
  for (const char* bad : {"", "0", "12x", "-5"}) {
    sandbox().setEnv("QZ_OWNER_PID", bad);
    EXPECT_EQ(qzv_VRQZ_GetOwnerProcessId(), static_cast<DWORD>(::getpid())) << bad;
  }
}

// Kept secrets and cached keys live in the library, not in the test object, so they are emptied
// before and after each test; otherwise one test's entries could answer another's lookups.
class KeptSecrets : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    qzv::testing::installSecret(qzv::testing::fixedSecret());
    ASSERT_EQ(qzv_VRQZ_ResetCache(0), 0);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the library is emptied while the sandbox still stands.
    qzv_VRQZ_ResetCache(0);
    SandboxTest::TearDown();
  }
  // "ENCPWD" is part of the lookup, so kept() has to pass the same word. A failed ASSERT leaves
  // only this helper, not the calling test.
  static void keep(const std::string& name, const std::string& secret) {
    ASSERT_TRUE(qzv::core::keepSecret(name, "ENCPWD", qzv::core::viewOf(std::string_view(secret))));
  }
  static bool kept(const std::string& name) {
    qzv::core::Bytes out;
    return qzv::core::findKeptSecret(name, "ENCPWD", out);
  }
  static bool cached(const std::string& name) {
    qzv::core::CachedCertKey entry;
    return qzv::core::findCachedCertKey(name, entry);
  }
  // The byte strings need not be a real certificate or key, since these tests only ask whether the
  // entry is present.
  static void cache(const std::string& name) {
    qzv::core::CachedCertKey entry;
    entry.certificate = {0x30, 0x03};
    entry.privateKey = {0x30, 0x01};
    entry.location = 0;
    ASSERT_TRUE(qzv::core::keepCachedCertKey(name, entry));
  }
};

TEST_F(KeptSecrets, DropByNameByEncodedNameOrAll) {
  const std::string a = "10.1.2.3:443:80:1234", b = "host.example:443:80,8080:1234";
  const std::string encodedB =
      ";;wMHCw8TFxsfIycrLmIGJaXi3JXDbhTHfADroCE4HqusOo5IQtmWE9vSpFwC7vJu544JXBlTsIC3j";
  keep(a, "pw-a");
  keep(b, "pw-b");
  qzv::core::Bytes found;
  // Kept under the plain name and found under the encoded one, so the name is brought to one form
  // before it is used as a key.
  ASSERT_TRUE(qzv::core::findKeptSecret(encodedB, "ENCPWD", found)) << "one entry for both forms";
  EXPECT_EQ(std::string(found.begin(), found.end()), "pw-b");

  EXPECT_EQ(qzv_VRQZ_DropKeptSecrets(encodedB.c_str()), 0);
  EXPECT_FALSE(kept(b));
  EXPECT_TRUE(kept(a));
  EXPECT_EQ(qzv_VRQZ_DropKeptSecrets("no such name"), 0);
  // A name that cannot be decoded must be refused outright; if it were treated as empty, every
  // secret would be dropped, as the call with "" below does.
  EXPECT_EQ(qzv_VRQZ_DropKeptSecrets(";;damaged"), QZV_UTIL_BAD_ARGUMENT);
  EXPECT_TRUE(kept(a));
  EXPECT_EQ(qzv_VRQZ_DropKeptSecrets(""), 0);
  EXPECT_FALSE(kept(a));
  // Kept again because the call with "" has just emptied the cache; without it the null case would
  // pass with nothing to drop.
  keep(a, "pw-a");
  EXPECT_EQ(qzv_VRQZ_DropKeptSecrets(nullptr), 0);
  EXPECT_FALSE(kept(a));
}

TEST_F(KeptSecrets, SecondCacheAndReset) {
  cache("s1:443:80");
  cache("s2:443:80");
  keep("s1:443:80", "pw");
  EXPECT_EQ(qzv_VRQZ_ClearSecondCache("s1:443:80", 0), 0);
  EXPECT_FALSE(cached("s1:443:80"));
  EXPECT_TRUE(cached("s2:443:80"));
  EXPECT_TRUE(kept("s1:443:80")) << "the first cache is another one";
  // This call is refused and removes nothing, whereas DropKeptSecrets takes an empty name to mean
  // all entries.
  EXPECT_EQ(qzv_VRQZ_ClearSecondCache("", 1), QZV_UTIL_BAD_ARGUMENT);
  EXPECT_TRUE(cached("s2:443:80"));
  EXPECT_EQ(qzv_VRQZ_ResetCache(7), QZV_UTIL_BAD_ARGUMENT);
  // Only a full reset reaches both caches: s2 was in the second and the secret for s1 in the
  // first.
  EXPECT_EQ(qzv_VRQZ_ResetCache(0), 0);
  EXPECT_FALSE(cached("s2:443:80"));
  EXPECT_FALSE(kept("s1:443:80"));
}

TEST(LocationPolicy, MayKeepSecrets) {
  struct Case {
    int mask, location, expected;
  };
  // The bit for a location is 0x10 shifted left by its number: location 5 gives 0x200, location 9
  // gives 0x2000. The bit is necessary but not sufficient, as 3, 4 and 10 give 0 even with theirs
  // set. Numbers outside 0 to 10 give 0 under a full mask.
  const std::vector<Case> cases = {
      {0x10, 0, 1},     {0x20, 1, 1},   {0x40, 2, 1},    {0x200, 5, 1},   {0x400, 6, 1},
      {0x800, 7, 1},    {0x1000, 8, 1}, {0x2000, 9, 1},  {0x10, 1, 0},    {0, 0, 0},
      {0x80, 3, 0},     {0x100, 4, 0},  {0x4000, 10, 0}, {0x3FFFF, 3, 0}, {0x3FFFF, 11, 0},
      {0x3FFFF, -1, 0}, {0x30, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qzv_VRQZ_MayKeepSecrets(c.mask, c.location), c.expected)
        << std::hex << c.mask << " " << c.location;
}

TEST(LocationPolicy, ProposeAndChooseLocations) {
  struct Propose {
    int location, mask, expected;
  };
  // Uses the same bits, 0x10 shifted by the location. For location 2 and mask 0x1020 the bit 0x40
  // is missing, bits for 1 and 8 are set, and the lower wins. A number that does not exist is
  // never returned, even without a restriction: 11 with mask 0 becomes 0.
  const std::vector<Propose> proposals = {
      {2, 0, 2},              // no restriction
      {2, 0x10000000, 2},     // NO_SMARTON alone restricts no location
      {2, 0x40, 2},           // allowed
      {2, 0x20 | 0x1000, 1},  // not allowed: the first allowed in number order
      {0, 0x2000, 9},
      {10, 0x4000, 10},
      {11, 0, 0},  // no such location
      {-1, 0x20, 1},
  };
  for (const auto& p : proposals)
    EXPECT_EQ(qzv_VRQZ_ProposeLocation(p.location, p.mask), p.expected)
        << p.location << " " << std::hex << p.mask;

  struct Choose {
    int current, fallback, mask, expected;
  };
  // The current location is kept if it exists and is allowed, then the fallback is tried by the
  // same test, then the first allowed one. With 1, 3 and mask 0x1040 neither 0x20 nor 0x80 is set,
  // so the lowest set bit, 0x40, gives 2.
  const std::vector<Choose> choices = {
      {1, 0, 0, 1},  {1, 0, 0x10, 0}, {1, 8, 0x1000, 8}, {1, 3, 0x1000 | 0x40, 2},
      {11, 2, 0, 2}, {11, 12, 0, 0},  {-1, 5, 0x200, 5}, {4, 4, 0x100, 4},
  };
  for (const auto& c : choices)
    EXPECT_EQ(qzv_VRQZ_ChooseCertLocation(c.current, c.fallback, c.mask), c.expected)
        << c.current << " " << c.fallback << " " << std::hex << c.mask;
}

class SecKeyStroke : public qz::testing::SandboxTest {};

TEST_F(SecKeyStroke, OnlyConfiguredModulesSwitchOn) {
  // No module name means nothing to switch on, which succeeds even with no configuration.
  EXPECT_EQ(qzv_EnableSecKeyStroke("", -1), 0);
  EXPECT_EQ(qzv_EnableSecKeyStroke(nullptr, -1), 0);
  EXPECT_EQ(qzv_EnableSecKeyStroke("KeyShield", -1), -1) << "nothing configured";
  sandbox().setEnv("QZ_SecKeyStrokeModules", "KeyShield;OtherGuard");
  // Names match without regard to case but only as a whole: "Other" is just a prefix of an entry,
  // and the complete list is not itself a name.
  EXPECT_EQ(qzv_EnableSecKeyStroke("keyshield", -1), 0);
  EXPECT_EQ(qzv_EnableSecKeyStroke("OtherGuard", -1), 0);
  EXPECT_EQ(qzv_EnableSecKeyStroke("Other", -1), -1);
  EXPECT_EQ(qzv_EnableSecKeyStroke("KeyShield;OtherGuard", -1), -1);

  EXPECT_EQ(qzv_VRQZ_SetSecKeyStrokeState(0, -1), 0);
  EXPECT_EQ(qzv::core::secKeyStrokeState(), -1);
  EXPECT_EQ(qzv_VRQZ_SetSecKeyStrokeState(0, 1), 0);
  EXPECT_EQ(qzv::core::secKeyStrokeState(), 1);
  EXPECT_EQ(qzv_VRQZ_SetSecKeyStrokeState(1, 5), QZV_UTIL_BAD_ARGUMENT);
  // The refused call must not have stored its 5; the last accepted state stays.
  EXPECT_EQ(qzv::core::secKeyStrokeState(), 1);
}

}  // namespace
