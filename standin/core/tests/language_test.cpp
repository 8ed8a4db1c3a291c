// Language texts: the catalogues hold every number the system shows, VRQZ_LoadString converts,
// truncates and falls back as its contract says, and OlvanePKIX_v4.dll serves it by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "language/catalogue_data.h"
#include "qz/plat/dialog.h"
#include "qz/plat/module.h"
#include "qz/plat/window.h"
#include "qz/testing/sandbox.h"
#include "qzv/language.h"

// The core's entry points, which the module's exports jump to.
extern "C" {
// Taking the types with decltype from the public header keeps these declarations equal to the
// exported signatures without an edit here.
decltype(VRQZ_GetLanguage) qzv_VRQZ_GetLanguage;
decltype(VRQZ_SetLanguage) qzv_VRQZ_SetLanguage;
decltype(VRQZ_LoadString) qzv_VRQZ_LoadString;
decltype(FreeQzvLangLibrary) qzv_FreeQzvLangLibrary;
}

namespace {

using qzv::core::language::CatalogueEntry;
using qzv::core::language::kEnglishCatalogue;
using qzv::core::language::kKoreanCatalogue;

// Every number the system's windows, menus, dialogs and messages show (ranges, both ends shown).
struct Shown {
  int first;
  int last;
  const char* what;
};
// A number outside these ranges is not checked for a text, so a newly shown one has to be added
// here. The outer ends 1101 and 20122 also fix the neighbours 1100 and 20123, which
// UnknownNumberGivesAnEmptyTextAndMinusOne expects to be unknown.
constexpr Shown kShownNumbers[] = {
    {1101, 1108, "certificate manager buttons, OK and Cancel"},
    {1114, 1115, "server certificate error dialog buttons"},
    {1120, 1122, "personal page texts"},
    {1126, 1126, "phone location"},
    {1132, 1141, "settings confirmation, page titles, list columns, hard disk"},
    {1155, 1163, "locations, manager caption, session list"},
    {1168, 1168, "export or import dialog"},
    {1174, 1183, "settings, server error, session list and detail texts"},
    {1187, 1197, "tray menu, token kinds and phone services"},
    {1210, 1210, "session detail caption"},
    {1327, 1327, "open-or-save label"},
    {1355, 1356, "file dialog filter"},
    {1362, 1362, "file dialog filter"},
    {1396, 1396, "personal page text"},
    {1398, 1398, "start-up message caption"},
    {1404, 1404, "file dialog filter"},
    {1409, 1422, "file dialog titles, transfer and open-or-save windows"},
    {10008, 10009, "certificate search status"},
    {10016, 10016, "delete question"},
    {10018, 10018, "delete status"},
    {10039, 10039, "root installation status"},
    {10044, 10044, "personal page status"},
    {10050, 10050, "settings question"},
    {10158, 10158, "view status"},
    {10233, 10242, "transfer status, prompts"},
    {20003, 20007, "session manager messages"},
    {20011, 20011, "delete done"},
    {20014, 20014, "empty removable disk"},
    {20016, 20122, "certificate manager messages and the file control's error catalogue"},
};

// Texts that callers format, with the conversions each must carry in every language.
struct Format {
  int id;
  // A literal percent sign counts too: "%d%%" gives "d%", the d of the number and the second
  // character of the escaped sign.
  std::string_view conversions;  // the character after each '%', in order
};
constexpr Format kFormats[] = {{10236, "d%"}, {10239, "d%"}, {20005, "ss"}};

// Texts quoted by the system's own dialog templates, Korean as written there.
struct Quoted {
  int id;
  std::string_view korean;
};
constexpr Quoted kQuoted[] = {
    {1107, "확인"}, {1108, "취소"}, {1327, "열기 :"}, {1421, "열기"}, {1422, "디스크에 저장"},
    {10242, "원하는 파일 작업을 선택하십시오."},
};

// Linear search giving the first entry with the number, or null if none has it. Callers assert on
// null before they build a string_view, which must not be built from a null pointer.
const char* find(std::span<const CatalogueEntry> table, int id) {
  for (const CatalogueEntry& e : table) {
    if (e.id == id) return e.text;
  }
  return nullptr;
}

// Reads "%d%%" as follows: the sign at 0 adds d and skips it, the sign at 2 adds % and skips it,
// giving "d%". A width or flag would be recorded in place of the conversion letter, so "%5d" gives
// "5".
std::string conversionsOf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A sign at the very end has no character after it and is recorded as '!', which no entry of
    // kFormats contains, so the comparison fails.
    out += i + 1 < text.size() ? text[i + 1] : '!';
    // Without this step the second sign of "%%" would be taken for the start of another
    // conversion.
    ++i;
  }
  return out;
}

