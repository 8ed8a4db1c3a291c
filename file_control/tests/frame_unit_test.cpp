// The file control's frame in pieces, each in its own sandbox: SetErrorCode and the catalogue,
// the page code page and the conversions of the skeleton, the configuration file, the start-up
// log line, and the one-transfer-at-a-time state.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qz/filectl/config.h"
#include "qz/filectl/control_state.h"
#include "qz/filectl/errors.h"
#include "qz/filectl/log.h"
#include "qz/filectl/members.h"
#include "qz/filectl/skeleton.h"
#include "qz/filectl/text.h"
#include "qz/plat/codepage.h"
#include "qz/plat/fs.h"
#include "qz/plat/registry.h"
#include "qz/testing/sandbox.h"
#include "test_support.h"
#include "qzv/language.h"

namespace qz::filectl {
namespace {

using namespace test_support;

namespace host = plat::host;

// Returns the text as the library's own bytes, without widening it, because ErrorState keeps its
// message in that form.
std::string catalogueText(int id) {
  char buffer[kErrMsgSize] = {};
  (void)VRQZ_LoadString(0, nullptr, id, 0, buffer, sizeof buffer);
  return buffer;
}

// A host site that answers only the character set.
class CharsetSite : public host::Site {
 public:
  // Without a charset the site reports an error, as for a document that cannot name one. That is a
  // different case from having no site at all, and the tests cover both.
  explicit CharsetSite(std::optional<std::string> charset) : charset_(std::move(charset)) {}
  plat::Result<std::string> documentCharset() override {
    if (!charset_) return plat::Error{50};
    return *charset_;
  }
  plat::Result<host::Location> location() override { return plat::Error{50}; }
  plat::Result<HWND> browserWindow() override { return plat::Error{50}; }
  plat::Result<HWND> tabWindow() override { return plat::Error{50}; }
  plat::Status navigate(std::string_view) override { return plat::Error{50}; }
  plat::Status insertAdjacentHtml(std::string_view, std::string_view, std::string_view) override {
    return plat::Error{50};
  }

