// Code pages: byte text in a Windows code page, wide text in UTF-16, and the conversions between
// them, as MultiByteToWideChar, WideCharToMultiByte, GetACP, IsValidCodePage and the list of
// installed code pages give them to the system.
//
// Wide text is UTF-16 in char16_t / std::u16string (wchar_t is 32 bits on Linux and never crosses
// this interface). Byte text is in a numbered Windows code page; 0 (CP_ACP) stands for the system
// ANSI page, QZ_ACP (default 949). A table maps each page number to the name of a glibc iconv
// converter; the conversion loop around iconv is ours, so that unmappable characters become the
// page's default character ("?") and invalid byte sequences never fail a conversion.
//
//   valid      the page is in the table (IsValidCodePage, EnumSystemCodePages CP_SUPPORTED)
//   installed  valid, iconv opens it in both directions, and, when QZ_CODEPAGES (a comma list of
//              page numbers) is set, listed there (EnumSystemCodePages CP_INSTALLED). Pages that
//              Debian has no converter for (720, 52936, the ISCII pages ...) are never installed.
//
// Ownership: every function returns its result by value; iconv descriptors live only inside one
// call. All functions are safe to call from several threads.
// Return contract: conversions return the converted text, or QZ_ERROR_INVALID_PARAMETER for a
// page without a converter here (not valid, or valid but not convertible on this system) and
// QZ_ERROR_NOT_ENOUGH_MEMORY for an input above kMaxConversionInput. Replacement never fails a
// conversion. Conversions need only the converter: QZ_CODEPAGES narrows what callers are told is
// installed (so tests reach their "949 missing" branches) but keeps the ANSI page convertible.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat {

// Page numbers the system names.
inline constexpr UINT kCodePageAnsi = 0;  // CP_ACP: the system ANSI page
inline constexpr UINT kCodePageEbcdicUs = 37;
inline constexpr UINT kCodePageJapanese = 932;
inline constexpr UINT kCodePageKorean = 949;
inline constexpr UINT kCodePageUtf16Le = 1200;
inline constexpr UINT kCodePageUtf16Be = 1201;
inline constexpr UINT kCodePageWestern = 1252;
inline constexpr UINT kCodePageUtf7 = 65000;
inline constexpr UINT kCodePageUtf8 = 65001;

// Largest input of one conversion: bytes for bytesToWide, UTF-16 units for wideToBytes.
inline constexpr std::size_t kMaxConversionInput = std::size_t{64} << 20;

// The replacement a non-Unicode page writes for a character it cannot represent (Windows'
// default character), and the one wide text receives for a byte sequence that is invalid in its
// page (also what Unicode pages write for an unpaired surrogate).
inline constexpr char16_t kDefaultChar = u'?';
inline constexpr char16_t kReplacementChar = u'\uFFFD';

// One row of the code-page table. iconvName is empty where this system has no converter.
struct CodePageEntry {
  UINT codePage;
  std::string_view iconvName;
};

// EnumSystemCodePages(CP_SUPPORTED): every row of the table, in ascending page order.
std::span<const CodePageEntry> knownCodePages();

// EnumSystemCodePages(CP_INSTALLED): the installed pages, in ascending order.
std::vector<UINT> installedCodePages();

// The iconv converter name of a page; QZ_ERROR_INVALID_PARAMETER when the page is not valid or
// has no converter here.
Result<std::string_view> iconvNameOfCodePage(UINT codePage);

// GetACP: the system ANSI page (QZ_ACP through config().ansiCodePage, default 949).
UINT ansiCodePage();

// IsValidCodePage in the sense above: the page is in the table. 0 is not a page.
bool isCodePageValid(UINT codePage);

// The page is installed (see above). 0 is not a page.
bool isCodePageInstalled(UINT codePage);

// WideCharToMultiByte(codePage, 0, ...): UTF-16 to bytes. A character the page cannot represent,
// an unpaired surrogate and an incomplete surrogate at the end each become one default character
// ("?" as the page writes it, so 0x6F in EBCDIC pages). Unicode pages (UTF-7, UTF-8, UTF-16, UTF-32)
// write U+FFFD for an unpaired surrogate instead. A surrogate pair is one character.
// usedDefaultChar, when given, tells whether any replacement was written (lpUsedDefaultChar).
Result<std::string> wideToBytes(UINT codePage, std::u16string_view text,
                                bool* usedDefaultChar = nullptr);

// MultiByteToWideChar(codePage, 0, ...): bytes to UTF-16. Each byte at which no valid sequence
// starts, and an incomplete sequence at the end, becomes one U+FFFD; the conversion goes on with
// the next byte. U+FFFD (not "?") keeps a replaced byte apart from a real question mark.
Result<std::u16string> bytesToWide(UINT codePage, std::string_view bytes);

// The host boundary: ANSI text to UTF-8 for file names, environment values and UI text, and
// back with "?" for characters the ANSI page cannot represent.
Result<std::string> ansiToUtf8(std::string_view ansi);
Result<std::string> utf8ToAnsi(std::string_view utf8);

// IsDBCSLeadByteEx: the byte starts a two-byte character in a double-byte page (932, 936, 949,
// 950, 1361, 54936; 0 means the ANSI page). Always false for other pages.
bool isLeadByte(UINT codePage, unsigned char byte);

// CharUpperA / CharLowerA on byte text of a page (default: the ANSI page): only ASCII letters
// that stand as characters of their own change; both bytes of a double-byte character are kept,
// even where a trail byte has the value of an ASCII letter (949 "갂" is 0x81 0x41).
std::string upperAscii(std::string_view text, UINT codePage = kCodePageAnsi);
std::string lowerAscii(std::string_view text, UINT codePage = kCodePageAnsi);

// lstrcmpiA: compares byte text of a page without regard to the case of ASCII letters, with the
// same character boundaries as above; double-byte characters compare by their bytes. The order
// is that of the lower-cased bytes (as strcasecmp): negative, 0 or positive.
int compareAsciiNoCase(std::string_view a, std::string_view b, UINT codePage = kCodePageAnsi);

}  // namespace qz::plat