struct Loaded {
  int rc;
  std::string text;
};

// Fills the buffer with 'x' first, so an empty result proves that the call wrote a terminator. The
// text is read up to that terminator, so size must be at least 1 and the call must terminate
// within it.
Loaded load(int language, int id, int size = 512) {
  std::vector<char> buffer(static_cast<std::size_t>(size), 'x');
  int rc = qzv_VRQZ_LoadString(language, nullptr, id, 0, buffer.data(), size);
  return {rc, std::string(buffer.data())};
}

class LanguageTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox().setEnv("QZ_ACP", "949");
    sandbox().setEnv("QZ_LANGID", std::nullopt);
  }
  void TearDown() override {
    // The language number belongs to the process and not to the sandbox, so it would carry over to
    // the next test, and LanguageNumberStartsAtZeroAndKeepsWhatIsSet expects to find 0.
    qzv_VRQZ_SetLanguage(0);
    qzv_FreeQzvLangLibrary();
    SandboxTest::TearDown();
  }
};

// --- The catalogues -----------------------------------------------------------------------------

TEST(LanguageCatalogue, EveryShownNumberHasAKoreanAndAnEnglishText) {
  for (const Shown& range : kShownNumbers) {
    for (int id = range.first; id <= range.last; ++id) {
      SCOPED_TRACE(std::to_string(id) + " (" + range.what + ")");
      const char* korean = find(kKoreanCatalogue, id);
      const char* english = find(kEnglishCatalogue, id);
      ASSERT_NE(korean, nullptr);
      ASSERT_NE(english, nullptr);
      EXPECT_NE(std::string_view(korean), "");
      EXPECT_NE(std::string_view(english), "");
    }
  }
}

TEST(LanguageCatalogue, BothLanguagesHoldTheSameNumbersInOrder) {
  std::vector<int> korean, english;
  for (const CatalogueEntry& e : kKoreanCatalogue) korean.push_back(e.id);
  for (const CatalogueEntry& e : kEnglishCatalogue) english.push_back(e.id);
  EXPECT_EQ(korean, english);
  EXPECT_TRUE(std::is_sorted(korean.begin(), korean.end()));
  // is_sorted lets equal neighbours pass; a repeated number shows here instead, since the set
  // would hold fewer members than the list.
  EXPECT_EQ(std::set<int>(korean.begin(), korean.end()).size(), korean.size());
}

TEST(LanguageCatalogue, FormatTextsCarryTheirConversionsAndNoOtherTextHasAny) {
  for (auto table : {kKoreanCatalogue, kEnglishCatalogue}) {
    for (const CatalogueEntry& e : table) {
      SCOPED_TRACE(e.id);
      // Stays empty for a number that is not in kFormats, so such a text must have no percent sign
      // at all, not even an escaped one.
      std::string_view expected;
      for (const Format& f : kFormats) {
        if (f.id == e.id) expected = f.conversions;
      }
      EXPECT_EQ(conversionsOf(e.text), expected);
    }
  }
}

TEST(LanguageCatalogue, QuotedKoreanTextsAreKeptAsWritten) {
  for (const Quoted& q : kQuoted) {
    SCOPED_TRACE(q.id);
    const char* korean = find(kKoreanCatalogue, q.id);
    ASSERT_NE(korean, nullptr);
    EXPECT_EQ(std::string_view(korean), q.korean);
  }
}

// --- VRQZ_LoadString ----------------------------------------------------------------------------

TEST_F(LanguageTest, KoreanTextsAreHandedOutInCodePage949) {
  // Known answers: the EUC-KR / code page 949 bytes of the texts.
  EXPECT_EQ(load(1042, 1107).text, "\xC8\xAE\xC0\xCE");  // 확인
  EXPECT_EQ(load(1042, 1108).text, "\xC3\xEB\xBC\xD2");  // 취소
  EXPECT_EQ(load(1042, 1327).text, "\xBF\xAD\xB1\xE2 :");  // 열기 :
  EXPECT_EQ(load(1042, 1107).rc, 0);
  EXPECT_EQ(load(1033, 1108).text, "Cancel");
}

TEST_F(LanguageTest, LineBreakEscapesBecomeLineBreaks) {
  std::string text = load(1033, 20005).text;
  EXPECT_EQ(text.find('\\'), std::string::npos);
  // The last pair of breaks starts two characters before the end, so the text must close with an
  // empty line. For 50 characters that position is 48.
  EXPECT_EQ(text.rfind("\n\n"), text.size() - 2);
}

