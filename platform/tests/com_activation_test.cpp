// In-process activation and the control plumbing: class identifiers as text, registration
// tables, ProgID look-up with CurVer, CoCreateInstance of the fixture server (QzFixtureCom.dll,
// registered by staging) and its failures, object safety, property bags, the client site,
// tear-off identity, the member-table query, unloading of unused servers, and qz_regsvr.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/com/activation.h"
#include "qz/plat/com/control.h"
#include "qz/plat/module.h"
#include "qz/plat/path.h"
#include "qz/plat/registry.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace qz::plat;
using namespace qz::plat::com;

// Spelled exactly as the registry stores it, braces and upper-case digits included, because
// stage() and the qz_regsvr tests compare it as plain text. It also serves as a name for
// createDispatch, which takes a CLSID in text form as well as a ProgID.
constexpr const char* kEchoClsidText = "{6C1E0F3A-4B2D-4E8A-9C71-3F5D2A8B9E10}";
// The code the fixture's Fail method reports in ExcepInfo::scode; the call itself returns
// kDISP_E_EXCEPTION. The cast is there because 0x8004A001 has its top bit set and does not fit a
// signed 32-bit literal.
constexpr HRESULT kFixtureFailure = static_cast<HRESULT>(0x8004A001);
// Upper limit for one qz_regsvr run. A run that exceeds it is reported by RegsvrTest::regsvr as
// code -1.
constexpr auto kToolWait = std::chrono::milliseconds(30000);

// Turns a read error into a text such as "<missing:N>", so a plain EXPECT_EQ on the result fails
// with the error number in its message. With the default empty name it reads the key's default
// value.
std::string readClasses(const std::string& key, const std::string& name = "") {
  auto v = regReadString(kHkeyClassesRoot, key, name);
  return v ? *v : "<missing:" + std::to_string(v.error()) + ">";
}

// Opens the key instead of reading a value, so a key that holds no value still counts as existing.
// Any error on opening counts as absent.
bool classesKeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (regOpenKey(kHkeyClassesRoot, key.c_str(), kKeyRead, &h) != QZ_ERROR_SUCCESS) return false;
  regCloseKey(h);
  return true;
}

// One late-bound call by name; result and HRESULT.
struct Call {
  // Holds the result of the name look-up if that failed, otherwise the result of invoke.
  HRESULT hr;
  Variant result;
  ExcepInfo info;
};