 private:
  std::optional<std::string> charset_;
};

// Fixture for the parts below the control: it attaches no module and creates no object, so each
// test calls the functions directly on state it owns.
class FrameUnitTest : public qz::testing::SandboxTest {
 protected:
  // English is selected after the sandbox is up, so the message texts do not depend on the system
  // language or on an earlier test. One test compares an English sentence literally.
  void SetUp() override {
    SandboxTest::SetUp();
    (void)VRQZ_SetLanguage(QZV_LANG_ENGLISH);
  }
  void setBrowserVersion(const std::string& value) {
    // A failed assertion in a helper returns only from the helper; the calling test is marked as
    // failed but runs on.
    ASSERT_TRUE(plat::regWriteString(plat::kHkeyLocalMachine, kVersionVectorKey,
                                     kVersionVectorValue, value));
  }
  void writeConfig(const std::string& content) { writeWindowsFile(controlConfigPath(), content); }
};

// ---- SetErrorCode -------------------------------------------------------------------------------

TEST_F(FrameUnitTest, SetErrorCodeMapsCodesToTheirCatalogueTextAndNamesTheHostWhereItShould) {
  struct Case {
    const char* what;
    int code;
    std::string host;
    int expectedCode;
    int messageId;
    std::string suffix;
  };
  // A host is added only for certain codes: -102 with a host gets the suffix, while -110 and
  // unknown codes ignore it. Codes outside the catalogue, such as 99, are replaced by kErrUnknown,
  // so the caller's number is lost. Two codes may share a text, as -201 and -202 do.
  const Case cases[] = {
      {"unknown code", 99, "", kErrUnknown, kMsgUnknown, ""},
      {"unknown code with a host", 99, "gw.example.com", kErrUnknown, kMsgUnknown, ""},
      {"control's own code outside the catalogue", kErrNoVid, "", kErrUnknown, kMsgUnknown, ""},
      {"-102 with its host", -102, "gw.example.com", -102, 20094,
       "\n\n[hostname] : gw.example.com"},
      {"-102 without a host", -102, "", -102, 20094, ""},
      {"-201 with its host", -201, "h", -201, 20090, "\n\n[hostname] : h"},
      {"-202 with its host", -202, "h", -202, 20090, "\n\n[hostname] : h"},
      {"-109 with its host", -109, "h", -109, 20097, "\n\n[hostname] : h"},
      {"-110 never names the host", -110, "gw.example.com", -110, 20071, ""},
      {"too long", kErrInputBigParam, "", kErrInputBigParam, 20030, ""},
      {"missing", kErrInputNull, "", kErrInputNull, 20029, ""},
      {"positive code of the manager", 122, "", 122, 20016, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorState state;
    // An old text is put in first, so the comparison also shows that the message is replaced and
    // not appended to.
    state.lastErrMsg = "old";
    SetErrorCode(state, c.code, c.host);
    EXPECT_EQ(state.lastErrCode, c.expectedCode);
    const std::string text = catalogueText(c.messageId);
    // Without this check a missing text would compare as empty against empty, and the case would
    // pass without proving anything.
    ASSERT_FALSE(text.empty()) << "the language library has a text for " << c.messageId;
    EXPECT_EQ(state.lastErrMsg, text + c.suffix);
  }
  // One text spelled out, so the catalogue ids are not only compared with themselves.
  ErrorState state;
  SetErrorCode(state, kErrInputBigParam);
  EXPECT_EQ(state.lastErrMsg, "An argument is longer than allowed.");
}

TEST_F(FrameUnitTest, TheCatalogueHasEveryCodeOnceAndTheMessageStaysWithinItsField) {
  std::vector<int> codes;
  for (const ErrorCatalogueRow& row : errorCatalogue()) {
    // The code is counted before it is added, so any earlier occurrence is a duplicate. With two
    // rows for one code, the text would depend on which row is found first.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), row.code), 0) << row.code;
    codes.push_back(row.code);
    EXPECT_GE(row.messageId, 20016);
    EXPECT_LE(row.messageId, 20122);
  }
  EXPECT_EQ(codes.size(), 96u);
  ErrorState state;
  // The host alone is twice the size of the message field, so the text must overflow. It is cut to
  // exactly kErrMsgMax, and the call is not refused.
  SetErrorCode(state, -102, std::string(2 * kErrMsgSize, 'h'));
  EXPECT_EQ(state.lastErrMsg.size(), kErrMsgMax);
}

// ---- Page code page and conversions ----------------------------------------------------------------

TEST_F(FrameUnitTest, ThePageCodePageComesFromTheDocumentCharsetTheBrowserAndTheSystem) {
  struct Case {
    const char* what;
    std::optional<std::string> browser;  // "IE" of the Version Vector; nothing: missing
    std::shared_ptr<host::Site> site;
    // The two negative outcomes differ: -1 means no charset could be obtained, from a missing site
    // or a failing document, and 0 means there was one but no row applies to it or to the
    // browser's version.
    int expected;
  };
  auto site = [](std::optional<std::string> cs) { return std::make_shared<CharsetSite>(cs); };
  const Case cases[] = {
      {"a row name followed by a year", "8.0000", site("ks_c_5601-1987"), 949},
      {"case does not matter", "8.0000", site("KS_C_5601-1987"), 949},
      {"utf-8", "8.0000", site("utf-8"), 65001},
      {"the first of two rows of one name", "8.0000", site("iso-2022-jp"), 50220},
      {"a browser below the row's minimum", "4.0000", site("ks_c_5601-1987"), 0},
      {"no browser version reads 0: no row", std::nullopt, site("ks_c_5601-1987"), 0},
      {"an unknown charset", "8.0000", site("x-unknown"), 0},
      {"a document without a charset", "8.0000", site(std::nullopt), -1},
      {"no site", "8.0000", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.browser) {
      setBrowserVersion(*c.browser);
    } else {
      (void)plat::regDeleteTree(plat::kHkeyLocalMachine, std::string(kVersionVectorKey).c_str());
    }
    // For the "no site" case this passes a null pointer, which GetCurCodePage has to accept.
    EXPECT_EQ(GetCurCodePage(c.site.get()), c.expected);
  }
  // A version without a dot is read as well; the cases above used only the form "8.0000".
  setBrowserVersion("8");
  EXPECT_EQ(browserMajorVersion(), 8);
}

TEST_F(FrameUnitTest, WithoutAPageCodePageTextsGoTo949Else932ElseTheAnsiPage) {
  struct Case {
    const char* installed;  // QZ_CODEPAGES
    UINT expected;
  };
  // Each case removes the page preferred before it: with everything installed 949 is taken, with
  // 932 and 1252 it is 932, and with 1252 alone the result is the system's ANSI page set above.
  const Case cases[] = {{nullptr, 949}, {"932,1252", 932}, {"1252", 1252}};
  sandbox().setEnv("QZ_ACP", "1252");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed ? c.installed : "all");
    sandbox().setEnv("QZ_CODEPAGES", c.installed ? std::optional<std::string>(c.installed)
                                                  : std::nullopt);
    // GetCurCodePage reports two kinds of failure, 0 and -1, and the conversion treats them alike.
    // A page that was found, such as 65001, is returned unchanged.
    for (int page : {0, -1}) EXPECT_EQ(pageConversionCodePage(page), c.expected);
    EXPECT_EQ(pageConversionCodePage(65001), 65001u);
  }
  // "한" is 0xC7 0xD1 in 949 and 0xED 0x95 0x9C in UTF-8.
  sandbox().setEnv("QZ_CODEPAGES", std::nullopt);
  CharsetSite utf8("utf-8");
  setBrowserVersion("8");
  // A null site gives no page code page, so the fallback 949 applies; with the UTF-8 site the same
  // character takes three bytes instead of two.
  EXPECT_EQ(qz_VR_ToMultiChar(nullptr, u"한").bytes, "\xC7\xD1");
  EXPECT_EQ(qz_VR_ToMultiChar(&utf8, u"한").bytes, "\xED\x95\x9C");
  // Page 1252 has no Korean letters, so the character is replaced by a question mark. An unknown
  // page is different: it sets an error, as the next line shows.
  EXPECT_EQ(qz_VR_ToMultiCharWithCP(1252, u"한").bytes, "?");
  EXPECT_EQ(qz_VR_ToMultiCharWithCP(12345, u"a").error, kErrMalloc);
}

// The skeleton's conversion kinds and its byte limits, on the members' own rows.
TEST_F(FrameUnitTest, TheSkeletonConvertsEachTextWithItsCodePageAndRefusesBytesBeyondTheField) {
  using com::Variant;
  // The rows are the ones the real members use, so a change to a member's conversion kinds or
  // limits shows up here and not only in the control's own tests.
  const MemberSpec* withCp = findMemberSpec(kIdFileUploadExWithCP, com::MemberKind::Method);
  const MemberSpec* verify = findMemberSpec(kIdFileVerifyEx, com::MemberKind::Method);
  ASSERT_TRUE(withCp && verify);
  // The positions matter because the results are read by index: 3 is the host name, 5 the file
  // name, 6 the Korean description and 8 the caller's code page, where 0 leaves the choice to the
  // page.
  auto upload = [](std::u16string hostName, std::u16string fileName, int uacp) {
    return std::vector<Variant>{Variant::bstr(u"gw"),       Variant::bstr(u"/up"),
                                Variant::bstr(u""),         Variant::bstr(hostName),
                                Variant::i4(80),            Variant::bstr(fileName),
                                Variant::bstr(u"설명"),     Variant::i4(0),
                                Variant::i4(uacp)};
  };
  CharsetSite utf8("utf-8");
  setBrowserVersion("8");
  // The skeleton receives a function and not a number, so the page is looked up through the site
  // when a conversion asks for it. The lambda refers to the local site, which must outlive the
  // calls.
  const PageCodePage utf8Page = [&] { return GetCurCodePage(&utf8); };
  {
    auto args = upload(u"host", u"한", 0);
    CallArgs out;
    ASSERT_EQ(runSkeleton(*withCp, args, utf8Page, out), 0);
    EXPECT_EQ(out[5].bytes, "\xED\x95\x9C");  // the page's UTF-8
    EXPECT_EQ(out[6].bytes, "\xEC\x84\xA4\xEB\xAA\x85");
    EXPECT_EQ(out[3].bytes, "host");
  }
  {
    auto args = upload(u"host", u"한", 949);  // uACP wins over the page
    CallArgs out;
    ASSERT_EQ(runSkeleton(*withCp, args, utf8Page, out), 0);
    EXPECT_EQ(out[5].bytes, "\xC7\xD1");
  }
  {
    // 600 Korean characters pass no length limit but take 1200 bytes of a 1024-byte field.
    auto args = upload(std::u16string(600, u'한'), u"a", 0);
    CallArgs out;
    EXPECT_EQ(runSkeleton(*withCp, args, utf8Page, out), kErrInputBigParam);
  }
  {
    // The signing paths: a UTF-8 page converts them with 949.
    std::vector<Variant> args{Variant::bstr(u"gw"), Variant::null(), Variant::bstr(u"한"),
                              Variant::null(),       Variant::i4(0),  Variant::null(),
                              Variant::null(),       Variant::i4(0),  Variant::null(),
                              Variant::null(),       Variant::null()};
    CallArgs out;
    ASSERT_EQ(runSkeleton(*verify, args, utf8Page, out), 0);
    EXPECT_EQ(out[2].bytes, "\xC7\xD1");
    // A null argument the member may do without is no error, but it stays marked as absent, so the
    // member can tell it from an empty text.
    EXPECT_FALSE(out[3].present);
  }
}

// ---- Configuration ---------------------------------------------------------------------------------

TEST_F(FrameUnitTest, LangAndLogLevelAreReadFromTheSuitesConfigurationFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    int language;
    int logLevel;
  };
  // A file without a LogLevel line gives level 0, which is kept apart from having no file. In the
  // last case the 600 letters stand in front of "Lang 1" even after the line is split, so the key
  // does not begin a piece and is not recognised.
  const Case cases[] = {
      {"no file", std::nullopt, 1041, kLogLevelWithoutFile},
      {"Korean", "CSMPort   3303\nLang 1\r\nLogLevel 2\n", 1042, 2},
      {"English after a tab", "Lang\t2\n", 1033, 0},
      {"the later line wins", "Lang 1\nLang 2\nLogLevel 1\nLogLevel 3\n", 1033, 3},
      {"another value", "Lang 3\n", 1041, 0},
      {"a key needs its blank", "Lang1\nLangX 1\n", 1041, 0},
      {"blanks before the number", "Lang    1   \n", 1042, 0},
      {"a line longer than a read is read as two", std::string(600, 'x') + "Lang 1\n", 1041, 0},
  };
  sandbox().setEnv("QZ_LANGID", "1041");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file) {
      writeConfig(*c.file);
    } else {
      (void)plat::deleteFile(controlConfigPath());
    }
    // The file changes from case to case without any reload call, so both functions must read it
    // afresh; a cached value would fail the next case.
    EXPECT_EQ(configuredLanguage(), c.language);
    EXPECT_EQ(configuredLogLevel(), c.logLevel);
  }
}

