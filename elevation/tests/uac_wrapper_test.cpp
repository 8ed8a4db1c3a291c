// qzUACWrapper.dll as its callers see it: the staged file loaded by path, the exports the session
// manager and the file control import called by ordinal, the rest by name. Without a broker or
// a crypto server every privileged export answers "not initialised" and leaves its outputs alone.
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qz/elevation/uac_wrapper.h"
#include "qz/plat/module.h"
#include "qz/testing/sandbox.h"

namespace fs = std::filesystem;

namespace {

using qz::plat::Module;

// The path table of the CheckVistaWritablePath test spells this folder out literally instead of
// building on the constant, so a change here needs the same change in those rows.
const std::string kProfile = "C:\\Users\\Tester";

// The library is loaded at run time rather than linked in. The tests therefore go through the real
// export table, and a missing name or ordinal shows up as a test failure instead of a link error.
class UacWrapperTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The profile is set before the load, so neither the load nor a later call can see another
    // USERPROFILE, unless a test changes it itself.
    sandbox().setEnv("USERPROFILE", kProfile);
    auto loaded = Module::load(sandbox().stagePackage() + "qzUACWrapper.dll");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // module_.
    ASSERT_TRUE(loaded) << "error " << loaded.error();
    // Moved into the fixture because loaded ends with SetUp, while the test bodies go on looking
    // up functions through the module.
    module_ = std::move(*loaded);
  }

  // The export behind a fixed ordinal, as the importing modules bind it.
  template <typename Fn>
  Fn* byOrdinal(uint16_t ordinal) {
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // pointer. The failure is recorded with EXPECT instead and nullptr is handed back, so a caller
    // should check the pointer before it calls through it.
    auto fn = module_.function<Fn>(ordinal);
    EXPECT_TRUE(fn) << "@" << ordinal;
    return fn ? *fn : nullptr;
  }
  template <typename Fn>
  Fn* byName(const char* name) {
    // The name must be the plain spelling from the header. UAC_BY_NAME produces the string and the
    // type from the same token, so the two cannot drift apart.
    auto fn = module_.function<Fn>(name);
    EXPECT_TRUE(fn) << name;
    return fn ? *fn : nullptr;
  }

  // Nothing was shown: the strict UI provider writes every dialog, prompt or box to the log.
  void expectNoUi() {
    // A log that does not exist and a log of zero bytes both mean that no UI appeared. The exists
    // test must come first, because this form of file_size throws for a missing file.
    EXPECT_TRUE(!fs::exists(sandbox().uiLog()) || fs::file_size(sandbox().uiLog()) == 0);
  }

  Module module_;
};