// Late binding in two steps: the name is turned into a DISPID, then invoked. If the look-up fails,
// nothing is invoked and hr carries its code, which is how a call to "Nothing" ends in
// kDISP_E_UNKNOWNNAME with an untouched result.
Call callByName(Dispatch& object, const char16_t* name, WORD flags, std::vector<Variant> args) {
  DISPID id = 0;
  const char16_t* names[] = {name};
  Call call{object.getIdsOfNames(kIID_NULL, names, 1, kLOCALE_USER_DEFAULT, &id), {}, {}};
  if (failed(call.hr)) return call;
  // Automation expects the arguments last to first: ("ab", "c", 2) is passed as 2, "c", "ab". The
  // vector has to stay alive until invoke returns, because params only points into it.
  std::vector<Variant> reversed(args.rbegin(), args.rend());
  DispParams params;
  params.rgvarg = reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  DISPID put = kDISPID_PROPERTYPUT;
  // A property put must label the new value with the named argument DISPID_PROPERTYPUT. Only a
  // pointer is stored, so put is declared outside this block to outlive it until the call.
  if (flags == kDISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  call.hr = object.invoke(id, kIID_NULL, kLOCALE_USER_DEFAULT, flags, &params, &call.result,
                          &call.info, nullptr);
  return call;
}

// Returns null for anything but S_OK. adopt takes over the reference that queryInterface has
// already added, so the pointer releases it exactly once. The cast from void* is unchecked: T has
// to be the interface that iid names.
template <typename T>
ComPtr<T> query(Unknown& object, const IID& iid) {
  void* out = nullptr;
  if (object.queryInterface(iid, &out) != kS_OK) return nullptr;
  return ComPtr<T>::adopt(static_cast<T*>(out));
}

class ActivationTest : public qz::testing::SandboxTest {
 protected:
  // Runs after the test body, so the ComPtr locals there have already released their objects and
  // the server modules can be unloaded. The unloading has to come before the base class takes the
  // sandbox down.
  void TearDown() override {
    // Servers loaded from this sandbox's copy go with it.
    freeUnusedLibraries();
    SandboxTest::TearDown();
  }

  // Stages the package (which registers QzFixtureCom.dll) and returns the installation folder.
  std::string stage() {
    std::string install = sandbox().stagePackage();
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(readClasses("QzFixture.Echo.1\\CLSID"), kEchoClsidText);
    return install;
  }
};

// ---- Class identifiers as text ---------------------------------------------------------------

TEST(GuidTextTest, RoundTripsAndRefusesEveryOtherForm) {
  // The first three fields print as whole numbers, the last eight bytes in order: 01 23 form the
  // fourth group "0123", and 45 to EF the fifth, "456789ABCDEF". Output is upper case, while
  // parsing accepts either case, even mixed as in the text below.
  const GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(guidText(g), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  auto back = parseGuid("{0123abcd-4567-89ef-0123-456789ABCDEF}");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(sameGuid(*back, g));
  EXPECT_EQ(guidText(kIID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(guidText(kIID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");

  // Each text breaks one rule: braces missing, unclosed or replaced by parentheses, text after the
  // end, a digit too few, a non-hex digit, a wrong separator, a blank in a digit's place.
  // "-01234-56789ABCDEF" keeps the total length and digit count right and only moves the hyphen,
  // so checking the length alone would not catch it.
  for (const char* bad : {"", "{}", "0123ABCD-4567-89EF-0123-456789ABCDEF",
                          "{0123ABCD-4567-89EF-0123-456789ABCDEF",
                          "{0123ABCD-4567-89EF-0123-456789ABCDEF}x",
                          "{0123ABCD-4567-89EF-0123-456789ABCDE}",
                          "{0123ABCD-4567-89EF-0123-456789ABCDEG}",
                          "{0123ABCD-4567-89EF+0123-456789ABCDEF}",
                          "{0123ABCD_4567-89EF-0123-456789ABCDEF}",
                          "{ 123ABCD-4567-89EF-0123-456789ABCDEF}",
                          "{0123ABCD-4567-89EF-01234-56789ABCDEF}",
                          "(0123ABCD-4567-89EF-0123-456789ABCDEF)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseGuid(bad).hr(), kCO_E_CLASSSTRING);
  }
}

// ---- Registration tables ---------------------------------------------------------------------

constexpr const char* kTestClsid = "{11111111-2222-3333-4444-555555555555}";
// The number is the value type, 1 for a string and 4 for a DWORD. The first flag marks a row that
// creates only its key, the second a key that unregistering deletes. Subkeys go with a marked
// parent, so CurVer and InprocServer32 need no mark; SOFTWARE\QzTest has none and must survive the
// removal of its Server subkey. The class identifier is written out because literals cannot be
// joined with the pointer kTestClsid; the two must stay equal.
constexpr RegistrationEntry kTestTable[] = {
    {RegRoot::ClassesRoot, "Qz.Test.2", "", "Test class", 1, false, true},
    {RegRoot::ClassesRoot, "Qz.Test.2\\CLSID", "", "{11111111-2222-3333-4444-555555555555}", 1,
     false, false},
    {RegRoot::ClassesRoot, "Qz.Test", "", "Test class", 1, false, true},
    {RegRoot::ClassesRoot, "Qz.Test\\CurVer", "", "Qz.Test.2", 1, false, false},
    {RegRoot::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}", "", "Test class", 1,
     false, true},
    {RegRoot::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}\\ProgID", "",
     "Qz.Test.2", 1, false, false},
    {RegRoot::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "",
     "%MODULE%", 1, false, false},
    {RegRoot::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}\\Implemented "
     "Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "", "", 1, true, false},
    {RegRoot::LocalMachine, "SOFTWARE\\QzTest\\Server", "Loaded", "7", 4, false, true},
    {RegRoot::LocalMachine, "SOFTWARE\\QzTest\\Server", "Command", "\"%MODULE%\" /run %MODULE%", 1,
     false, false},
    {RegRoot::LocalMachine, "SOFTWARE\\QzTest", "Shared", "kept", 1, false, false},
};
// Only text that replaces %MODULE%. The tests that use it write and look up registry entries and
// never load the module, so no such file has to exist.
constexpr const char* kTestModule = "C:\\Lib\\QzTest.dll";

using RegistrationTest = ActivationTest;

TEST_F(RegistrationTest, WritesTheTableWithTheModulePathAndRemovesOnlyMarkedKeys) {
  ASSERT_EQ(registerServer(kTestTable, kTestModule), kS_OK);
  const std::string clsidKey = std::string("CLSID\\") + kTestClsid;
  EXPECT_EQ(readClasses("Qz.Test.2"), "Test class");
  EXPECT_EQ(readClasses("Qz.Test\\CurVer"), "Qz.Test.2");
  EXPECT_EQ(readClasses(clsidKey + "\\InprocServer32"), kTestModule);
  // HKCR rows live in HKLM\SOFTWARE\Classes.
  auto direct = regReadString(kHkeyLocalMachine, "SOFTWARE\\Classes\\" + clsidKey + "\\ProgID", "");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, "Qz.Test.2");
  // A key-only row has a key and no value.
  const std::string category =
      clsidKey + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
  EXPECT_TRUE(classesKeyExists(category));
  // A missing key gives the same error as a missing value, so this line proves "no value" only
  // together with the check above that the key exists.
  EXPECT_EQ(regReadString(kHkeyClassesRoot, category, "").error(), QZ_ERROR_FILE_NOT_FOUND);
  // A DWORD row; %MODULE% wherever it stands in the data.
  auto loaded = regReadDword(kHkeyLocalMachine, "SOFTWARE\\QzTest\\Server", "Loaded");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, 7u);
  auto command = regReadString(kHkeyLocalMachine, "SOFTWARE\\QzTest\\Server", "Command");
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(*command, "\"C:\\Lib\\QzTest.dll\" /run C:\\Lib\\QzTest.dll");

  // Removal walks the same table. The marked rows name Qz.Test.2, Qz.Test, the class key and
  // SOFTWARE\QzTest\Server; the parents CLSID and SOFTWARE\QzTest are unmarked and stay with their
  // other content.
  ASSERT_EQ(unregisterServer(kTestTable, kTestModule), kS_OK);
  EXPECT_FALSE(classesKeyExists("Qz.Test.2"));
  EXPECT_FALSE(classesKeyExists("Qz.Test"));
  EXPECT_FALSE(classesKeyExists(clsidKey));
  EXPECT_TRUE(classesKeyExists("CLSID"));  // shared keys stay
  EXPECT_EQ(regReadDword(kHkeyLocalMachine, "SOFTWARE\\QzTest\\Server", "Loaded").error(),
            QZ_ERROR_FILE_NOT_FOUND);
  auto shared = regReadString(kHkeyLocalMachine, "SOFTWARE\\QzTest", "Shared");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, "kept");
  // Unregistering again skips the keys that are gone.
  EXPECT_EQ(unregisterServer(kTestTable, kTestModule), kS_OK);
}

TEST_F(RegistrationTest, StopsAtTheFirstRowItCannotWriteAndKeepsTheRowsBefore) {
  // "seven" is no number, so the second DWORD row fails. Nothing is rolled back: First stays at 1,
  // and Third is never reached although its own data is good.
  constexpr RegistrationEntry bad[] = {
      {RegRoot::CurrentUser, "Software\\QzTest", "First", "1", 4, false, true},
      {RegRoot::CurrentUser, "Software\\QzTest", "Second", "seven", 4, false, true},
      {RegRoot::CurrentUser, "Software\\QzTest", "Third", "3", 4, false, true},
  };
  EXPECT_EQ(registerServer(bad, kTestModule), kSELFREG_E_CLASS);
  EXPECT_EQ(regReadDword(kHkeyCurrentUser, "Software\\QzTest", "First").value_or(0), 1u);
  EXPECT_EQ(regReadDword(kHkeyCurrentUser, "Software\\QzTest", "Third").error(),
            QZ_ERROR_FILE_NOT_FOUND);
  // A row without a key path is refused too, with the same code as a row whose data does not fit
  // its type.
  constexpr RegistrationEntry emptyKey[] = {{RegRoot::ClassesRoot, "", "", "x", 1, false, false}};
  EXPECT_EQ(registerServer(emptyKey, kTestModule), kSELFREG_E_CLASS);
}

TEST_F(RegistrationTest, ProgIdsResolveThroughCurVerAndUnknownOnesAreClassStringErrors) {
  ASSERT_EQ(registerServer(kTestTable, kTestModule), kS_OK);
  const CLSID expected = *parseGuid(kTestClsid);
  // Qz.Test.2 has a CLSID subkey of its own. Qz.Test has only CurVer, so it takes one step to
  // Qz.Test.2 and reads the CLSID there. "qz.test" shows that case does not matter.
  for (const char* progId : {"Qz.Test.2", "Qz.Test", "qz.test"}) {
    SCOPED_TRACE(progId);
    auto clsid = clsidFromProgId(progId);
    ASSERT_TRUE(clsid.ok()) << std::hex << clsid.hr();
    EXPECT_TRUE(sameGuid(*clsid, expected));
  }
  // The reverse way reads the class key's ProgID subkey, so it gives the versioned name even for a
  // class that was looked up as Qz.Test.
  auto progId = progIdFromClsid(expected);
  ASSERT_TRUE(progId.ok());
  EXPECT_EQ(*progId, "Qz.Test.2");

  // After the registration above, "Qz.Test\CurVer" and "CLSID" are real keys. They must still be
  // refused, because neither leads to a class identifier.
  for (const char* bad : {"Qz.Missing", "", "Qz.Test\\CurVer", "CLSID"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(clsidFromProgId(bad).hr(), kCO_E_CLASSSTRING);
  }
  // CurVer is followed once only, and a CLSID text that does not parse is a class-string error.
  ASSERT_TRUE(regWriteString(kHkeyClassesRoot, "Qz.Chain\\CurVer", "", "Qz.Test").ok());
  // Qz.Chain leads to Qz.Test, which has no CLSID subkey, only another CurVer. Reaching Qz.Test.2
  // would take a second step, so the look-up fails here.
  EXPECT_EQ(clsidFromProgId("Qz.Chain").hr(), kCO_E_CLASSSTRING);
  ASSERT_TRUE(regWriteString(kHkeyClassesRoot, "Qz.Garbled\\CLSID", "", "{not a guid}").ok());
  EXPECT_EQ(clsidFromProgId("Qz.Garbled").hr(), kCO_E_CLASSSTRING);
  // A well-formed identifier without a class key is "not registered", unlike the class-string
  // errors above, which concern the text itself.
  EXPECT_EQ(progIdFromClsid(kIID_IDispatch).hr(), kREGDB_E_CLASSNOTREG);
}

// ---- Activation ------------------------------------------------------------------------------

TEST_F(ActivationTest, StagedFixtureIsCreatedByProgIdAndCalledLateBound) {
  stage();
  // The version-independent name, the versioned name and the class identifier itself must all lead
  // to an object with the same behaviour.
  for (const char* name : {"QzFixture.Echo", "QzFixture.Echo.1", kEchoClsidText}) {
    SCOPED_TRACE(name);
    auto object = createDispatch(name);
    ASSERT_TRUE(object.ok()) << std::hex << object.hr();
    Dispatch& echo = **object;

    // The lower-case name finds the same member as "Join" below. The third argument repeats the
    // joined text: "ab" + "c" twice gives "abcabc". The order of the parts would come out wrong if
    // callByName did not reverse the arguments.
    Call join = callByName(echo, u"join", kDISPATCH_METHOD,
                           {Variant::bstr(u"ab"), Variant::bstr(u"c"), Variant::i4(2)});
    ASSERT_EQ(join.hr, kS_OK);
    EXPECT_EQ(join.result.bstr(), u"abcabc");
    join = callByName(echo, u"Join", kDISPATCH_METHOD, {Variant::bstr(u"x"), Variant::i4(5)});
    ASSERT_EQ(join.hr, kS_OK);
    EXPECT_EQ(join.result.bstr(), u"x5");  // times defaults to 1; the number coerced to text

    // The text "2" is coerced to a number, so 40 + 2 gives 42, and the result is an integer, not
    // text.
    Call add = callByName(echo, u"Add", kDISPATCH_METHOD, {Variant::i4(40), Variant::bstr(u"2")});
    ASSERT_EQ(add.hr, kS_OK);
    EXPECT_EQ(add.result.type(), kVT_I4);
    EXPECT_EQ(add.result.i4(), 42);

    ASSERT_EQ(callByName(echo, u"Text", kDISPATCH_PROPERTYPUT, {Variant::bstr(u"hi")}).hr, kS_OK);
    EXPECT_EQ(callByName(echo, u"Text", kDISPATCH_PROPERTYGET, {}).result.bstr(), u"hi");

    Call fail = callByName(echo, u"Fail", kDISPATCH_METHOD, {});
    // A failure raised by the method comes in two layers: invoke returns the general exception
    // code, and the method's own code is found only in ExcepInfo.
    EXPECT_EQ(fail.hr, kDISP_E_EXCEPTION);
    EXPECT_EQ(fail.info.scode, kFixtureFailure);
    EXPECT_EQ(callByName(echo, u"Nothing", kDISPATCH_METHOD, {}).hr, kDISP_E_UNKNOWNNAME);
  }
}

TEST_F(ActivationTest, FailuresOnTheWayToTheObjectHaveTheirOwnCodes) {
  const std::string install = stage();
  struct Case {
    const char* what;
    const char* progId;
    std::string inprocServer;  // "" = no class key at all
    HRESULT expected;
  };
  // The cases go one step further each time: no class key, a class key naming a missing file, a
  // file that exists but is no module, and a module that loads but has no class-object export. The
  // first three differ from an unknown ProgID, since every progId here does get a CLSID subkey.
  const std::vector<Case> cases = {
      {"class not registered", "Qz.NoClass", "", kREGDB_E_CLASSNOTREG},
      {"module file missing", "Qz.NoFile", "C:\\Nowhere\\Missing.dll", kCO_E_DLLNOTFOUND},
      {"not a module", "Qz.NotModule", "C:\\Junk\\NotAModule.dll", kCO_E_DLLNOTFOUND},
      {"no DllGetClassObject", "Qz.NoExport", joinWindowsPath(install, "QzFixture.dll"),
       kCO_E_ERRORINDLL},
  };
  const std::string junk = sandbox().hostPath("C:\\Junk\\NotAModule.dll");
  fs::create_directories(fs::path(junk).parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything tries to load it.
  std::ofstream(junk) << "not a module\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last group needs twelve digits: eleven zeros and the counter. This holds for up to nine
    // cases; a two-digit counter would make the text unparsable and turn the expected codes into
    // class-string errors.
    const std::string clsid =
        "{AAAAAAAA-0000-0000-0000-00000000000" + std::to_string(++n) + "}";
    ASSERT_TRUE(regWriteString(kHkeyClassesRoot, std::string(c.progId) + "\\CLSID", "", clsid).ok());
    if (!c.inprocServer.empty()) {
      ASSERT_TRUE(regWriteString(kHkeyClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "",
                                 c.inprocServer)
                      .ok());
    }
    // The ProgID route and the direct CLSID route have to end in the same code, so the look-up by
    // name must not hide or replace an activation error.
    EXPECT_EQ(createDispatch(c.progId).hr(), c.expected);
    EXPECT_EQ(createInstance(*parseGuid(clsid)).hr(), c.expected);
  }
  // A registered server asked for a class it does not serve.
  ASSERT_TRUE(regWriteString(kHkeyClassesRoot, "CLSID\\{BBBBBBBB-0000-0000-0000-000000000001}\\InprocServer32",
                             "", joinWindowsPath(install, "QzFixtureCom.dll"))
                  .ok());
  EXPECT_EQ(createDispatch("{BBBBBBBB-0000-0000-0000-000000000001}").hr(),
            kCLASS_E_CLASSNOTAVAILABLE);
  // One digit short of the identifier above, so it fails as text before any class key is looked
  // up.
  EXPECT_EQ(createDispatch("{BBBBBBBB-0000-0000-0000-00000000001}").hr(), kCO_E_CLASSSTRING);
  EXPECT_EQ(createDispatch("Qz.Unknown").hr(), kCO_E_CLASSSTRING);
}

TEST_F(ActivationTest, ServerModulesUnloadOnlyOnceTheirObjectsAreReleased) {
  const std::string install = stage();
  const std::string module = joinWindowsPath(install, "QzFixtureCom.dll");
  auto object = createDispatch("QzFixture.Echo");
  ASSERT_TRUE(object.ok());
  auto second = createDispatch("QzFixture.Echo");  // same module, listed once
  ASSERT_TRUE(second.ok());
  // A tear-off is a separate interface object that holds a reference to its owner. It is taken
  // from the first object, so it keeps that object alive after the object's own pointer is reset.
  auto safety = query<ObjectSafety>(**object, kIID_IObjectSafety);
  ASSERT_TRUE(safety);
  object->reset();
  EXPECT_EQ(freeUnusedLibraries(), 0);  // the second object and the tear-off still count
  second->reset();
  EXPECT_EQ(freeUnusedLibraries(), 0);  // the tear-off holds its object
  safety.reset();
  // The last reference is gone, so the module is unloaded. The count is 1 although two objects
  // were created from it, and the next call finds nothing left to unload.
  EXPECT_EQ(freeUnusedLibraries(), 1);
  EXPECT_EQ(freeUnusedLibraries(), 0);
  EXPECT_FALSE(Module::findLoaded(module).ok()) << "the module is still mapped";
  // And it loads again on the next activation.
  auto again = createDispatch("QzFixture.Echo");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(callByName(**again, u"Add", kDISPATCH_METHOD, {Variant::i4(1), Variant::i4(2)}).result.i4(), 3);
}

// ---- Control plumbing ------------------------------------------------------------------------

class FakeSite : public host::Site {
 public:
  // The only member that answers with a value; the others report "not supported". "euc-kr" in the
  // object's Charset property therefore shows that the object asked this site.
  Result<std::string> documentCharset() override { return std::string("euc-kr"); }
  Result<host::Location> location() override { return Error{QZ_ERROR_NOT_SUPPORTED}; }
  Result<HWND> browserWindow() override { return Error{QZ_ERROR_NOT_SUPPORTED}; }
  Result<HWND> tabWindow() override { return Error{QZ_ERROR_NOT_SUPPORTED}; }
  Status navigate(std::string_view) override { return Error{QZ_ERROR_NOT_SUPPORTED}; }
  Status insertAdjacentHtml(std::string_view, std::string_view, std::string_view) override {
    return Error{QZ_ERROR_NOT_SUPPORTED};
  }
};

using ControlTest = ActivationTest;

TEST_F(ControlTest, TearOffsAnswerTheirInterfaceAndShareTheObjectsIdentity) {
  stage();
  auto object = createDispatch("QzFixture.Echo");
  ASSERT_TRUE(object.ok());
  // By COM's identity rule, asking any interface of an object for IUnknown yields the same
  // pointer. This one is the reference for the comparisons below.
  auto identity = query<Unknown>(**object, kIID_IUnknown);
  ASSERT_TRUE(identity);

  // Object safety: 3 supported and enabled; enabling more fails.
  auto safety = query<ObjectSafety>(**object, kIID_IObjectSafety);
  ASSERT_TRUE(safety);
  DWORD supported = 0, enabled = 0;
  ASSERT_EQ(safety->getInterfaceSafetyOptions(kIID_IDispatch, &supported, &enabled), kS_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 3u);
  EXPECT_EQ(safety->setInterfaceSafetyOptions(kIID_IDispatch, 3, 3), kS_OK);
  // Option bit 4 lies outside the supported mask 3, so asking for it fails. The call before asks
  // for exactly the supported bits and succeeds.
  EXPECT_EQ(safety->setInterfaceSafetyOptions(kIID_IDispatch, 4, 4), kE_FAIL);
  EXPECT_EQ(safety->getInterfaceSafetyOptions(kIID_IDispatch, nullptr, &enabled), kE_POINTER);

  // Every tear-off: its own IID on itself, IUnknown is the object's, the rest through the object.
  for (const IID* iid : {&kIID_IObjectSafety, &kIID_IPersistPropertyBag, &kIID_IOleObject}) {
    auto tear = query<Unknown>(**object, *iid);
    ASSERT_TRUE(tear);
    EXPECT_NE(tear.get(), identity.get());
    EXPECT_EQ(query<Unknown>(*tear, kIID_IUnknown).get(), identity.get());
    EXPECT_EQ(query<Unknown>(*tear, *iid).get() != nullptr, true);
    auto dispatch = query<Dispatch>(*tear, kIID_IDispatch);
    EXPECT_EQ(static_cast<Unknown*>(dispatch.get()), identity.get());
    // Starts as a non-null value, so the null check below proves that the failed query cleared the
    // pointer and did not just leave it alone.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(tear->queryInterface(kIID_IClassFactory, &none), kE_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }
  // The object can load from a property bag but is not one itself, so this query has to come back
  // empty.
  EXPECT_EQ(query<Unknown>(**object, kIID_IPropertyBag).get(), nullptr);

  // The member table through its query.
  const DispatchTable* table = memberTableOf(**object);
  ASSERT_NE(table, nullptr);
  const Member* join = table->findByName(u"Join");
  ASSERT_NE(join, nullptr);
  ASSERT_EQ(join->params.size(), 3u);
  // The third parameter of Join is the repeat count. Its optional mark is what lets the activation
  // test call Join with two arguments.
  EXPECT_TRUE(join->params[2].optional);
  EXPECT_FALSE(join->params[0].optional);

  // The client site, through IOleObject.
  auto ole = query<OleObject>(**object, kIID_IOleObject);
  ASSERT_TRUE(ole);
  // The state before any site is set: HasSite is false and Charset is empty rather than an error.
  // Setting a null site at the end has to bring HasSite back to false.
  EXPECT_EQ(callByName(**object, u"HasSite", kDISPATCH_PROPERTYGET, {}).result.boolValue(),
            kVARIANT_FALSE);
  EXPECT_EQ(callByName(**object, u"Charset", kDISPATCH_PROPERTYGET, {}).result.bstr(), u"");
  auto site = std::make_shared<FakeSite>();
  ASSERT_EQ(ole->setClientSite(site), kS_OK);
  EXPECT_EQ(ole->clientSite(), site);
  EXPECT_EQ(callByName(**object, u"HasSite", kDISPATCH_PROPERTYGET, {}).result.boolValue(),
            kVARIANT_TRUE);
  EXPECT_EQ(callByName(**object, u"Charset", kDISPATCH_PROPERTYGET, {}).result.bstr(), u"euc-kr");
  ASSERT_EQ(ole->setClientSite(nullptr), kS_OK);
  EXPECT_EQ(callByName(**object, u"HasSite", kDISPATCH_PROPERTYGET, {}).result.boolValue(),
            kVARIANT_FALSE);
}

TEST_F(ControlTest, PropertyBagLoadAppliesKnownParametersAndSkipsMissingOrUnfitOnes) {
  stage();
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, std::u16string>> params;
    std::u16string text;
    int32_t count;
  };
  // Values in the bag are text, so COUNT has to be converted: "12" becomes 12, while "many" cannot
  // be converted and leaves the count at 0. A missing or unfit parameter does not make load fail,
  // and TEXT is still applied.
  const std::vector<Case> cases = {
      {"both", {{u"TEXT", u"hello"}, {u"COUNT", u"12"}}, u"hello", 12},
      {"names without case", {{u"text", u"a"}, {u"Count", u"-3"}}, u"a", -3},
      {"text only", {{u"TEXT", u"only"}}, u"only", 0},
      {"count not a number", {{u"TEXT", u"t"}, {u"COUNT", u"many"}}, u"t", 0},
      {"unknown names", {{u"OTHER", u"x"}}, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that a text or count loaded by one case cannot pass for the
    // default in the next.
    auto object = createDispatch("QzFixture.Echo");
    ASSERT_TRUE(object.ok());
    auto persist = query<PersistPropertyBag>(**object, kIID_IPersistPropertyBag);
    ASSERT_TRUE(persist);
    ComPtr<MemoryPropertyBag> bag = makeObject<MemoryPropertyBag>();
    for (const auto& [name, value] : c.params) ASSERT_EQ(bag->set(name, value), kS_OK);
    ASSERT_EQ(persist->initNew(), kS_OK);
    ASSERT_EQ(persist->load(*bag), kS_OK);
    EXPECT_EQ(callByName(**object, u"Text", kDISPATCH_PROPERTYGET, {}).result.bstr(), c.text);
    EXPECT_EQ(callByName(**object, u"Count", kDISPATCH_PROPERTYGET, {}).result.i4(), c.count);
  }
}

TEST(MemoryPropertyBagTest, ReadsByNameWithCoercionAndKeepsItsLimits) {
  ComPtr<MemoryPropertyBag> bag = makeObject<MemoryPropertyBag>();
  ASSERT_EQ(bag->set(u"Size", u"10"), kS_OK);
  // The names match without regard to case, so the bag still has one entry. The loop further down
  // relies on that count.
  ASSERT_EQ(bag->set(u"SIZE", u"20"), kS_OK);  // replaces
  Variant asText;
  ASSERT_EQ(bag->read(u"size", asText), kS_OK);
  EXPECT_EQ(asText.bstr(), u"20");
  // The type already in the variant selects the conversion: an empty one receives the stored text
  // "20", one holding an integer receives the number 20.
  Variant asNumber = Variant::i4(0);
  ASSERT_EQ(bag->read(u"size", asNumber), kS_OK);
  EXPECT_EQ(asNumber.type(), kVT_I4);
  EXPECT_EQ(asNumber.i4(), 20);
  Variant missing;
  EXPECT_EQ(bag->read(u"none", missing), kE_INVALIDARG);
  EXPECT_EQ(query<PropertyBag>(*bag, kIID_IPropertyBag).get(), bag.get());

  EXPECT_EQ(bag->set(u"", u"x"), kE_INVALIDARG);
  EXPECT_EQ(bag->set(std::u16string(kMaxPropertyBagNameLength + 1, u'n'), u"x"), kE_INVALIDARG);
  // Starts at 1 because "Size" already takes one place, so the bag is exactly full afterwards. The
  // names differ only in their second character, from U+0101 upwards, and must stay distinct under
  // the case-insensitive match, or entries would be replaced and the limit not reached.
  for (std::size_t i = 1; i < kMaxPropertyBagEntries; ++i)
    ASSERT_EQ(bag->set(u"p" + std::u16string(1, static_cast<char16_t>(0x100 + i)), u"v"), kS_OK);
  EXPECT_EQ(bag->set(u"one more", u"v"), kE_OUTOFMEMORY);
  EXPECT_EQ(bag->set(u"size", u"30"), kS_OK);  // replacing still works when full
}

// ---- qz_regsvr -------------------------------------------------------------------------------

class RegsvrTest : public qz::testing::ProcessSandboxTest {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs the tool to its end and collects both streams. Each run gets its own output name from the
  // counter, so a test can start the tool several times without mixing the outputs.
  Run regsvr(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qz::testing::buildDir() + "/bin/qz_regsvr"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string name = "regsvr" + std::to_string(++runs_);
    const pid_t pid = sandbox().spawn(argv, {false, name});
    auto ended = sandbox().waitFor(pid, kToolWait);
    // A run that timed out or did not exit by itself gets -1, which matches none of the exit codes
    // the tests expect.
    if (!ended || !ended->exited) return {-1, "", "did not end"};
    return {ended->code, sandbox().output(name), sandbox().output(name, true)};
  }

 private:
  int runs_ = 0;
};

TEST_F(RegsvrTest, RegistersAndUnregistersAModuleByEitherPathForm) {
  const std::string windowsPath = "C:\\Servers\\QzFixtureCom.dll";
  const std::string host = sandbox().hostPath(windowsPath);
  fs::create_directories(fs::path(host).parent_path());
  // The module goes into a folder of its own, apart from any staged package, so the entries
  // checked below can only come from the tool's own run.
  fs::copy_file(qz::testing::packageDir() + "/QzFixtureCom.dll", host);

  Run reg = regsvr({windowsPath});
  ASSERT_EQ(reg.code, 0) << reg.err;
  EXPECT_NE(reg.out.find("DllRegisterServer"), std::string::npos);
  EXPECT_EQ(std::count(reg.out.begin(), reg.out.end(), '\n'), 1);
  EXPECT_EQ(readClasses("QzFixture.Echo.1\\CLSID"), kEchoClsidText);
  EXPECT_EQ(readClasses("QzFixture.Echo\\CurVer"), "QzFixture.Echo.1");
  // The Windows form of the path is what must be stored, since activation reads InprocServer32 to
  // find the module.
  EXPECT_EQ(readClasses(std::string("CLSID\\") + kEchoClsidText + "\\InprocServer32"), windowsPath);
  EXPECT_EQ(readClasses(std::string("CLSID\\") + kEchoClsidText + "\\InprocServer32",
                        "ThreadingModel"),
            "Apartment");

  // Registered by its Windows path, removed by its host path: both must name the same module. /u
  // unregisters and /s silences the success message.
  Run unreg = regsvr({"/u", "/s", host});
  ASSERT_EQ(unreg.code, 0) << unreg.err;
  EXPECT_EQ(unreg.out, "");  // /s: nothing on success
  EXPECT_FALSE(classesKeyExists("QzFixture.Echo.1"));
  EXPECT_FALSE(classesKeyExists("QzFixture.Echo"));
  EXPECT_FALSE(classesKeyExists(std::string("CLSID\\") + kEchoClsidText));
}

TEST_F(RegsvrTest, FailuresHaveTheirExitCodes) {
  const std::string install = sandbox().stagePackage();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  // Code 2 is for a wrong command line, 3 for a module that cannot be loaded or lacks the
  // registration export. Code 1, below, is for a registration function that ran and failed.
  const std::vector<Case> cases = {
      {"no module", {}, 2},
      {"unknown option", {"/x", "C:\\a.dll"}, 2},
      {"two modules", {"C:\\a.dll", "C:\\b.dll"}, 2},
      {"missing file", {"/s", "C:\\Nowhere\\Missing.dll"}, 3},
      {"no registration export", {"/s", joinWindowsPath(install, "QzFixture.dll")}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run r = regsvr(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Errors are written even with /s, which suppresses only the success message.
    EXPECT_FALSE(r.err.empty());
  }
  // A registry that cannot be written: the HRESULT in hex.
  auto hive = regHiveHostPath(RegHive::LocalMachine);
  ASSERT_TRUE(hive.ok());
  // Must come after staging, which itself registers the fixture server and needs a working
  // registry. Truncating replaces the whole hive with text that is not one.
  std::ofstream(*hive, std::ios::trunc) << "not a hive\n";
  Run broken = regsvr({"/s", joinWindowsPath(install, "QzFixtureCom.dll")});
  EXPECT_EQ(broken.code, 1);
  // 0x80040201 is SELFREG_E_CLASS, the same code registerServer returns for a row it cannot write,
  // so the module's own HRESULT reaches the user.
  EXPECT_NE(broken.err.find("0x80040201"), std::string::npos) << broken.err;
}

}  // namespace
