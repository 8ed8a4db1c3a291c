// The script object FileAccess called through IDispatch in this process, in a sandbox with its
// own network namespace (no session manager runs; its program is not installed): the interface
// table, the common skeleton of every kind of member, the thin forms, the errors and their texts,
// the Language property and the configured language, the ActiveX interfaces of the control, the
// start-up log of the module and its objects, and the registration of the staged module.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qz/common/install_paths.h"
#include "qz/filectl/config.h"
#include "qz/filectl/file_access.h"
#include "qz/filectl/file_access_control.h"
#include "qz/filectl/log.h"
#include "qz/filectl/module.h"
#include "qz/filectl/text.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qz/plat/process.h"
#include "qz/plat/registry.h"
#include "qz/testing/sandbox.h"
#include "script_caller.h"
#include "test_support.h"
#include "qzv/language.h"

namespace qz::filectl {
namespace {

using namespace test_support;

using com::Variant;

// Returns the language library's text for the id in whatever language is selected at the moment of
// the call, so an expected text must be fetched before the language changes again. The load result
// is ignored; the zeroed buffer stays a terminated string even if nothing is written to it.
std::u16string catalogueText(int id) {
  char buffer[kErrMsgSize] = {};
  (void)VRQZ_LoadString(0, nullptr, id, 0, buffer, sizeof buffer);
  return fromAnsi(buffer);
}

Variant text(std::u16string_view t) { return Variant::bstr(t); }
// An integer literal picks this overload: text(512) is a string of 512 letters, while text(u"512")
// would be three characters. The length cases below are built this way.
Variant text(std::size_t n, char16_t c = u'a') { return Variant::bstr(std::u16string(n, c)); }
Variant num(int v) { return Variant::i4(v); }
Variant null() { return Variant::null(); }

// What one call left behind: the HRESULT and result of the call itself, and the error pair read
// from the object straight afterwards. hr starts as a failure, so an outcome that was never filled
// in cannot pass for a success.
struct Outcome {
  HRESULT hr = com::kE_FAIL;
  Variant result;
  int code = 0;
  std::u16string message;
};

// Fixture that plays the host of the module: it attaches the module inside a fresh sandbox, calls
// the object by member name through caller_, and detaches at the end. Tests that build their own
// control with makeObject use only the sandbox and the attached module.
class FileAccessTest : public qz::testing::ProcessSandboxTest {
 protected:
  // The sandbox has to be up before moduleAttach, because attaching already writes "Control
  // Attach" to the start-up log, and that line must land in the sandbox.
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    sandbox().setEnv("QZ_TIME_SCALE", "0.01");
    moduleAttach();
  }
  // Undoes the set-up in reverse: the object goes first, while the module is still attached, and
  // the sandbox goes last. The destructor and the detach both write log lines, so they still need
  // the sandbox.
  void TearDown() override {
    caller_.reset();
    moduleDetach();
    ProcessSandboxTest::TearDown();
  }

  com::Dispatch& object() { return caller_.control(); }
  com::DISPID idOf(const std::string& name) { return caller_.idOf(name); }
  Variant read(const std::string& name) { return caller_.get(name); }

  // Arguments in declaration order.
  Outcome invoke(const std::string& name, WORD flags, std::vector<Variant> args) {
    Outcome o;
    o.hr = caller_.invoke(name, flags, std::move(args), &o.result);
    // The error pair is read only after the call, and through the same object. These reads leave
    // the pair as it is, so the code and the message belong to the member just invoked and not to
    // an earlier one.
    o.code = read("LastErrCode").i4();
    o.message = std::u16string(read("LastErrMsg").bstr().view());
    return o;
  }
  // Invokes by method call. That includes put_SecOption, which despite its name is called here as
  // a method; real property writes go through put().
  Outcome call(const std::string& name, std::vector<Variant> args) {
    return invoke(name, com::kDISPATCH_METHOD, std::move(args));
  }
  // The single value is passed as a property write. The Outcome then carries the error pair of the
  // write, which is how the tests see a refused value.
  Outcome put(const std::string& name, Variant value) {
    return invoke(name, com::kDISPATCH_PROPERTYPUT, {std::move(value)});
  }

  // Gives an empty string when the Windows path has no host path, so a test that compares log
  // lines then fails on the missing messages.
  std::string startInfoLog() {
    auto host = plat::toHostPath(common::perUserFolder() + "log\\StartInfo.log");
    return host ? readHostFile(*host) : std::string();
  }

