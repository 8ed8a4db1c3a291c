// The Windows code-page table: page number -> glibc iconv converter; see qz/plat/codepage.h.
//
// Every page a charset-table row names (primary and fallback) is here, plus the pages the system
// converts with directly. An empty converter name marks a page Windows knows but Debian's glibc
// has no converter for (it is valid but never installed). Where glibc's converter is a near match
// rather than the exact Windows page, the row says so.
#include <algorithm>
#include <array>

#include "text/codepage_table.h"

namespace qz::plat {
namespace {

constexpr std::array kCodePages = {
    CodePageEntry{37, "IBM037"},
    CodePageEntry{437, "IBM437"},
    CodePageEntry{500, "IBM500"},
    CodePageEntry{708, "ASMO-708"},
    CodePageEntry{720, ""},  // DOS Arabic
    CodePageEntry{737, "CP737"},
    CodePageEntry{775, "IBM775"},
    CodePageEntry{850, "IBM850"},
    CodePageEntry{852, "IBM852"},
    CodePageEntry{855, "IBM855"},
    CodePageEntry{857, "IBM857"},
    CodePageEntry{858, "IBM858"},
    CodePageEntry{860, "IBM860"},
    CodePageEntry{861, "IBM861"},
    CodePageEntry{862, "IBM862"},
    CodePageEntry{863, "IBM863"},
    CodePageEntry{864, "IBM864"},
    CodePageEntry{865, "IBM865"},
    CodePageEntry{866, "IBM866"},
    CodePageEntry{869, "IBM869"},
    CodePageEntry{870, "IBM870"},
    CodePageEntry{874, "CP874"},
    CodePageEntry{875, "IBM875"},
    CodePageEntry{932, "CP932"},
    CodePageEntry{936, "CP936"},
    CodePageEntry{949, "CP949"},
    CodePageEntry{950, "BIG5"},
    CodePageEntry{1026, "IBM1026"},
    CodePageEntry{1047, "IBM1047"},
    CodePageEntry{1140, "IBM1140"},
    CodePageEntry{1141, "IBM1141"},
    CodePageEntry{1142, "IBM1142"},
    CodePageEntry{1143, "IBM1143"},
    CodePageEntry{1144, "IBM1144"},
    CodePageEntry{1145, "IBM1145"},
    CodePageEntry{1146, "IBM1146"},
    CodePageEntry{1147, "IBM1147"},
    CodePageEntry{1148, "IBM1148"},
    CodePageEntry{1149, "IBM1149"},
    CodePageEntry{1200, "UTF-16LE"},
    CodePageEntry{1201, "UTF-16BE"},
    CodePageEntry{1250, "CP1250"},
    CodePageEntry{1251, "CP1251"},
    CodePageEntry{1252, "CP1252"},
    CodePageEntry{1253, "CP1253"},
    CodePageEntry{1254, "CP1254"},
    CodePageEntry{1255, "CP1255"},
    CodePageEntry{1256, "CP1256"},
    CodePageEntry{1257, "CP1257"},
    CodePageEntry{1258, "CP1258"},
    CodePageEntry{1361, "JOHAB"},
    CodePageEntry{10000, "MACINTOSH"},
    CodePageEntry{10001, ""},  // Mac Japanese
    CodePageEntry{10002, ""},  // Mac Traditional Chinese
    CodePageEntry{10003, ""},  // Mac Korean
    CodePageEntry{10004, ""},  // Mac Arabic
    CodePageEntry{10005, ""},  // Mac Hebrew
    CodePageEntry{10006, ""},  // Mac Greek
    CodePageEntry{10007, "MAC-CYRILLIC"},
    CodePageEntry{10008, ""},  // Mac Simplified Chinese
    CodePageEntry{10029, "MAC-CENTRALEUROPE"},
    CodePageEntry{10079, "MAC-IS"},
    CodePageEntry{10081, ""},  // Mac Turkish
    CodePageEntry{12000, "UTF-32LE"},
    CodePageEntry{12001, "UTF-32BE"},
    CodePageEntry{20000, ""},  // CNS Taiwan
    CodePageEntry{20002, ""},  // Eten Taiwan
    CodePageEntry{20105, ""},  // IA5 IRV (differs from ASCII at 0x24)
    CodePageEntry{20106, "ISO646-DE"},
    CodePageEntry{20107, "ISO646-SE"},
    CodePageEntry{20108, "ISO646-NO"},
    CodePageEntry{20127, "ASCII"},
    CodePageEntry{20273, "IBM273"},
    CodePageEntry{20277, "IBM277"},
    CodePageEntry{20278, "IBM278"},
    CodePageEntry{20280, "IBM280"},
    CodePageEntry{20284, "IBM284"},
    CodePageEntry{20285, "IBM285"},
    CodePageEntry{20290, "IBM290"},
    CodePageEntry{20420, "IBM420"},
    CodePageEntry{20423, "IBM423"},
    CodePageEntry{20424, "IBM424"},
    CodePageEntry{20833, ""},  // EBCDIC Korean Extended
    CodePageEntry{20838, ""},  // EBCDIC Thai
    CodePageEntry{20866, "KOI8-R"},
    CodePageEntry{20871, "IBM871"},
    CodePageEntry{20880, "IBM880"},
    CodePageEntry{20905, "IBM905"},
    CodePageEntry{21025, "IBM1025"},
    CodePageEntry{21866, "KOI8-U"},
    CodePageEntry{28591, "ISO-8859-1"},
    CodePageEntry{28592, "ISO-8859-2"},
    CodePageEntry{28593, "ISO-8859-3"},
    CodePageEntry{28594, "ISO-8859-4"},
    CodePageEntry{28595, "ISO-8859-5"},
    CodePageEntry{28596, "ISO-8859-6"},
    CodePageEntry{28597, "ISO-8859-7"},
    CodePageEntry{28598, "ISO-8859-8"},
    CodePageEntry{28599, "ISO-8859-9"},
    CodePageEntry{28603, "ISO-8859-13"},
    CodePageEntry{28605, "ISO-8859-15"},
    CodePageEntry{38598, "ISO-8859-8"},   // logical order: the same bytes as 28598
    CodePageEntry{50220, "ISO-2022-JP"},
    CodePageEntry{50221, "ISO-2022-JP"},  // near match: no one-byte katakana escapes
    CodePageEntry{50222, "ISO-2022-JP"},  // near match: no SO/SI katakana
    CodePageEntry{50225, "ISO-2022-KR"},
    CodePageEntry{50930, "IBM930"},
    CodePageEntry{50931, ""},  // EBCDIC Japanese and US-Canada
    CodePageEntry{50933, "IBM933"},
    CodePageEntry{50935, "IBM935"},
    CodePageEntry{50937, "IBM937"},
    CodePageEntry{50939, "IBM939"},
    CodePageEntry{51932, "EUC-JP"},
    CodePageEntry{51936, "EUC-CN"},
    CodePageEntry{51949, "EUC-KR"},
    CodePageEntry{52936, ""},  // HZ-GB-2312
    CodePageEntry{54936, "GB18030"},
    CodePageEntry{57002, ""},  // ISCII Devanagari
    CodePageEntry{57003, ""},  // ISCII Bengali
    CodePageEntry{57004, ""},  // ISCII Tamil
    CodePageEntry{57005, ""},  // ISCII Telugu
    CodePageEntry{57006, ""},  // ISCII Assamese
    CodePageEntry{57007, ""},  // ISCII Oriya
    CodePageEntry{57008, ""},  // ISCII Kannada
    CodePageEntry{57009, ""},  // ISCII Malayalam
    CodePageEntry{57010, ""},  // ISCII Gujarati
    CodePageEntry{57011, ""},  // ISCII Punjabi
    CodePageEntry{65000, "UTF-7"},
    CodePageEntry{65001, "UTF-8"},
};

constexpr bool ascendingWithoutDuplicates() {
  for (std::size_t i = 1; i < kCodePages.size(); ++i)
    if (kCodePages[i - 1].codePage >= kCodePages[i].codePage) return false;
  return true;
}
static_assert(ascendingWithoutDuplicates(), "the table is searched by binary search");

}  // namespace

std::span<const CodePageEntry> knownCodePages() { return kCodePages; }

namespace detail {

const CodePageEntry* findCodePageEntry(UINT codePage) {
  auto it = std::lower_bound(kCodePages.begin(), kCodePages.end(), codePage,
                             [](const CodePageEntry& e, UINT cp) { return e.codePage < cp; });
  return it != kCodePages.end() && it->codePage == codePage ? &*it : nullptr;
}

}  // namespace detail

}  // namespace qz::plat