// decltype does not evaluate its operand, so the test takes the signature from the header without
// needing the function at link time.
#define UAC_BY_NAME(name) byName<decltype(name)>(#name)
// One row of a table of export calls: the expected result, the export, its arguments.
#define UAC_CASE(expected, name, ...) \
  Case { #name, [&] { return static_cast<long>(UAC_BY_NAME(name)(__VA_ARGS__)); }, expected }

// Every export of the wrapper sits at its fixed ordinal.
TEST_F(UacWrapperTest, EveryExportSitsAtItsOrdinal) {
  struct Row {
    uint16_t ordinal;
    const char* name;
  };
  // The ordinals run from 10 to 63 without a gap, 54 rows in all. They do not follow the order of
  // the source: the Hard variant of PutCertKey is 16 and the File_Drv variant 38. Importers bind
  // by number, so an existing entry must keep its ordinal when another is added.
  const Row rows[] = {
      {10, "CheckVista"},
      {11, "CoCreateInstanceAsAdmin"},
      {12, "CheckVistaWritablePath"},
      {13, "qzUACInitialize"},
      {14, "qzUACUnInitialize"},
      {15, "GetpIUAC"},
      {16, "VRQZ_PutCertKeyToHard4Vista"},
      {17, "VRQZ_PutCertKeyToHard_PRI4Vista"},
      {18, "VRQZ_DeleteCertKeyFromHard4Vista"},
      {19, "VRQZ_DeleteCertKeyFromHard_PRI4Vista"},
      {20, "VRQZ30_DeleteCertKeyFromHard4Vista"},
      {21, "QKA_PutCertificateToStorage4Vista"},
      {22, "QKA_PutCertificateToStorageEx4Vista"},
      {23, "Do_GetFilePath4Vista"},
      {24, "QKA_File_Create4Vista"},
      {25, "QKA_File_Open4Vista"},
      {26, "QKA_File_Write4Vista"},
      {27, "QKA_File_Read4Vista"},
      {28, "QKA_File_Close4Vista"},
      {29, "QKA_SeekFilePos4Vista"},
      {30, "QKA_File_Delete4Vista"},
      {31, "VRQZ30_Delete_Cert4Vista"},
      {32, "VRQZ30_Delete_Key4Vista"},
      {33, "VRQZ_ChangePwd_Hard4Vista"},
      {34, "QKA_File_WriteBin4Vista"},
      {35, "VRQZ30_Write_Cert_Block4Vista"},
      {36, "VRQZ30_Write_Key_Block4Vista"},
      {37, "QKA_DeleteCertificateFromStorageEx4Vista"},
      {38, "VRQZ_PutCertKeyToFile_Drv4Vista"},
      {39, "VRQZ_PutCertKeyToFile_PRI_Drv4Vista"},
      {40, "VRQZ_DeleteCertKeyFromFile_PRI_Drv4Vista"},
      {41, "VRQZ30_DeleteCertKeyFromFile4Vista"},
      {42, "VRQZ_DeleteCertKeyFromFile_Drv4Vista"},
      {43, "VRQZ_ChangePwd_File_Drv_VRCA4Vista"},
      {44, "RequestCertificateForUAC4Vista"},
      {45, "VRQZ30_PutCertKeyToFile4Vista2"},
      {46, "VRQZ30_PutCertKeyToHard4Vista"},
      {47, "CreateWebPopup4Vista"},
      {48, "qzSHGetFolderPath"},
      {49, "VRQZ_GetAcceptableCertPriKeyHandlesFromCSP4Vista"},
      {50, "CSPVistaSvrInitialize"},
      {51, "CSPVistaSvrUnInitialize"},
      {52, "GetpICSPSvr"},
      {53, "CSP_GetRandomNum4Vista"},
      {54, "CSP_HashNSign4Vista"},
      {55, "VRQZ30_Write_Key4Vista"},
      {56, "VRQZ30_Write_Cert4Vista"},
      {57, "VRQZ30_Link_Key_Cert4Vista"},
      {58, "UnzipFile4Vista"},
      {59, "CheckDownloadedFile"},
      {60, "QKA_DeleteCertificateFromStorage_forRootCA4Vista"},
      {61, "VRQZ_Store_AddObject4Vista"},
      {62, "SetMPhoneDataExForUAC4Vista"},
      {63, "QKA_DeleteCertificateFromStorage_forGPKIRootCA4Vista"},
  };
  for (const Row& r : rows) {
    auto byOrd = module_.procAddress(r.ordinal);
    auto named = module_.procAddress(r.name);
    // Both lookups must have succeeded before the next line dereferences them. A failed row ends
    // the test here.
    ASSERT_TRUE(byOrd && named) << r.name << " @" << r.ordinal;
    // Resolving is not enough, since a wrong ordinal could still lead to some function. Equal
    // addresses show that the number and the name reach the same code.
    EXPECT_EQ(*byOrd, *named) << r.name << " @" << r.ordinal;
  }
  // Nothing outside the fixed range.
  for (uint16_t unused : {uint16_t{1}, uint16_t{9}, uint16_t{64}})
    EXPECT_EQ(module_.procAddress(unused).error(), QZ_ERROR_PROC_NOT_FOUND) << unused;
}

// CheckVista (10): the NT 6 test, then, when asked, the protected-mode query of ieframe.dll.
TEST_F(UacWrapperTest, CheckVistaFollowsVersionAndProtectedMode) {
  struct Case {
    const char* name;
    const char* winver;
    // Only the value 1 turns the protected-mode query on. The row with 2 expects 1 on NT 6, the
    // same answer as for 0.
    int ask;
    std::optional<std::string> protectedMark;  // QZ_IE_PROTECTED_MODE
    std::optional<std::string> missing;        // QZ_BUILTIN_MISSING
    int expected;
  };
  // A result of 0 has two causes. With 5.1 or 10.0 the version test returns 0 before the ask value
  // is looked at, so the protected mark in the last XP row changes nothing. With 6.1 and ask 1,
  // only a query that succeeds and says "not protected" gives 0. The "unreadable" mark makes the
  // query fail, and that counts as protected, so the result is 1.
  const Case cases[] = {
      {"NT 6, not asked, medium", "6.1", 0, std::nullopt, std::nullopt, 1},
      {"NT 6, not asked, protected", "6.1", 0, "1", std::nullopt, 1},
      {"NT 6, asked, medium", "6.1", 1, std::nullopt, std::nullopt, 0},
      {"NT 6.0, asked, medium", "6.0", 1, "0", std::nullopt, 0},
      {"NT 6, asked, protected", "6.1", 1, "1", std::nullopt, 1},
      {"NT 6, other ask value", "6.1", 2, std::nullopt, std::nullopt, 1},
      {"query fails", "6.1", 1, "unreadable", std::nullopt, 1},
      {"no ieframe.dll", "6.1", 1, std::nullopt, "ieframe.dll", 1},
      {"no IEIsProtectedModeProcess", "6.1", 1, std::nullopt,
       "ieframe.dll!IEIsProtectedModeProcess", 1},
      {"XP, not asked", "5.1", 0, std::nullopt, std::nullopt, 0},
      {"XP, asked, protected", "5.1", 1, "1", std::nullopt, 0},
      // The test asks for major version 6 exactly, as the system's own check does.
      {"major 10", "10.0", 0, std::nullopt, std::nullopt, 0},
      {"GetVersionEx fallback", "6.1", 0, std::nullopt, "kernel32.dll!VerifyVersionInfoA", 1},
  };
  // The function is bound once, while the loop changes the environment between calls. The test
  // thus also requires CheckVista to judge the settings at the time of each call, not those at
  // load time.
  auto checkVista = byOrdinal<decltype(CheckVista)>(10);
  ASSERT_NE(checkVista, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are assigned for every row, including the empty ones, so that a
    // missing-library setting from one row cannot carry over into the next.
    sandbox().setEnv("QZ_WINVER", std::string(c.winver));
    sandbox().setEnv("QZ_IE_PROTECTED_MODE", c.protectedMark);
    sandbox().setEnv("QZ_BUILTIN_MISSING", c.missing);
    EXPECT_EQ(checkVista(c.ask), c.expected);
  }
}

// CheckVistaWritablePath (12): a prefix test against <profile>\AppData\LocalLow, any letter case.
TEST_F(UacWrapperTest, CheckVistaWritablePathAcceptsOnlyLocalLow) {
  struct Case {
    const char* path;  // nullptr: a NULL argument
    int expected;
  };
  // The folder to match is 32 characters long: 15 for the profile and 17 for \AppData\LocalLow.
  // The LocalLo path has 31 and fails on length alone. The Local\Temp path has 36, so it gets as
  // far as the comparison and differs there in the last three of the 32 characters. The bare
  // folder equals the prefix and is accepted without a trailing backslash.
  const Case cases[] = {
      {"C:\\Users\\Tester\\AppData\\LocalLow\\Varentis\\Qorvane\\ActiveX\\conf\\info.ini", 1},
      {"c:\\USERS\\tester\\appdata\\LOCALLOW\\Varentis\\x.der", 1},
      {"C:\\Users\\Tester\\AppData\\LocalLow", 1},
      {"C:\\Users\\Tester\\AppData\\LocalLo", 0},
      {"C:\\Users\\Tester\\AppData\\Local\\Temp\\x", 0},
      {"C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\conf\\Sesmond.cfg", 0},
      {"D:\\Users\\Tester\\AppData\\LocalLow\\x", 0},
      {"", 0},
      {nullptr, 0},
  };
  auto writable = byOrdinal<decltype(CheckVistaWritablePath)>(12);
  ASSERT_NE(writable, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "NULL");
    EXPECT_EQ(writable(c.path), c.expected);
  }
  // Without the shell function no profile is known, so nothing is writable.
  sandbox().setEnv("QZ_BUILTIN_MISSING", std::string("shell32.dll!SHGetFolderPathA"));
  // The same path gave 1 in the loop, so the 0 can only come from the missing shell function: the
  // folder lookup fails and the path is not compared at all.
  EXPECT_EQ(writable(cases[0].path), 0);
}