  void writeConfig(const std::string& content) { writeWindowsFile(controlConfigPath(), content); }

  test_support::ScriptCaller caller_;
};

// Upload and download argument lists (declaration order). The server path holds a relative form,
// so a call that passes the skeleton ends at the transfer's first own check (-3017) without
// looking for a session.
constexpr int kPassed = kErrRelativePath;
constexpr int kPassedMessage = 20118;  // the text of -3017
// The default path contains "/./", which is the relative form that stops the transfer. A case that
// passes its own path replaces that, so it has to fail in the skeleton itself, as the one with
// 1025 characters does.
std::vector<Variant> upload(Variant xaddr, Variant path = text(u"/a/./upload")) {
  return {xaddr, path, text(u""), text(u"www.example.com"), num(443), text(u"a.txt"), text(u"")};
}
// Has the same seven positions as upload(), so the same fault can be put into both lists and the
// two members' answers compared.
std::vector<Variant> download(Variant xaddr, Variant path = text(u"/a/./download")) {
  return {xaddr, path, text(u""), text(u"www.example.com"), num(443), text(u"f=1"), text(u"")};
}
// Only the first and third arguments vary; the other seven are null or 0. A signing case that gets
// through the checks therefore also shows that those seven may be absent.
std::vector<Variant> sign(Variant xaddr, Variant inPath) {
  return {xaddr, null(), inPath, null(), num(0), null(), null(), num(0), null()};
}

// Compares two descriptions of one interface: the member rows that drive the skeleton and the
// dispatch table that scripts are served from. A row added, renumbered or renamed on one side only
// fails here, as does a different number of arguments.
TEST_F(FileAccessTest, EveryMemberOfTheInterfaceIsInTheDispatchTableByNameAndId) {
  const com::DispatchTable* table = com::memberTableOf(object());
  ASSERT_NE(table, nullptr);
  std::size_t methods = 0, gets = 0, puts = 0;
  // The lookup needs the kind besides the id, because a read/write property has one row for
  // reading and another for writing.
  for (const MemberSpec& m : fileAccessMembers()) {
    SCOPED_TRACE(std::string(m.name));
    const com::Member* member = table->find(m.id, m.kind);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->name, m.name);
    EXPECT_EQ(member->params.size(), m.args.size());
    EXPECT_EQ(idOf(std::string(m.name)), m.id);
    methods += m.kind == com::MemberKind::Method;
    gets += m.kind == com::MemberKind::PropertyGet;
    puts += m.kind == com::MemberKind::PropertyPut;
  }
  // 33 methods; LastErrCode, LastErrMsg and six read/write properties.
  EXPECT_EQ(methods, 33u);
  EXPECT_EQ(gets, 8u);
  EXPECT_EQ(puts, 6u);
  // The loop above compares only how many parameters there are. These checks pin two details for
  // one member: its last parameter may be left out, and the fifth, where callers pass the port, is
  // a 32-bit integer.
  const com::Member* download2 = table->find(kIdFileDownload2, com::MemberKind::Method);
  ASSERT_NE(download2, nullptr);
  EXPECT_TRUE(download2->params.back().optional);
  EXPECT_EQ(download2->params[4].type, com::kVT_I4);
}

