// Code pages: conversions with known bytes, replacement, installed versus valid, the ANSI page and
// ASCII-only case operations on double-byte text.
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/codepage.h"
#include "qz/testing/sandbox.h"

namespace {

using namespace qz::plat;

// Readable byte dumps in failure messages.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string hex(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (char16_t u : text) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

// ---- Round trips: text the page can represent converts both ways to known bytes. ----

struct RoundTrip {
  const char* name;
  UINT codePage;
  std::u16string wide;
  std::string bytes;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, ConvertsBothWaysToTheKnownBytes) {
  const RoundTrip& c = GetParam();
  bool usedDefault = true;
  auto bytes = wideToBytes(c.codePage, c.wide, &usedDefault);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(hex(*bytes), hex(c.bytes));
  EXPECT_FALSE(usedDefault);

  auto wide = bytesToWide(c.codePage, c.bytes);
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(hex(*wide), hex(c.wide));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RoundTripTest,
    ::testing::Values(
        RoundTrip{"Korean_Cancel", 949, u"취소", "\xC3\xEB\xBC\xD2"},
        RoundTrip{"Korean_NoPermission", 949, u"삭제할 권한이 없습니다.",
                  "\xBB\xE8\xC1\xA6\xC7\xD2 \xB1\xC7\xC7\xD1\xC0\xCC "
                  "\xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9."},
        // Extended 949 characters whose trail bytes have the values of ASCII letters.
        RoundTrip{"Korean_AsciiTrailBytes", 949, u"갂a갵", "\x81\x41" "a" "\x81\x61"},
        RoundTrip{"Japanese_AsciiTrailBytes", 932, u"アイ", "\x83\x41\x83\x43"},
        // 932's 0x5C is a backslash, also as a trail byte.
        RoundTrip{"Japanese_BackslashTrail", 932, u"ソ表\\", "\x83\x5C\x95\x5C\x5C"},
        RoundTrip{"Utf8", 65001, u"취소 ok", "\xEC\xB7\xA8\xEC\x86\x8C ok"},
        RoundTrip{"Utf8_SurrogatePair", 65001, u"\U0001F600", "\xF0\x9F\x98\x80"},
        RoundTrip{"Utf16Le", 1200, u"취소A", std::string("\xE8\xCD\x8C\xC1\x41\x00", 6)},
        RoundTrip{"Utf16Be", 1201, u"취소", "\xCD\xE8\xC1\x8C"},
        RoundTrip{"Utf7", 65000, u"취소", "+zejBjA-"},
        RoundTrip{"Ebcdic37", 37, u"Hello?", "\xC8\x85\x93\x93\x96\x6F"},
        RoundTrip{"Western", 1252, u"café €", "caf\xE9 \x80"},
        RoundTrip{"Iso2022Jp", 50220, u"アA", "\x1B$B%\"\x1B(BA"},
        // Text that ends in a shifted state is closed by the final reset.
        RoundTrip{"Iso2022Jp_EndsShifted", 50220, u"ア", "\x1B$B%\"\x1B(B"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Wide to bytes: what the page cannot represent becomes its default character. ----

struct Unmappable {
  const char* name;
  UINT codePage;
  std::u16string wide;
  std::string bytes;
};

void PrintTo(const Unmappable& c, std::ostream* os) { *os << c.name; }

class UnmappableTest : public ::testing::TestWithParam<Unmappable> {};

TEST_P(UnmappableTest, WritesTheDefaultCharacterOncePerCharacter) {
  const Unmappable& c = GetParam();
  bool usedDefault = false;
  auto bytes = wideToBytes(c.codePage, c.wide, &usedDefault);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(hex(*bytes), hex(c.bytes));
  EXPECT_TRUE(usedDefault);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, UnmappableTest,
    ::testing::Values(
        Unmappable{"Korean_Thai", 949, u"취ก소", "\xC3\xEB?\xBC\xD2"},
        Unmappable{"Korean_PairIsOneCharacter", 949, u"a\U0001F600b", "a?b"},
        Unmappable{"Korean_LoneHighSurrogate", 949, u"a\xD800" u"b", "a?b"},
        Unmappable{"Korean_LoneLowSurrogate", 949, u"a\xDC00" u"b", "a?b"},
        Unmappable{"Korean_HighSurrogateAtEnd", 949, u"a\xD800", "a?"},
        Unmappable{"Western_Korean", 1252, u"x취소y", "x??y"},
        Unmappable{"Western_Omega", 1252, u"\u03A9", "?"},
        // EBCDIC writes its own question mark.
        Unmappable{"Ebcdic37_Korean", 37, u"A취", "\xC1\x6F"},
        // A stateful page returns to ASCII before the "?".
        Unmappable{"Iso2022Jp_Korean", 50220, u"ア취A", "\x1B$B%\"\x1B(B?A"},
        // Unicode pages represent everything but unpaired surrogates, which become U+FFFD.
        Unmappable{"Utf8_LoneSurrogate", 65001, u"a\xDC00", "a\xEF\xBF\xBD"},
        Unmappable{"Utf16Le_LoneSurrogate", 1200, u"\xD800", "\xFD\xFF"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Bytes to wide: invalid sequences become U+FFFD and the conversion goes on. ----

struct Invalid {
  const char* name;
  UINT codePage;
  std::string bytes;
  std::u16string wide;
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.name; }

class InvalidBytesTest : public ::testing::TestWithParam<Invalid> {};

TEST_P(InvalidBytesTest, ReplacesInvalidSequencesWithoutFailing) {
  const Invalid& c = GetParam();
  auto wide = bytesToWide(c.codePage, c.bytes);
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(hex(*wide), hex(c.wide));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, InvalidBytesTest,
    ::testing::Values(
        Invalid{"Korean_LeadByteAtEnd", 949, "\xC3\xEB\xBC", u"취\uFFFD"},
        Invalid{"Korean_BadTrailByte", 949, "\xC3 A", u"\uFFFD A"},
        Invalid{"Korean_ByteFF", 949, "A\xFF" "B", u"A\uFFFDB"},
        Invalid{"Japanese_LeadByteAtEnd", 932, "a\x83", u"a\uFFFD"},
        Invalid{"Utf8_BadContinuation", 65001, "\xC3(", u"\uFFFD("},
        Invalid{"Utf8_EncodedSurrogate", 65001, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        Invalid{"Utf8_IncompleteAtEnd", 65001, "ok\xE2\x82", u"ok\uFFFD"},
        Invalid{"Utf16Le_OddByteAtEnd", 1200, std::string("A\0B", 3), u"A\uFFFD"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CodePageConversion, PagesWithoutConverterAreRefused) {
  for (UINT cp : {12345u, 720u, 52936u, 57002u}) {
    SCOPED_TRACE(cp);
    EXPECT_EQ(wideToBytes(cp, u"a").error(), QZ_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bytesToWide(cp, "a").error(), QZ_ERROR_INVALID_PARAMETER);
  }
}

TEST(CodePageConversion, EmptyTextConvertsToEmpty) {
  EXPECT_EQ(wideToBytes(949, u"").value_or("x"), "");
  EXPECT_EQ(bytesToWide(949, "").value_or(u"x"), u"");
}

// ---- Installed versus valid, and the ANSI page: settings from the environment. ----

class CodePageSettingsTest : public qz::testing::SandboxTest {};

TEST_F(CodePageSettingsTest, InstalledNeedsAConverterAndTheListWhenSet) {
  struct Page {
    UINT codePage;
    bool valid, installedByDefault, installedWithList;
  };
  // QZ_CODEPAGES below lists 932, 65001 and 720 (which has no converter).
  const Page pages[] = {
      {949, true, true, false},     {932, true, true, true},     {65001, true, true, true},
      {1200, true, true, false},    {720, true, false, false},   {52936, true, false, false},
      {57002, true, false, false},  {12345, false, false, false}, {0, false, false, false},
  };
  sandbox().setEnv("QZ_CODEPAGES", std::nullopt);
  for (const Page& p : pages) {
    SCOPED_TRACE(p.codePage);
    EXPECT_EQ(isCodePageValid(p.codePage), p.valid);
    EXPECT_EQ(isCodePageInstalled(p.codePage), p.installedByDefault);
  }
  sandbox().setEnv("QZ_CODEPAGES", "932, 65001,720");
  for (const Page& p : pages) {
    SCOPED_TRACE(p.codePage);
    EXPECT_EQ(isCodePageValid(p.codePage), p.valid);
    EXPECT_EQ(isCodePageInstalled(p.codePage), p.installedWithList);
  }
  EXPECT_EQ(installedCodePages(), (std::vector<UINT>{932, 65001}));
  // The list narrows what callers are told, not what converts: the ANSI page still works.
  EXPECT_EQ(wideToBytes(949, u"취소").value_or(""), "\xC3\xEB\xBC\xD2");
}

// Every converter name in the table is one that glibc opens, so a misspelt name cannot hide a
// page; pages without a name are never installed.
TEST_F(CodePageSettingsTest, EveryNamedConverterOpens) {
  sandbox().setEnv("QZ_CODEPAGES", std::nullopt);
  std::vector<UINT> expected;
  for (const CodePageEntry& e : knownCodePages()) {
    SCOPED_TRACE(e.codePage);
    EXPECT_EQ(isCodePageInstalled(e.codePage), !e.iconvName.empty()) << e.iconvName;
    if (!e.iconvName.empty()) expected.push_back(e.codePage);
  }
  EXPECT_EQ(installedCodePages(), expected);
}

TEST_F(CodePageSettingsTest, AnsiPageComesFromQzAcp) {
  sandbox().setEnv("QZ_ACP", std::nullopt);
  EXPECT_EQ(ansiCodePage(), 949u);
  EXPECT_EQ(wideToBytes(kCodePageAnsi, u"취소").value_or(""), "\xC3\xEB\xBC\xD2");
  EXPECT_EQ(ansiToUtf8("\xC3\xEB\xBC\xD2").value_or(""), "취소");
  EXPECT_EQ(utf8ToAnsi("취ก").value_or(""), "\xC3\xEB?");

  sandbox().setEnv("QZ_ACP", "932");
  EXPECT_EQ(ansiCodePage(), 932u);
  EXPECT_EQ(wideToBytes(kCodePageAnsi, u"ア취").value_or(""), "\x83\x41?");
  EXPECT_EQ(upperAscii("\x83\x61" "a"), "\x83\x61" "A");  // 932 lead bytes from the ANSI page
}

// ---- ASCII-only case operations keep double-byte characters whole. ----

struct CaseCase {
  const char* name;
  UINT codePage;
  std::string text, upper, lower;
};

void PrintTo(const CaseCase& c, std::ostream* os) { *os << c.name; }

class AnsiCaseTest : public ::testing::TestWithParam<CaseCase> {};

TEST_P(AnsiCaseTest, ChangesOnlyAsciiLettersOfTheirOwn) {
  const CaseCase& c = GetParam();
  EXPECT_EQ(hex(upperAscii(c.text, c.codePage)), hex(c.upper));
  EXPECT_EQ(hex(lowerAscii(c.text, c.codePage)), hex(c.lower));
  EXPECT_EQ(compareAsciiNoCase(c.upper, c.lower, c.codePage), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, AnsiCaseTest,
    ::testing::Values(
        CaseCase{"Language", 949, "Korean", "KOREAN", "korean"},
        // "갂a갵": the trail bytes 0x41 and 0x61 stay, the lone "a" changes.
        CaseCase{"KoreanTrailBytes", 949, "\x81\x41" "a" "\x81\x61", "\x81\x41" "A" "\x81\x61",
                 "\x81\x41" "a" "\x81\x61"},
        CaseCase{"KoreanHangul", 949, "\xC3\xEB" "x\xBC\xD2", "\xC3\xEB" "X\xBC\xD2",
                 "\xC3\xEB" "x\xBC\xD2"},
        CaseCase{"KoreanLeadByteAtEnd", 949, "b\x81", "B\x81", "b\x81"},
        CaseCase{"JapaneseTrailBytes", 932, "\x83\x41" "b", "\x83\x41" "B", "\x83\x41" "b"},
        CaseCase{"WesternKeepsAccents", 1252, "\xE9t\xC9", "\xE9T\xC9", "\xE9t\xC9"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AnsiCase, ComparesDoubleByteCharactersByTheirBytes) {
  struct Cmp {
    std::string a, b;
    int sign;
  };
  const Cmp cases[] = {
      {"KOREAN", "korean", 0},
      {"\x81\x41", "\x81\x61", -1},  // "갂" and "갵" differ only in a letter-valued trail byte
      {"abc", "ABD", -1},
      {"ab", "AbC", -1},
      {"B", "a", 1},
      {"_", "a", -1},  // lower-case order, as strcasecmp
      {"\x81", "\x81\x41", -1},
  };
  for (const Cmp& c : cases) {
    SCOPED_TRACE(hex(c.a) + " / " + hex(c.b));
    int r = compareAsciiNoCase(c.a, c.b, 949);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    int back = compareAsciiNoCase(c.b, c.a, 949);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

}  // namespace
