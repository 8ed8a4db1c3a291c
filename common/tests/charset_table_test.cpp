// The charset table: its rows, prefix matching in table order, the conditions of the file
// control's look-up, and the choice between primary, fallback and "utf-8" pages.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "qz/common/charset_table.h"
#include "qz/plat/codepage.h"
#include "qz/testing/sandbox.h"

namespace {

using qz::common::CharsetConditions;
using qz::common::CharsetRow;
using qz::common::MinimumSystem;

void expectRow(const CharsetRow& row, std::string_view name, int browser, MinimumSystem system,
               int codePage, int fallback) {
  EXPECT_EQ(row.name, name);
  EXPECT_EQ(row.browserMinimum, browser);
  EXPECT_EQ(row.systemMinimum, system);
  EXPECT_EQ(row.codePage, codePage);
  EXPECT_EQ(row.fallbackCodePage, fallback);
}

TEST(CharsetTable, HoldsItsRowsInOrder) {
  auto table = qz::common::charsetTable();
  ASSERT_EQ(table.size(), 118u);
  expectRow(table.front(), "ebcdic-cp-us", 5, MinimumSystem::Win2000, 37, 1252);
  expectRow(table[18], "ks_c_5601", 5, MinimumSystem::Win95, 949, 949);
  // The Finland-Sweden euro row is there twice; the rows after it keep their places.
  expectRow(table[24], "x-ebcdic-finlandsweden-euro", 5, MinimumSystem::Win2000, 1143, 1252);
  expectRow(table[25], "x-ebcdic-finlandsweden-euro", 5, MinimumSystem::Win2000, 1143, 1252);
  expectRow(table[36], "Windows-1252", 5, MinimumSystem::Win95, 1252, 1252);
  expectRow(table[81], "iso-8859-1", 5, MinimumSystem::Win95, 28591, 1252);
  expectRow(table[92], "iso-2022-jp", 4, MinimumSystem::Win95, 50220, 932);
  expectRow(table[94], "iso-2022-jp", 5, MinimumSystem::Win95, 50222, 932);
  expectRow(table.back(), "utf-8", 4, MinimumSystem::Win95, 65001, 1200);

  // Ordered by code page; every page a row names is one the platform knows.
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(table[i].name));
    if (i > 0) {
      EXPECT_LE(table[i - 1].codePage, table[i].codePage);
    }
    EXPECT_TRUE(qz::plat::isCodePageValid(static_cast<UINT>(table[i].codePage)));
    EXPECT_TRUE(qz::plat::isCodePageValid(static_cast<UINT>(table[i].fallbackCodePage)));
  }
}

// ---- Look-ups with every converter of this system installed. ----

struct LookUp {
  std::string charset;
  int clientControl;  // conditions ignored, -1 without a row
  CharsetConditions conditions;
  int fileControl;  // conditions apply, 0 without a row
};

void PrintTo(const LookUp& c, std::ostream* os) { *os << '"' << c.charset << '"'; }

class CharsetLookUpTest : public qz::testing::SandboxTest,
                          public ::testing::WithParamInterface<LookUp> {};

TEST_P(CharsetLookUpTest, FindsTheFirstMatchingRowAndAnInstalledPage) {
  sandbox().setEnv("QZ_CODEPAGES", std::nullopt);
  const LookUp& c = GetParam();
  EXPECT_EQ(qz::common::clientControlCodePageOfCharset(c.charset), c.clientControl);
  EXPECT_EQ(qz::common::fileControlCodePageOfCharset(c.charset, c.conditions), c.fileControl);
}

constexpr CharsetConditions kModern{8, true};
constexpr CharsetConditions kBrowser4{4, true};
constexpr CharsetConditions kOldSystem{5, false};

INSTANTIATE_TEST_SUITE_P(
    Names, CharsetLookUpTest,
    ::testing::Values(
        LookUp{"ks_c_5601-1987", 949, kModern, 949},
        LookUp{"KS_C_5601", 949, kOldSystem, 949},
        LookUp{"ks_c_5601", 949, kBrowser4, 0},  // the row needs browser 5, no other row matches
        LookUp{"iso-8859-15", 28591, kModern, 28591},  // the "iso-8859-1" row comes first
        LookUp{"ISO-8859-1", 28591, kModern, 28591},
        LookUp{"unicodeFFFE", 1200, kModern, 1200},  // the "unicode" row comes first
        LookUp{"UTF-8", 65001, kBrowser4, 65001},
        LookUp{"euc-kr", 51949, kModern, 51949},
        LookUp{"x-mac-korean", 949, kModern, 949},  // no converter for 10003: its fallback
        LookUp{"DOS-720", 1256, kModern, 1256},
        LookUp{"x-iscii-de", -1, kModern, -1},  // neither page has a converter
        LookUp{"ebcdic-cp-us", 37, kModern, 37},
        LookUp{"ebcdic-cp-us", 37, kBrowser4, 0},
        LookUp{"ebcdic-cp-us", 37, kOldSystem, 0},
        LookUp{"ibm852", 852, CharsetConditions{4, false}, 852},
        LookUp{"csISO2022JP", 50221, kBrowser4, 0},
        LookUp{"iso-2022-jp", 50220, CharsetConditions{4, false}, 50220},
        LookUp{"ks_c", -1, kModern, 0},  // shorter than every row name it starts
        LookUp{"x-unknown", -1, kModern, 0},
        LookUp{"", -1, kModern, 0}));

// ---- Primary, fallback and the "utf-8" rule when pages are missing. ----

struct Missing {
  const char* installed;  // QZ_CODEPAGES
  std::string charset;
  int codePage;  // the same from both look-ups here
};

void PrintTo(const Missing& c, std::ostream* os) {
  *os << c.installed << ": \"" << c.charset << '"';
}

class CharsetInstalledTest : public qz::testing::SandboxTest,
                             public ::testing::WithParamInterface<Missing> {};

TEST_P(CharsetInstalledTest, FallsBackThenTakesValidPagesOnlyForUtf8) {
  const Missing& c = GetParam();
  sandbox().setEnv("QZ_CODEPAGES", c.installed);
  EXPECT_EQ(qz::common::clientControlCodePageOfCharset(c.charset), c.codePage);
  EXPECT_EQ(qz::common::fileControlCodePageOfCharset(c.charset, kModern), c.codePage);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CharsetInstalledTest,
    ::testing::Values(
        Missing{"949", "UTF-8", 65001},  // not installed, but valid and exactly "utf-8"
        Missing{"949", "utf-8;", -1},    // not exactly "utf-8"
        Missing{"949", "ks_c_5601-1987", 949},
        Missing{"949", "iso-8859-1", -1},
        Missing{"1252", "iso-8859-15", 1252},
        Missing{"1252", "ks_c_5601-1987", -1},
        Missing{"932", "x-mac-korean", -1},
        Missing{"1200", "utf-7", 1200}));

class CharsetConditionsTest : public qz::testing::SandboxTest {};

TEST_F(CharsetConditionsTest, SystemConditionComesFromTheOsVersion) {
  sandbox().setEnv("QZ_WINVER", "5.1");
  EXPECT_TRUE(qz::common::charsetConditions(6).ntAbove4);
  EXPECT_EQ(qz::common::charsetConditions(6).browserMajorVersion, 6);
  sandbox().setEnv("QZ_WINVER", "4.0");
  EXPECT_FALSE(qz::common::charsetConditions(6).ntAbove4);
}

}  // namespace