// Runs faulty and borderline argument lists through the members and identifies the check that
// stopped each one by its code. A list that clears the skeleton shows up as kPassed for a transfer
// and as kErrUnknown for the other members.
TEST_F(FileAccessTest, TheSkeletonChecksPresenceAndLengthsInTheMembersOrder) {
  struct Case {
    const char* what;
    std::string member;
    std::vector<Variant> args;
    int code;
    int messageId;  // 0: the result of a member whose work comes later (-160)
  };
  // To find the order of two checks, a case breaks both at once. With a null xaddr and a path of
  // 1025 characters, FileUpload answers "missing" and FileDownload answers "too long", so each has
  // looked at a different fault first. Reordering the checks of either member changes its code.
  const Case cases[] = {
      {"xaddr of 512 passes", "FileUpload", upload(text(512)), kPassed, kPassedMessage},
      {"xaddr of 513 is too long", "FileUpload", upload(text(513)), kErrInputBigParam, 20030},
      {"a null xaddr is missing", "FileUpload", upload(null()), kErrInputNull, 20029},
      {"a null BSTR is missing", "FileUpload", upload(Variant::bstr(com::Bstr())), kErrInputNull,
       20029},
      {"an empty variant is missing", "FileUpload", upload(Variant()), kErrInputNull, 20029},
      {"an empty xaddr is present", "FileUpload", upload(text(u"")), kPassed, kPassedMessage},
      {"a number is a text", "FileUpload", upload(num(7)), kPassed, kPassedMessage},
      {"upload: presence before length", "FileUpload", upload(null(), text(1025)),
       kErrInputNull, 20029},
      {"download: length before presence", "FileDownload", download(null(), text(1025)),
       kErrInputBigParam, 20030},
      {"download: then presence", "FileDownload", download(null()), kErrInputNull, 20029},
      {"download of 512 passes", "FileDownloadEx",
       {text(512), text(u"/./d"), null(), text(u"h"), num(80), text(u"b"), text(1023), null(),
        null()},
       kPassed, kPassedMessage},
      // 1024 characters pass the length check but not the 1024-byte field with its zero.
      {"download folder of 1024: beyond its field", "FileDownloadEx",
       {text(u"x"), text(u"/d"), null(), text(u"h"), num(80), text(u"b"), text(1024), null(),
        null()},
       kErrInputBigParam, 20030},
      {"download folder of 1025", "MultiFileDownload",
       {text(u"x"), text(u"/d"), null(), text(u"h"), num(80), text(u"b"), text(1025), null()},
       kErrInputBigParam, 20030},
      {"signing: an empty in_path is missing", "FileSign", sign(text(u"gw"), text(u"")),
       kErrInputNull, 20029},
      {"signing: in_path of 1025", "FileSign", sign(text(u"gw"), text(1025)), kErrInputBigParam,
       20030},
      {"multi signing: in_path of 1025 passes", "MultiFileSign", sign(text(u"gw"), text(1025)),
       kErrUnknown, kMsgUnknown},
      {"put_SecOption: 512 is not below 512", "put_SecOption", {text(512)}, kErrInputBigParam,
       20030},
      {"put_SecOption: 511 passes", "put_SecOption", {text(511)}, kErrUnknown, kMsgUnknown},
      {"archive: an empty source list is missing", "FileZip", {text(u"x"), text(u""), num(0)},
       kErrInputNull, 20029},
      {"ValidateWB: both lists absent", "ValidateWB", {null(), null()}, kErrInputNull, 20029},
      {"ValidateWB: one list given", "ValidateWB", {text(u""), null()}, kErrUnknown, kMsgUnknown},
      {"a member without arguments", "GetFileSignTime", {}, kErrUnknown, kMsgUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = call(c.member, c.args);
    // A refused argument is no COM failure: the call returns S_OK and the reason is found only in
    // LastErrCode and LastErrMsg. A script would otherwise get an exception instead of a code.
    ASSERT_EQ(o.hr, com::kS_OK);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, catalogueText(c.messageId));
    if (c.member.starts_with("put_")) {
      EXPECT_TRUE(o.result.isEmpty());  // no result
    } else {
      // The result is an empty BSTR even when the member was refused, so a page that uses it as a
      // string gets one in either case.
      ASSERT_EQ(o.result.type(), com::kVT_BSTR);
      EXPECT_EQ(o.result.bstr().view(), u"");
    }
  }
}

