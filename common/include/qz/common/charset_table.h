// The charset table: the character-set names that browsers give a document, each with the Windows
// code page that converts its text, and the two look-ups the browser controls make with it to
// find the page code page (`GetCurCodePage`).
//
// `CharsetTable` has 118 rows in a fixed order (by code page, "ebcdic-cp-us" 37 to "utf-8" 65001):
// charset name, minimum browser major version, minimum system, primary code page, fallback code
// page (the ANSI page of the same script, 1200 for the Unicode forms). A row matches a document's
// charset name when its own name, compared without regard to ASCII case over the length of the
// row's name, is a prefix of the document's name; the first matching row in table order wins, so
// "iso-8859-15" finds the "iso-8859-1" row and "ks_c_5601-1987" the "ks_c_5601" row.
//
// The code page of a matching row: the primary page when installed, else the fallback page when
// installed; else, only for a document charset that is exactly "utf-8" (any case), the primary
// page when valid, else the fallback page when valid; otherwise -1. "Installed" and "valid" are
// those of the platform (qz/plat/codepage.h) at the moment of the call; nothing is cached.
//
// The table is static data; the look-ups return plain values and keep no state.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qz::common {

// The system a row needs: "Win95" any system, "Win2000" Windows NT with major version above 4.
enum class MinimumSystem { Win95, Win2000 };

struct CharsetRow {
  std::string_view name;
  int browserMinimum;  // minimum browser major version, 4 or 5
  MinimumSystem systemMinimum;
  int codePage;  // primary
  int fallbackCodePage;
};

inline constexpr std::size_t kCharsetTableRows = 118;

// `CharsetTable`, in table order.
std::span<const CharsetRow, kCharsetTableRows> charsetTable();

// What the file control knows about the machine when it walks the table.
struct CharsetConditions {
  int browserMajorVersion = 0;  // "IE" of the browser's Version Vector key, read as a number
  bool ntAbove4 = false;        // Windows NT with major version above 4
};

// The conditions of this machine: the given browser version and the platform's OS version.
CharsetConditions charsetConditions(int browserMajorVersion);

// The first row whose name is a prefix of charset (without case), or null.
const CharsetRow* findCharsetRow(std::string_view charset);

// As above, among the rows whose browser and system conditions hold.
const CharsetRow* findCharsetRow(std::string_view charset, const CharsetConditions& conditions);

// The code page of a matching row for the document charset (rule above); -1 when none applies.
int codePageOfRow(const CharsetRow& row, std::string_view charset);

// The file control's `GetCurCodePage` after it has read the document charset: rows whose
// conditions hold; 0 when no row matches, else codePageOfRow.
int fileControlCodePageOfCharset(std::string_view charset, const CharsetConditions& conditions);

// The client control's `GetCurCodePage` after it has read the document charset and converted it
// to the ANSI page: the conditions are ignored; -1 when no row matches, else codePageOfRow.
int clientControlCodePageOfCharset(std::string_view charset);

}  // namespace qz::common
