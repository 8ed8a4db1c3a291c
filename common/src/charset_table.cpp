// The charset table and the page code-page look-ups; see qz/common/charset_table.h.
#include "qz/common/charset_table.h"

#include <array>

#include "qz/plat/codepage.h"
#include "qz/plat/osversion.h"
#include "qz/plat/path.h"

namespace qz::common {
namespace {

// A W95 row passes conditionsHold on every system; a W2K row also needs ntAbove4.
constexpr MinimumSystem W95 = MinimumSystem::Win95;
constexpr MinimumSystem W2K = MinimumSystem::Win2000;

// `CharsetTable`: name, browser minimum, system minimum, primary page, fallback page. The order
// is part of the contract (first match wins), duplicates and spellings included.
constexpr std::array<CharsetRow, kCharsetTableRows> kCharsetTable = {{
    {"ebcdic-cp-us", 5, W2K, 37, 1252},
    {"IBM437", 5, W2K, 437, 1252},
    {"ASMO-708", 5, W95, 708, 1256},
    {"DOS-720", 5, W95, 720, 1256},
    {"ibm737", 5, W2K, 737, 1253},
    {"ibm775", 5, W2K, 775, 1257},
    {"ibm850", 5, W2K, 850, 1252},
    {"ibm852", 4, W95, 852, 1250},
    {"ibm857", 5, W2K, 857, 1254},
    {"ibm861", 5, W2K, 861, 1252},
    {"DOS-862", 5, W95, 862, 1255},
    {"cp866", 4, W95, 866, 1251},
    {"ibm869", 5, W2K, 869, 1253},
    {"CP870", 5, W2K, 870, 1250},
    {"windows-874", 4, W95, 874, 874},
    {"x-EBCDIC-GreekModern", 5, W2K, 875, 1253},
    {"shift_jis", 4, W95, 932, 932},
    {"gb2312", 4, W95, 936, 936},
    {"ks_c_5601", 5, W95, 949, 949},
    {"big5", 4, W95, 950, 950},
    {"CP1026", 5, W2K, 1026, 1254},
    {"x-ebcdic-cp-us-euro", 5, W2K, 1140, 1252},
    {"x-ebcdic-germany-euro", 5, W2K, 1141, 1252},
    {"x-ebcdic-denmarknorway-euro", 5, W2K, 1142, 1252},
    {"x-ebcdic-finlandsweden-euro", 5, W2K, 1143, 1252},
    {"x-ebcdic-finlandsweden-euro", 5, W2K, 1143, 1252},
    {"x-ebcdic-italy-euro", 5, W2K, 1144, 1252},
    {"x-ebcdic-spain-euro", 5, W2K, 1145, 1252},
    {"x-ebcdic-uk-euro", 5, W2K, 1146, 1252},
    {"x-ebcdic-france-euro", 5, W2K, 1147, 1252},
    {"x-ebcdic-international-euro", 5, W2K, 1148, 1252},
    {"x-ebcdic-icelandic-euro", 5, W2K, 1149, 1252},
    {"unicode", 4, W95, 1200, 1200},
    {"unicodeFFFE", 4, W95, 1201, 1200},
    {"windows-1250", 5, W95, 1250, 1250},
    {"windows-1251", 5, W95, 1251, 1251},
    {"Windows-1252", 5, W95, 1252, 1252},
    {"windows-1253", 5, W95, 1253, 1253},
    {"windows-1254", 5, W95, 1254, 1254},
    {"windows-1255", 5, W95, 1255, 1255},
    {"windows-1256", 5, W95, 1256, 1256},
    {"windows-1257", 5, W95, 1257, 1257},
    {"windows-1258", 4, W95, 1258, 1258},
    {"Johab", 5, W2K, 1361, 1361},
    {"macintosh", 5, W2K, 10000, 1252},
    {"x-mac-japanese", 5, W2K, 10001, 932},
    {"x-mac-chinesetrad", 5, W2K, 10002, 950},
    {"x-mac-korean", 5, W2K, 10003, 949},
    {"x-mac-arabic", 5, W2K, 10004, 1256},
    {"x-mac-hebrew", 5, W2K, 10005, 1255},
    {"x-mac-greek", 5, W2K, 10006, 1253},
    {"x-mac-cyrillic", 5, W2K, 10007, 1251},
    {"x-mac-chinesesimp", 5, W2K, 10008, 936},
    {"x-mac-ce", 5, W2K, 10029, 1250},
    {"x-mac-icelandic", 5, W2K, 10079, 1252},
    {"x-mac-turkish", 5, W2K, 10081, 1254},
    {"x-Chinese-CNS", 5, W2K, 20000, 950},
    {"x-Chinese-Eten", 5, W2K, 20002, 950},
    {"x-IA5", 5, W2K, 20105, 1252},
    {"x-IA5-German", 5, W2K, 20106, 1252},
    {"x-IA5-Swedish", 5, W2K, 20107, 1252},
    {"x-IA5-Norwegian", 5, W2K, 20108, 1252},
    {"us-ascii", 5, W95, 20127, 1252},
    {"x-EBCDIC-Germany", 5, W2K, 20273, 1252},
    {"x-EBCDIC-DenmarkNorway", 5, W2K, 20277, 1252},
    {"x-EBCDIC-FinlandSweden", 5, W2K, 20278, 1252},
    {"x-EBCDIC-Italy", 5, W2K, 20280, 1252},
    {"X-EBCDIC-Spain", 5, W2K, 20284, 1252},
    {"x-EBCDIC-UK", 5, W2K, 20285, 1252},
    {"x-EBCDIC-JapaneseKatakana", 5, W2K, 20290, 932},
    {"x-EBCDIC-Arabic", 5, W2K, 20420, 1256},
    {"x-EBCDIC-Greek", 5, W2K, 20423, 1253},
    {"x-EBCDIC-Hebrew", 5, W2K, 20424, 1255},
    {"x-EBCDIC-KoreanExtended", 5, W2K, 20833, 949},
    {"x-EBCDIC-Thai", 5, W2K, 20838, 874},
    {"koi8-r", 4, W95, 20866, 1251},
    {"x-EBCDIC-Icelandic", 5, W2K, 20871, 1252},
    {"x-EBCDIC-CyrillicRussian", 5, W2K, 20880, 1251},
    {"x-EBCDIC-Turkish", 5, W2K, 20905, 1254},
    {"x-EBCDIC-CyrillicSerbianBulgarian", 5, W2K, 21025, 1251},
    {"koi8-u", 5, W95, 21866, 1251},
    {"iso-8859-1", 5, W95, 28591, 1252},
    {"iso-8859-2", 4, W95, 28592, 1250},
    {"iso-8859-3", 4, W95, 28593, 1254},
    {"iso-8859-4", 5, W95, 28594, 1257},
    {"iso-8859-5", 4, W95, 28595, 1251},
    {"iso-8859-6", 4, W95, 28596, 1256},
    {"iso-8859-7", 4, W95, 28597, 1253},
    {"iso-8859-8", 4, W95, 28598, 1255},
    {"iso-8859-9", 5, W95, 28599, 1254},
    {"iso-8859-15", 5, W95, 28605, 1252},
    {"iso-8859-8-i", 4, W95, 38598, 1255},
    {"iso-2022-jp", 4, W95, 50220, 932},
    {"csISO2022JP", 5, W95, 50221, 932},
    {"iso-2022-jp", 5, W95, 50222, 932},
    {"iso-2022-kr", 5, W95, 50225, 949},
    {"x-EBCDIC-JapaneseAndKana", 5, W2K, 50930, 932},
    {"x-EBCDIC-JapaneseAndUSCanada", 5, W2K, 50931, 932},
    {"x-EBCDIC-KoreanAndKoreanExtended", 5, W2K, 50933, 949},
    {"x-EBCDIC-SimplifiedChinese", 5, W2K, 50935, 936},
    {"x-EBCDIC-TraditionalChinese", 5, W2K, 50937, 950},
    {"x-EBCDIC-JapaneseAndJapaneseLatin", 5, W2K, 50939, 932},
    {"euc-jp", 4, W95, 51932, 932},
    {"EUC-CN", 5, W2K, 51936, 936},
    {"euc-kr", 5, W95, 51949, 949},
    {"hz-gb-2312", 4, W95, 52936, 936},
    {"x-iscii-de", 5, W2K, 57002, 57002},
    {"x-iscii-be", 5, W2K, 57003, 57003},
    {"x-iscii-ta", 5, W2K, 57004, 57004},
    {"x-iscii-te", 5, W2K, 57005, 57005},
    {"x-iscii-as", 5, W2K, 57006, 57006},
    {"x-iscii-or", 5, W2K, 57007, 57007},
    {"x-iscii-ka", 5, W2K, 57008, 57008},
    {"x-iscii-ma", 5, W2K, 57009, 57009},
    {"x-iscii-gu", 5, W2K, 57010, 57010},
    {"x-iscii-pa", 5, W2K, 57011, 57011},
    {"utf-7", 4, W95, 65000, 1200},
    {"utf-8", 4, W95, 65001, 1200},
}};

// The browser minimum is inclusive: version 4 fails a row with minimum 5, and version 5 passes it.
bool conditionsHold(const CharsetRow& row, const CharsetConditions& conditions) {
  if (conditions.browserMajorVersion < row.browserMinimum) return false;
  // A Win95 row passes whatever ntAbove4 says. With conditions {5, false} the "ks_c_5601" row is
  // accepted, while "ebcdic-cp-us" is refused because of its Win2000 minimum.
  return row.systemMinimum == MinimumSystem::Win95 || conditions.ntAbove4;
}

// The row's name, without ASCII case, over its own length is a prefix of charset.
bool nameMatches(const CharsetRow& row, std::string_view charset) {
  // The size test keeps a shorter charset from matching: "ks_c" does not match the row
  // "ks_c_5601". "ks_c_5601-1987" does, because only its first nine characters are compared.
  return charset.size() >= row.name.size() &&
         plat::equalsIgnoreCase(charset.substr(0, row.name.size()), row.name);
}

// The sign is tested before the cast, since a negative number turned into UINT would become a
// large page number. Zero and below count as not installed.
bool installed(int codePage) {
  return codePage > 0 && plat::isCodePageInstalled(static_cast<UINT>(codePage));
}

// This asks a different question from installed(): a page can be valid while it is not installed,
// and codePageOfRow depends on that difference for "utf-8".
bool valid(int codePage) {
  return codePage > 0 && plat::isCodePageValid(static_cast<UINT>(codePage));
}

}  // namespace

// The span views the constant table itself, so it and pointers to its rows stay usable for the
// whole run. Its fixed extent makes the row count part of the type.
std::span<const CharsetRow, kCharsetTableRows> charsetTable() { return kCharsetTable; }

// The browser version is passed through unchecked; the system version is asked for again on each
// call, so the result describes the moment of the call.
CharsetConditions charsetConditions(int browserMajorVersion) {
  plat::OsVersion v = plat::getVersion();
  // Both parts must hold, and the major version must be above 4, not equal to it: NT 5.1 sets the
  // flag, NT 4.0 does not.
  return CharsetConditions{browserMajorVersion,
                           v.platformId == plat::kPlatformWin32Nt && v.major > 4};
}

// Since a row name only has to be a prefix, an earlier short name hides a later longer one:
// "iso-8859-15" ends at the "iso-8859-1" row and so gets page 28591. Moving rows would change such
// answers. The result points into the table and is null when no name matches, as for an empty
// charset.
const CharsetRow* findCharsetRow(std::string_view charset) {
  for (const CharsetRow& row : kCharsetTable)
    if (nameMatches(row, charset)) return &row;
  return nullptr;
}

// The conditions are part of the match, so a row that fails them is passed over and the search
// goes on. "ks_c_5601" with browser 4 finds no later row and ends with null.
const CharsetRow* findCharsetRow(std::string_view charset, const CharsetConditions& conditions) {
  for (const CharsetRow& row : kCharsetTable)
    if (nameMatches(row, charset) && conditionsHold(row, conditions)) return &row;
  return nullptr;
}

// The row's own page goes before its fallback, and being installed goes before being valid. With
// only 1252 installed, "iso-8859-15" leads to the row 28591/1252 and gives 1252. The charset is
// passed besides the row because the "utf-8" exception goes by the caller's text, not by the row's
// name.
int codePageOfRow(const CharsetRow& row, std::string_view charset) {
  if (installed(row.codePage)) return row.codePage;
  if (installed(row.fallbackCodePage)) return row.fallbackCodePage;
  // The whole text is compared here, unlike the prefix match that found the row. With only 949
  // installed, "UTF-8" gives 65001, but "utf-8;" reaches the same row and gives -1.
  if (plat::equalsIgnoreCase(charset, "utf-8")) {
    if (valid(row.codePage)) return row.codePage;
    if (valid(row.fallbackCodePage)) return row.fallbackCodePage;
  }
  // A row was found, but neither of its pages can be used.
  return -1;
}

// The two failures stay distinct here: 0 means that no row matched under the conditions, -1 that a
// row matched without a usable page.
int fileControlCodePageOfCharset(std::string_view charset, const CharsetConditions& conditions) {
  const CharsetRow* row = findCharsetRow(charset, conditions);
  return row ? codePageOfRow(*row, charset) : 0;
}

// No browser or system condition applies here, and -1 covers both a missing row and a row without
// a usable page.
int clientControlCodePageOfCharset(std::string_view charset) {
  const CharsetRow* row = findCharsetRow(charset);
  return row ? codePageOfRow(*row, charset) : -1;
}

}  // namespace qz::common