// qzSHGetFolderPath (48): the shell's folders through a 260-byte buffer.
TEST_F(UacWrapperTest, ShellFolderLookupFillsTheCallersBuffer) {
  // A profile path of exactly 259 characters still fits the buffer with its zero; 260 does not.
  // (Two components, so that no single host name exceeds its limit.)
  const std::string base = "C:\\Users\\" + std::string(120, 'a') + "\\";
  // The base has 130 characters: 9 for C:\Users\, 120 letters and a backslash. Adding 129 letters
  // gives 259, which with the zero fills the 260 bytes exactly. The next line adds 130 and has no
  // room left for the zero.
  const std::string fits = base + std::string(259 - base.size(), 'b');
  const std::string tooLong = base + std::string(260 - base.size(), 'b');
  struct Case {
    const char* name;
    int folder;
    std::string profile;
    std::optional<std::string> missing;
    int expected;
    // Failing rows expect an empty string, not the old contents, because the export writes a zero
    // into the first byte before it looks for the folder.
    std::string path;
  };
  // The row with 0x8000 checks that flag bits are dropped. The export keeps only the low eight
  // bits of the id, so the lookup is the same as in the first row.
  const Case cases[] = {
      {"profile", QZ_CSIDL_PROFILE, kProfile, std::nullopt, 1, kProfile},
      {"profile, create flag", QZ_CSIDL_PROFILE | 0x8000, kProfile, std::nullopt, 1, kProfile},
      {"local app data", 0x1c, kProfile, std::nullopt, 1, kProfile + "\\AppData\\Local"},
      {"program files", 0x26, kProfile, std::nullopt, 1, "C:\\Program Files"},
      {"unknown folder", 0x05, kProfile, std::nullopt, 0, ""},
      {"259 characters", QZ_CSIDL_PROFILE, fits, std::nullopt, 1, fits},
      {"260 characters", QZ_CSIDL_PROFILE, tooLong, std::nullopt, 0, ""},
      {"no shell function", QZ_CSIDL_PROFILE, kProfile, "shell32.dll!SHGetFolderPathA", 0, ""},
  };
  auto folderPath = byOrdinal<decltype(qzSHGetFolderPath)>(48);
  ASSERT_NE(folderPath, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().setEnv("USERPROFILE", c.profile);
    sandbox().setEnv("QZ_BUILTIN_MISSING", c.missing);
    // The 16 bytes beyond the contract size act as a guard zone. A copy that ran one byte too far
    // would land in them instead of in other stack data.
    char path[QZ_UAC_FOLDER_PATH_SIZE + 16];
    // Filling with a visible letter makes both checks meaningful: a missing terminator would leave
    // x characters in the string, and an overrun would replace the x at index 260.
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(folderPath(nullptr, c.folder, nullptr, 0, path), c.expected);
    EXPECT_EQ(std::string(path), c.path);
    // Nothing is written past the 260 bytes the contract names.
    EXPECT_EQ(path[QZ_UAC_FOLDER_PATH_SIZE], 'x');
  }
  // The profile exists once it was asked for, LocalLow included.
  EXPECT_TRUE(fs::is_directory(sandbox().hostPath(kProfile + "\\AppData\\LocalLow")));
  // A null buffer is refused before the first byte is written, so the call returns 0 instead of
  // crashing.
  EXPECT_EQ(folderPath(nullptr, QZ_CSIDL_PROFILE, nullptr, 0, nullptr), 0);
}