// Checks that the shorter members run the checks of the longer ones behind them, and that the type
// of the result stays fixed although the calls here end with an error code.
TEST_F(FileAccessTest, ThinFormsReachTheirFullFormAndResultsHaveTheirTypes) {
  struct Case {
    const char* member;
    std::vector<Variant> args;
    com::VARTYPE resultType;
    int code = kErrUnknown;  // members whose work comes later report -160
  };
  const Case cases[] = {
      {"FileSelect", {}, com::kVT_BSTR},
      {"FileSelect2", {null()}, com::kVT_BSTR},
      {"FileDownload2", {text(u"x"), text(u"/./d"), null(), text(u"h"), num(80), text(u"b"),
                         null(), null()}, com::kVT_BSTR, kPassed},
      {"FileVerify", {text(u"x"), null(), text(u"in"), num(0x800), num(0), null(), null(), num(0),
                      null()}, com::kVT_BSTR},
      {"FileDeEnvelop", {null(), null(), text(u"in"), num(0), null(), num(3)}, com::kVT_BSTR},
      {"FileZip", {text(u"x"), text(u"a|b"), num(0)}, com::kVT_BSTR},
      {"FileSignWithVID", sign(text(u"gw"), text(u"in")), com::kVT_BSTR},
      {"FileUploadEx", [] {
         // This member takes the upload list plus one trailing number. The lambda is called on the
         // spot, because a braced list cannot extend the vector that upload() returns.
         auto a = upload(text(u"x"));
         a.push_back(num(0));
         return a;
       }(), com::kVT_BSTR, kPassed},
      {"FileClear", {text(u"x"), num(0)}, com::kVT_I4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Outcome o = call(c.member, c.args);
    ASSERT_EQ(o.hr, com::kS_OK);
    EXPECT_EQ(o.code, c.code);
    // The type is compared even though the call reported an error: FileClear gives an integer and
    // the other members of this table a BSTR.
    EXPECT_EQ(o.result.type(), c.resultType);
  }
  // A thin form's arguments reach the full form's checks.
  EXPECT_EQ(call("FileVerify", {text(u"x"), null(), text(1025), num(0), num(0), null(), null(),
                                num(0), null()})
                .code,
            kErrInputBigParam);
  // The runtime refuses a required argument that is left out, before the control sees it.
  EXPECT_EQ(call("GetFileInfo", {Variant::missing(), num(0)}).hr, com::kDISP_E_PARAMNOTOPTIONAL);
}

TEST_F(FileAccessTest, ReadingTheErrorKeepsItAndTheNextCallClearsIt) {
  Outcome o = call("FileUpload", upload(text(513)));
  EXPECT_EQ(o.code, kErrInputBigParam);
  EXPECT_EQ(read("LastErrCode").i4(), kErrInputBigParam);  // reading is no member call
  EXPECT_EQ(put("LimitPinNum", num(0)).code, kErrInputBigParam);
  EXPECT_EQ(put("LimitPinNum", num(5)).code, kErrUnknown);
  // The code was kErrUnknown just before this write, so the 0 can only come from the write itself
  // clearing the old error. The empty message on the next line shows that the text is cleared
  // along with the code.
  EXPECT_EQ(put("Language", text(u"english")).code, 0);
  EXPECT_EQ(read("LastErrMsg").bstr().view(), u"");
}

TEST_F(FileAccessTest, LanguageIsStoredInUpperCaseAndSelectsTheLanguageOfTheTexts) {
  // The system language is set to 1041, which no listed name maps to. A result of 1041 therefore
  // means the fallback was taken, and 1042 or 1033 that the name was recognised.
  sandbox().setEnv("QZ_LANGID", "1041");
  struct Case {
    std::u16string written;
    std::u16string stored;
    int language;
  };
  const Case cases[] = {
      {u"korean", u"KOREAN", 1042},
      {u"English", u"ENGLISH", 1033},
      {u"french", u"FRENCH", 1041},  // the system's default language
      {u"", u"", 1041},
  };
  for (const Case& c : cases) {
    // Narrowing character by character is enough for the trace because the stored names are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.stored.begin(), c.stored.end()));
    EXPECT_EQ(put("Language", text(c.written)).code, 0);
    EXPECT_EQ(read("Language").bstr().view(), c.stored);
    EXPECT_EQ(VRQZ_GetLanguage(), c.language);
  }
  // Texts follow the language; a text that is too long changes nothing.
  put("Language", text(u"korean"));
  // One character above the limit. The refused text must leave both the stored name and the active
  // language alone, which is why the message comes back in Korean. The 512 characters written at
  // the end are accepted, so the limit itself is included.
  Outcome o = put("Language", text(513));
  EXPECT_EQ(o.code, kErrInputBigParam);
  EXPECT_EQ(o.message, u"입력값이 허용된 길이보다 깁니다.");
  EXPECT_EQ(read("Language").bstr().view(), u"KOREAN");
  EXPECT_EQ(put("Language", text(512)).code, 0);
}

TEST_F(FileAccessTest, ANewControlTakesItsLanguageFromTheConfigurationFile) {
  sandbox().setEnv("QZ_LANGID", "1041");
  struct Case {
    std::optional<std::string> file;
    int language;
  };
  // The case without a file comes last and deletes what the earlier cases wrote. Its 1041 is the
  // system language set above, not a value from the file.
  const Case cases[] = {{"Lang 1\n", 1042}, {"Lang 2\n", 1033}, {std::nullopt, 1041}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    if (c.file) {
      writeConfig(*c.file);
    } else {
      (void)plat::deleteFile(controlConfigPath());
    }
    (void)VRQZ_SetLanguage(0);
    // Creating the object is what selects the language: 0 was passed to VRQZ_SetLanguage just
    // before, and no member is called before the comparison. A language left over from the
    // previous case would hide a constructor that does not read the file.
    auto control = com::makeObject<FileAccess>();
    EXPECT_EQ(VRQZ_GetLanguage(), c.language);
    EXPECT_EQ(control->state().limitPinNum, 3);
    EXPECT_EQ(control->state().passwordTryLimit, 3);
    // The configured language decides which texts are used but does not fill the Language
    // property, which stays empty until a page writes it.
    EXPECT_EQ(control->state().language, "");
  }
}

TEST_F(FileAccessTest, DescriptionsFollowThePageCharsetThroughTheControlsSite) {
  // Stands in for the browser's side of the control. Only the character set gets an answer; the
  // other requests fail, so the result cannot depend on them.
  class Site : public plat::host::Site {
   public:
    plat::Result<std::string> documentCharset() override { return std::string("utf-8"); }
    plat::Result<plat::host::Location> location() override { return plat::Error{50}; }
    plat::Result<HWND> browserWindow() override { return plat::Error{50}; }
    plat::Result<HWND> tabWindow() override { return plat::Error{50}; }
    plat::Status navigate(std::string_view) override { return plat::Error{50}; }
    plat::Status insertAdjacentHtml(std::string_view, std::string_view,
                                    std::string_view) override {
      return plat::Error{50};
    }
  };
  // The charset rows have a minimum browser version, and a missing version counts as 0. Without
  // this value the charset would match no row and the code page would be 0 instead of 65001.
  ASSERT_TRUE(plat::regWriteString(plat::kHkeyLocalMachine, kVersionVectorKey, "IE", "8.0000"));
  com::ServerModule server;
  auto control = com::makeObject<FileAccessControl>(server);
  EXPECT_EQ(control->pageCodePage(), -1);  // no site yet
  void* out = nullptr;
  ASSERT_EQ(control->queryInterface(com::kIID_IOleObject, &out), com::kS_OK);
  // queryInterface hands over a reference through the void pointer, and adopt takes it without
  // adding one. Wrapping it in a way that adds a reference would leave the control alive after the
  // test.
  auto ole = com::ComPtr<com::OleObject>::adopt(static_cast<com::OleObject*>(out));
  ASSERT_EQ(ole->setClientSite(std::make_shared<Site>()), com::kS_OK);
  EXPECT_EQ(control->pageCodePage(), 65001);
  EXPECT_NE(ole->clientSite(), nullptr);
}

TEST_F(FileAccessTest, TheControlIsSafeForScriptingAndTakesItsObjectTagParameters) {
  // The server is declared outside the inner block so that it outlives the control and the
  // interface pointers, and can still be asked for its count once they are gone.
  com::ServerModule server;
  {
    auto control = com::makeObject<FileAccessControl>(server);
    EXPECT_EQ(server.objects(), 1);
    void* out = nullptr;
    ASSERT_EQ(control->queryInterface(com::kIID_IObjectSafety, &out), com::kS_OK);
    auto safety = com::ComPtr<com::ObjectSafety>::adopt(static_cast<com::ObjectSafety*>(out));
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->getInterfaceSafetyOptions(com::kIID_IDispatch, &supported, &enabled),
              com::kS_OK);
    // Both masks are read before anything has set options, so the equal values mean that what the
    // control supports is already enabled when it is created.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);

    out = nullptr;
    ASSERT_EQ(control->queryInterface(com::kIID_IPersistPropertyBag, &out), com::kS_OK);
    auto persist =
        com::ComPtr<com::PersistPropertyBag>::adopt(static_cast<com::PersistPropertyBag*>(out));
    com::MemoryPropertyBag bag;
    // The object tag's parameter is called LANG, not Language, yet it has the same effect as the
    // property: the value is stored in upper case and the language of the texts changes.
    ASSERT_EQ(bag.set(u"LANG", u"korean"), com::kS_OK);
    EXPECT_EQ(persist->load(bag), com::kS_OK);
    EXPECT_EQ(control->state().language, "KOREAN");
    EXPECT_EQ(VRQZ_GetLanguage(), 1042);
  }
  // Leaving the block has released the control and both interface pointers. One reference too many
  // would keep the count at 1, and the module would never report that it can be unloaded.
  EXPECT_EQ(server.objects(), 0);
  EXPECT_EQ(server.canUnloadNow(), com::kS_OK);
}