TEST_F(LanguageTest, CopiesAtMostSizeMinusOneBytesAndNeverHalfACharacter) {
  struct Case {
    int language, id, size;
    std::string_view expected;
  };
  // Size counts the terminator: 4 leaves three bytes and cuts "Cancel" to "Can", 7 is exactly
  // enough for its six letters, and 1 has room for the terminator alone.
  const Case cases[] = {
      {1033, 1108, 4, "Can"},
      {1033, 1108, 7, "Cancel"},
      {1033, 1108, 1, ""},
      {1042, 1107, 5, "\xC8\xAE\xC0\xCE"},  // both characters fit
      {1042, 1107, 4, "\xC8\xAE"},          // three bytes: the second character is left out
      {1042, 1107, 3, "\xC8\xAE"},
      {1042, 1107, 2, ""},                  // one byte cannot hold a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " size " + std::to_string(c.size));
    Loaded got = load(c.language, c.id, c.size);
    // A cut text still counts as success; the return code does not tell the caller that something
    // was left out.
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, c.expected);
  }
}

TEST_F(LanguageTest, UnknownNumberGivesAnEmptyTextAndMinusOne) {
  for (int id : {0, -1, 1100, 20123, 65536}) {
    SCOPED_TRACE(id);
    Loaded got = load(1042, id);
    EXPECT_EQ(got.rc, QZV_LANG_ERR_UNKNOWN_STRING);
    EXPECT_EQ(got.text, "");
  }
}

TEST_F(LanguageTest, RefusesAMissingBufferOrSize) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(qzv_VRQZ_LoadString(1033, nullptr, 1108, 0, nullptr, 8), QZV_LANG_ERR_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_LoadString(1033, nullptr, 1108, 0, buffer, 0), QZV_LANG_ERR_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_LoadString(1033, nullptr, 1108, 0, buffer, -5), QZV_LANG_ERR_ARGUMENT);
  // Unlike an unknown number, a refused argument leaves the buffer untouched: not even a
  // terminator is written.
  EXPECT_EQ(std::string(buffer), "xxxxxxx");
}

TEST_F(LanguageTest, LanguagesFallBackToEnglishAndZeroMeansTheCurrentOrSystemLanguage) {
  const std::string korean = "\xC1\xBE\xB7\xE1";  // 종료 (1191) in 949
  const std::string english = "Exit";
  struct Case {
    int argument;
    int current;              // VRQZ_SetLanguage before the call
    const char* systemLangId;  // QZ_LANGID, or none
    const std::string& expected;
  };
  // The choice runs from the argument to the number set by VRQZ_SetLanguage, then to QZ_LANGID,
  // then to English. An explicit argument does not move on to the current language: 2052 with 1042
  // set gives English. The low ten bits of a language id name the language without its region, and
  // both 0x0412 (1042) and 0x0012 have 0x12 there, hence Korean for both.
  const Case cases[] = {
      {1042, 0, nullptr, korean},   {1033, 0, nullptr, english},
      {1041, 0, nullptr, english},  // Japanese: no catalogue
      {2052, 1042, nullptr, english},
      {0x0012, 0, nullptr, korean},  // Korean of no particular region
      {70000, 0, nullptr, english},  // not a language id
      {0, 0, nullptr, english},      // nothing set, no system language: English
      {0, 0, "1042", korean},        // nothing set: the system's default language
      {0, 0, "0x0412", korean},
      {0, 0, "garbage", english},
      {0, 1042, "1033", korean},  // the process's language wins over the system's
      {0, 1033, "1042", english},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.argument) + " current " + std::to_string(c.current) +
                 " system " + (c.systemLangId ? c.systemLangId : "-"));
    // Both settings are written for every row, with none and 0 as values too, so nothing from the
    // row before takes part in the choice.
    sandbox().setEnv("QZ_LANGID", c.systemLangId ? std::optional<std::string>(c.systemLangId)
                                                 : std::nullopt);
    ASSERT_EQ(qzv_VRQZ_SetLanguage(c.current), 0);
    Loaded got = load(c.argument, 1191);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.text, c.expected);
  }
}

TEST_F(LanguageTest, LanguageNumberStartsAtZeroAndKeepsWhatIsSet) {
  EXPECT_EQ(qzv_VRQZ_GetLanguage(), 0);
  EXPECT_EQ(qzv_VRQZ_SetLanguage(1042), 0);
  EXPECT_EQ(qzv_VRQZ_GetLanguage(), 1042);
  EXPECT_EQ(qzv_VRQZ_SetLanguage(-1), QZV_LANG_ERR_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_SetLanguage(0x10000), QZV_LANG_ERR_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_GetLanguage(), 1042);
}