// The initialise exports fail without a broker or crypto server, leave the pointers unset, and
// never show anything; elevated creation reports an unregistered class.
TEST_F(UacWrapperTest, NoBrokerAndNoCryptoServerInThisBuild) {
  auto initialize = byOrdinal<decltype(qzUACInitialize)>(13);
  auto uninitialize = byOrdinal<decltype(qzUACUnInitialize)>(14);
  auto broker = byOrdinal<decltype(GetpIUAC)>(15);
  // The three pointers are called directly below, so the test has to stop here if one of the
  // ordinals did not resolve.
  ASSERT_TRUE(initialize && uninitialize && broker);
  EXPECT_EQ(broker(), nullptr);
  EXPECT_EQ(initialize(), -1);
  EXPECT_EQ(broker(), nullptr);
  // Uninitialise simply stores a null pointer, so it succeeds even though the initialise before it
  // failed. Callers may therefore run it without remembering how the initialise ended.
  EXPECT_EQ(uninitialize(), 0);
  EXPECT_EQ(broker(), nullptr);

  // The crypto-server pair is reached by name where the broker pair above used ordinals, so the
  // test goes through both kinds of lookup.
  EXPECT_EQ(UAC_BY_NAME(GetpICSPSvr)(), nullptr);
  EXPECT_EQ(UAC_BY_NAME(CSPVistaSvrInitialize)(), -1);
  EXPECT_EQ(UAC_BY_NAME(GetpICSPSvr)(), nullptr);
  EXPECT_EQ(UAC_BY_NAME(CSPVistaSvrUnInitialize)(), 0);

  // The export does not look at either identifier, so arbitrary values serve. The result would be
  // the same for another class.
  const GUID classId{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID interfaceId{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  int sentinel = 0;
  // The pointer starts out non-null on purpose. Finding nullptr afterwards then proves that the
  // export cleared it on failure and did not merely leave it alone.
  void* out = &sentinel;
  auto create = UAC_BY_NAME(CoCreateInstanceAsAdmin);
  EXPECT_EQ(create(nullptr, &classId, &interfaceId, &out), QZ_REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  // Without a place for the result there is nothing to clear, so the export has to check this
  // before its first write, and it answers with a different error.
  EXPECT_EQ(create(nullptr, &classId, &interfaceId, nullptr), QZ_E_POINTER);
  expectNoUi();
}

// What a broker or crypto export may write; each call must leave all of it as it was.
struct Outputs {
  int errorCode;
  char errorText[QZ_UAC_ERROR_TEXT_SIZE];
  BYTE buffer[64];
  char initialFolder[QZ_UAC_DIALOG_TEXT_SIZE];
  char fileName[QZ_UAC_DIALOG_TEXT_SIZE];
  BIN signature;
  // After the pattern fill this is not a valid address. The test only compares its bytes and must
  // not follow it.
  BYTE* random;
  int randomLength;
  QzvCspCertRecord record;
};

// Without a broker every privileged export returns -1 (the file close 0) and writes nothing.
TEST_F(UacWrapperTest, BrokerExportsWithoutBrokerReturnNotInitialised) {
  auto before = std::make_unique<Outputs>();
  // The fill covers the padding between members too, which gives the later memcmp known bytes over
  // the whole struct. This works only while Outputs is made of plain data; a member such as
  // std::string would be destroyed by it.
  std::memset(before.get(), 0x5a, sizeof(Outputs));
  // The bytes behind the terminator keep the 0x5a pattern, so a write further into the buffer is
  // noticed as well.
  std::strcpy(before->errorText, "untouched");
  std::strcpy(before->initialFolder, "C:\\start");
  std::strcpy(before->fileName, "a.der");
  before->signature = BIN{0, nullptr};
  auto o = std::make_unique<Outputs>();

  BYTE bytes[4] = {1, 2, 3, 4};
  BIN bin{4, bytes};
  const WCHAR dnWide[] = u"CN=Tester";
  QzvCertInfoBlock certInfo{};
  QzvKeyInfoBlock keyInfo{};
  // The argument pointers are taken once and stay valid for the whole table, because the loop
  // restores the contents of the struct in place and does not allocate a new one.
  Outputs* const out = o.get();
  int* const code = &out->errorCode;
  char* const text = out->errorText;

  struct Case {
    const char* name;
    // The exports have many different signatures. Wrapping each call in a function without
    // arguments lets one table hold them all, and long takes both the int and the LONG results.
    std::function<long()> call;
    long expected;
  };
  // The lambdas capture by reference, so building the table calls nothing. The lookup and the call
  // happen when the loop runs the row, and the locals above have to live until then. The handle 3
  // was never opened; it is only a number to pass.
  const Case cases[] = {
      UAC_CASE(-1, VRQZ_PutCertKeyToHard4Vista, "CN=T", nullptr, bytes, 4, bytes, 4, bytes, 4,
               bytes, 4, bytes, 4, 0, "2y", 0, code, text),
      UAC_CASE(-1, VRQZ_PutCertKeyToHard_PRI4Vista, "CN=T", bytes, 4, bytes, 4, bytes, 4, bytes, 4,
               bytes, 4, 0, code, text),
      UAC_CASE(-1, VRQZ_PutCertKeyToFile_Drv4Vista, "E:", "CN=T", nullptr, bytes, 4, bytes, 4,
               bytes, 4, bytes, 4, bytes, 4, 0, nullptr, code, text),
      UAC_CASE(-1, VRQZ_PutCertKeyToFile_PRI_Drv4Vista, "E:", "CN=T", bytes, 4, bytes, 4, bytes, 4,
               bytes, 4, bytes, 4, 0, code, text),
      UAC_CASE(-1, VRQZ_DeleteCertKeyFromHard4Vista, "CN=T", dnWide, code, text),
      UAC_CASE(-1, VRQZ_DeleteCertKeyFromHard_PRI4Vista, "CN=T", code, text),
      UAC_CASE(-1, VRQZ30_DeleteCertKeyFromHard4Vista, 1, "CN=T", code, text),
      UAC_CASE(-1, VRQZ_DeleteCertKeyFromFile_PRI_Drv4Vista, "E:", "CN=T", code, text),
      UAC_CASE(-1, VRQZ30_DeleteCertKeyFromFile4Vista, "E:", "CN=T", code, text),
      UAC_CASE(-1, VRQZ_DeleteCertKeyFromFile_Drv4Vista, "E:", "CN=T", nullptr, code, text),
      UAC_CASE(-1, VRQZ30_Delete_Cert4Vista, 4, "nick", 1, code, text),
      UAC_CASE(-1, VRQZ30_Delete_Key4Vista, "nick", 1, code, text),
      UAC_CASE(-1, VRQZ_ChangePwd_Hard4Vista, 1, "T", "CA", "CN=T", dnWide, "old", "new", code,
               text),
      UAC_CASE(-1, VRQZ_ChangePwd_File_Drv_VRCA4Vista, "E:\\k.key", &certInfo, &keyInfo),
      UAC_CASE(-1, VRQZ30_Write_Cert_Block4Vista, 4, &certInfo, 1, code, text),
      UAC_CASE(-1, VRQZ30_Write_Key_Block4Vista, &keyInfo, 1, code, text),
      UAC_CASE(-1, VRQZ30_PutCertKeyToFile4Vista2, "E:", &bin, &bin, "pw", 0, code, text),
      UAC_CASE(-1, VRQZ30_PutCertKeyToHard4Vista, &bin, &bin, "pw", 0, code, text),
      UAC_CASE(-1, VRQZ30_Write_Key4Vista, &bin, &bin, "nick", 1, code, text),
      UAC_CASE(-1, VRQZ30_Write_Cert4Vista, 4, "nick", &bin, 1, "pw", 1, code, text),
      UAC_CASE(-1, VRQZ30_Link_Key_Cert4Vista, &bin, "nick", 1, code, text),
      UAC_CASE(-1, QKA_PutCertificateToStorage4Vista, "C:\\store", "CN=T", 4, &bin),
      UAC_CASE(-1, QKA_PutCertificateToStorageEx4Vista, "C:\\store", "CN=T", 1, "1A", &bin),
      UAC_CASE(-1, QKA_DeleteCertificateFromStorageEx4Vista, "C:\\store", 1, "CN=T", "1A"),
      UAC_CASE(-1, QKA_DeleteCertificateFromStorage_forRootCA4Vista, "C:\\store", "root", "ca", 0),
      UAC_CASE(-1, QKA_DeleteCertificateFromStorage_forGPKIRootCA4Vista, "C:\\store", "root",
               "gpki", "1A"),
      UAC_CASE(-1, VRQZ_Store_AddObject4Vista, "C:\\store", "trust", 1, "CN=T", &bin, ""),
      UAC_CASE(-1, RequestCertificateForUAC4Vista, 1, "a", "b", 0, 4502, "ca.test", "ref", "auth",
               1, 0, "CA", "RA", 0, 0, code, text),
      UAC_CASE(-1, SetMPhoneDataExForUAC4Vista, "data", 1),
      UAC_CASE(-1, CreateWebPopup4Vista, "data"),
      UAC_CASE(-1, QKA_File_Create4Vista, "C:\\f.bin"),
      UAC_CASE(-1, QKA_File_Open4Vista, "C:\\f.bin", 0),
      UAC_CASE(-1, QKA_File_Write4Vista, 3, bytes, 4),
      UAC_CASE(-1, QKA_File_Read4Vista, 3, out->buffer, sizeof out->buffer),
      UAC_CASE(0, QKA_File_Close4Vista, 3),
      UAC_CASE(-1, QKA_SeekFilePos4Vista, 3, 10, 0),
      UAC_CASE(-1, QKA_File_Delete4Vista, "C:\\f.bin"),
      UAC_CASE(-1, QKA_File_WriteBin4Vista, "C:\\f.bin", &bin),
      UAC_CASE(-1, Do_GetFilePath4Vista, 1, 2, 3, 4, out->initialFolder, out->fileName),
      UAC_CASE(-1, UnzipFile4Vista, "C:\\a.zip", "C:\\dest", 0),
      UAC_CASE(-1, CheckDownloadedFile, "C:\\f.bin", "0"),
      UAC_CASE(-1, VRQZ_GetAcceptableCertPriKeyHandlesFromCSP4Vista, "Provider", 0, 0, 0,
               &out->record, nullptr, nullptr),
      UAC_CASE(-1, CSP_GetRandomNum4Vista, 0, &out->random, &out->randomLength),
      UAC_CASE(-1, CSP_HashNSign4Vista, 3, &out->signature, &bin),
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before each call, so a stray write by one export is reported for its own row and
    // does not fail the rows after it.
    std::memcpy(o.get(), before.get(), sizeof(Outputs));
    EXPECT_EQ(c.call(), c.expected);
    // The whole struct is compared, not just the arguments of this row, so a write to a
    // neighbouring field is caught too.
    EXPECT_EQ(std::memcmp(o.get(), before.get(), sizeof(Outputs)), 0) << "an output was written";
  }
  // One look at the log after the loop covers every row, including the popup and file path
  // exports.
  expectNoUi();
}

}  // namespace