TEST_F(FileAccessTest, TheStartUpLogHoldsTheModuleAndObjectMessagesInTheSystemsFormat) {
  // Asking for the object is enough to have it created, and the reset after it destroys it; those
  // two steps give the "Constructor" and "Destructor" lines.
  object();
  caller_.reset();
  moduleDetach();
  moduleAttach();  // TearDown detaches again
  std::vector<std::string> messages;
  for (const auto& line : startInfoLines(startInfoLog())) {
    EXPECT_EQ(line.pid, plat::currentProcessId());
    messages.push_back(line.message);
  }
  // The first "Control Attach" comes from SetUp and the last from the attach above. The whole list
  // is compared, so an additional, missing or reordered message fails the test.
  EXPECT_EQ(messages, (std::vector<std::string>{"Control Attach", "Constructor", "Destructor",
                                                 "Control Detach", "Control Attach"}));
}

TEST_F(FileAccessTest, BeforeNt6TheLogGoesToTheSuitesFolder) {
  sandbox().setEnv("QZ_WINVER", "5.1");
  const std::string folder = common::installPath(common::ProgramFilesRule::Shell, "log");
  EXPECT_EQ(startInfoLogPath(), folder + "\\StartInfo.log");
  // Nothing is created there: without the folder the log is skipped.
  EXPECT_EQ(writeStartInfo("Constructor"), -1);
  // Creates the parents one level at a time: for C:\A\log the loop makes C: and then C:\A, and the
  // call after it makes the full path. Results are ignored because some levels, such as the drive,
  // may exist already.
  for (std::size_t pos = folder.find('\\'); pos != std::string::npos;
       pos = folder.find('\\', pos + 1))
    (void)plat::createDirectory(folder.substr(0, pos));
  (void)plat::createDirectory(folder);
  EXPECT_EQ(writeStartInfo("Constructor"), 0);
}