TEST_F(LanguageTest, FollowsTheAnsiCodePageAndStillWorksAfterFree) {
  sandbox().setEnv("QZ_ACP", "1252");  // a page without Hangul: Windows' "?" per character
  EXPECT_EQ(load(1042, 1107).text, "??");
  sandbox().setEnv("QZ_ACP", "65001");
  // Same number, same process, another page: the conversion follows the setting at the time of the
  // call, so a text converted earlier must not be handed out again.
  EXPECT_EQ(load(1042, 1107).text, "확인");
  qzv_FreeQzvLangLibrary();
  sandbox().setEnv("QZ_ACP", "949");
  EXPECT_EQ(load(1042, 1107).text, "\xC8\xAE\xC0\xCE");
  qzv_FreeQzvLangLibrary();
  EXPECT_EQ(load(1042, 1107).text, "\xC8\xAE\xC0\xCE");
}

TEST_F(LanguageTest, UnderUtf8TheTruncationKeepsWholeCharacters) {
  sandbox().setEnv("QZ_ACP", "65001");
  EXPECT_EQ(load(1042, 1107, 6).text, "확");  // 5 bytes available, a character is 3
  EXPECT_EQ(load(1042, 1107, 7).text, "확인");
}

// Answers 0 to every message and sets no text, so what the control shows comes from the template
// or from the call under test.
INT_PTR QZ_STDCALL quietProcedure(HWND, UINT, WPARAM, LPARAM) { return 0; }

TEST_F(LanguageTest, GivesTheTextToTheNamedControlOfAWindow) {
  sandbox().setEnv("QZ_UI", "headless");
  qz::plat::DialogTemplate dialog{
      4015, "test", {{3026, qz::plat::ControlKind::Static, "", 0}}, false};
  auto window = qz::plat::createModelessDialog(dialog, nullptr, quietProcedure);
  ASSERT_TRUE(window.ok()) << window.error();
  char buffer[64];
  // The array has 64 bytes but 3 is passed, leaving two bytes: one character of code page 949. The
  // control named by the fourth argument gets the whole text all the same.
  EXPECT_EQ(qzv_VRQZ_LoadString(1042, *window, 1114, 3026, buffer, 3), 0);
  EXPECT_EQ(std::string(buffer), "\xB0\xE8");  // 계: the buffer is cut, the control is not
  EXPECT_EQ(qz::plat::dialogItemText(*window, 3026).value_or(""), "\xB0\xE8\xBC\xD3");  // 계속
  // The template has no control 999. The error code reports that, yet the buffer is filled, so
  // this code does not mean that the text is missing.
  EXPECT_EQ(qzv_VRQZ_LoadString(1033, *window, 1114, 999, buffer, 64), QZV_LANG_ERR_CONTROL);
  EXPECT_EQ(std::string(buffer), "Continue");
  qz::plat::destroyWindow(*window);
}

// --- Through the module, as callers bind it -----------------------------------------------------

TEST_F(LanguageTest, OlvanePkixServesTheLanguageFunctionsByName) {
  std::string folder = sandbox().stagePackage();
  auto module = qz::plat::Module::load(folder + "OlvanePKIX_v4.dll");
  ASSERT_TRUE(module.ok()) << module.error();
  auto getLanguage = module->function<decltype(VRQZ_GetLanguage)>("VRQZ_GetLanguage");
  auto setLanguage = module->function<decltype(VRQZ_SetLanguage)>("VRQZ_SetLanguage");
  auto loadString = module->function<decltype(VRQZ_LoadString)>("VRQZ_LoadString");
  auto freeLibrary = module->function<decltype(FreeQzvLangLibrary)>("FreeQzvLangLibrary");
  ASSERT_TRUE(getLanguage.ok() && setLanguage.ok() && loadString.ok() && freeLibrary.ok());

  // One language number per process: what the module sets, the core (and every other module) sees.
  EXPECT_EQ((*setLanguage)(1042), 0);
  EXPECT_EQ(qzv_VRQZ_GetLanguage(), 1042);
  EXPECT_EQ((*getLanguage)(), 1042);

  char buffer[64];
  EXPECT_EQ((*loadString)(0, nullptr, 1108, 0, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "\xC3\xEB\xBC\xD2");  // 취소, the current language
  EXPECT_EQ((*loadString)(1033, nullptr, 99999, 0, buffer, sizeof buffer),
            QZV_LANG_ERR_UNKNOWN_STRING);
  EXPECT_EQ(std::string(buffer), "");
  (*freeLibrary)();
  // FreeQzvLangLibrary does not unload the module: the function pointers bound above still work
  // after it.
  EXPECT_EQ((*loadString)(1033, nullptr, 1108, 0, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "Cancel");
}

}  // namespace