// ---- Log line and transfer state -------------------------------------------------------------------

TEST_F(FrameUnitTest, AStartInfoLineHasTheSystemsFormatAndStaysOneLine) {
  // std::tm counts years from 1900 and months from 0, so year 126 and month 0 have to come out as
  // 2026/01, with the one-digit fields padded to two.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(formatStartInfoLine(t, 4242, "Constructor"),
            "2026/01/02 03:04:05 PID (4242) (QzvFileCLT) Constructor\n");
  // Carriage return and line feed each turn into one blank, hence the two blanks between a and b.
  // A message can therefore not start a second line in the log, which is read line by line.
  EXPECT_EQ(formatStartInfoLine(t, 1, "a\r\nb"), "2026/01/02 03:04:05 PID (1) (QzvFileCLT) a  b\n");
  const std::string long_ = formatStartInfoLine(t, 1, std::string(20000, 'm'));
  // Counting the letter works because the fixed part of the line has no lower-case m. The cut
  // applies to the message alone, so the closing line feed survives it.
  EXPECT_EQ(std::count(long_.begin(), long_.end(), 'm'), static_cast<long>(kLogMessageMax));
  EXPECT_EQ(long_.back(), '\n');
}

TEST_F(FrameUnitTest, ASecondTransferIsRefusedWhileOneRuns) {
  TransferState transfer;
  // Only the addresses of these two variables matter: they stand for two controls, and the state
  // compares them to tell who owns the transfer.
  int a = 0, b = 0;
  EXPECT_EQ(transfer.tryBegin(&a, kTransferUpload, 0x10), 0);
  EXPECT_TRUE(transfer.shouldContinue());
  transfer.withDisplay([](TransferState::Display& d) { d.description = "first"; });
  EXPECT_EQ(transfer.tryBegin(&b, 1), kErrThreadStart);
  // The running transfer keeps its owner, mode, option and texts.
  EXPECT_EQ(transfer.owner(), &a);
  EXPECT_EQ(transfer.mode(), kTransferUpload);
  EXPECT_EQ(transfer.option(), 0x10u);
  transfer.withDisplay([](TransferState::Display& d) { EXPECT_EQ(d.description, "first"); });
  transfer.end(&b);  // not the owner: nothing happens
  EXPECT_TRUE(transfer.active());
  // Cancelling only asks the transfer to stop, which its loop sees through shouldContinue. The
  // owner still has to call end before another transfer can begin.
  transfer.cancel();
  EXPECT_FALSE(transfer.shouldContinue());
  transfer.end(&a);
  EXPECT_FALSE(transfer.active());
  EXPECT_EQ(transfer.tryBegin(&b, 2), 0);
  EXPECT_EQ(transfer.mode(), 2);
  // The description set by the first transfer is gone, so a new one does not start out showing the
  // texts of the one before.
  transfer.withDisplay([](TransferState::Display& d) { EXPECT_EQ(d.description, ""); });
  transfer.end(&b);
}

}  // namespace
}  // namespace qz::filectl