TEST_F(FileAccessTest, TheStagedModuleRegistersTheControlsClassAndKeys) {
  sandbox().stagePackage();  // registers every self-registering module
  const HKEY root = plat::kHkeyClassesRoot;
  // An absent value reads as "<missing>", so a failed comparison shows that the key is not there
  // instead of showing an empty string.
  auto value = [&](const std::string& key, const std::string& name = "") {
    return plat::regReadString(root, key, name).value_or("<missing>");
  };
  const std::string clsid = value("FileUpload.FileAccess.1\\CLSID");
  // A class id in text form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. The test
  // stops here if that fails, since the keys below are built from this id.
  ASSERT_EQ(clsid.size(), 38u) << clsid;
  EXPECT_EQ(value("FileUpload.FileAccess\\CurVer"), "FileUpload.FileAccess.1");
  const std::string key = "CLSID\\" + clsid;
  const std::string module = value(key + "\\InprocServer32");
  // Only the end of the path is compared, because the folder in front depends on where the package
  // was staged. The full value is used again for the toolbox bitmap row.
  EXPECT_TRUE(module.ends_with("\\QzvFileCLT.dll")) << module;
  struct Row {
    std::string key, name, data;
  };
  // An empty name selects the key's default value. The type library row first reads the library's
  // id from the class key and then follows it, so it also proves that the two registrations agree.
  const Row rows[] = {
      {key, "", "FileAccess Class"},
      {key + "\\ProgID", "", "FileUpload.FileAccess.1"},
      {key + "\\VersionIndependentProgID", "", "FileUpload.FileAccess"},
      {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {key + "\\ToolboxBitmap32", "", module + ", 101"},
      {key + "\\MiscStatus", "", "0"},
      {key + "\\MiscStatus\\1", "", "132497"},
      {key + "\\Version", "", "1.0"},
      {"TypeLib\\" + value(key + "\\TypeLib") + "\\1.0", "", "FileUpload 1.0 Type Library"},
  };
  for (const Row& r : rows) EXPECT_EQ(value(r.key, r.name), r.data) << r.key << " " << r.name;
  // These keys are markers, so only their existence is checked. The handle stays null when opening
  // fails, which keeps the close from running on it.
  for (const char* sub : {"\\Programmable", "\\Control", "\\Insertable"}) {
    HKEY k = nullptr;
    EXPECT_EQ(plat::regOpenKey(root, (key + sub).c_str(), plat::kKeyRead, &k), 0) << sub;
    if (k) (void)plat::regCloseKey(k);
  }
  // Created by its ProgID, as a page does.
  auto created = com::createDispatch("FileUpload.FileAccess");
  ASSERT_TRUE(created.ok()) << std::hex << created.hr();
  created.value().reset();
}

}  // namespace
}  // namespace qz::filectl
