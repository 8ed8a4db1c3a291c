// The text conversions of the file control's members: script text (UTF-16) to byte strings in
// the system ANSI code page, in the page's code page (qz_VR_ToMultiChar) or in a code page the
// page names (qz_VR_ToMultiCharWithCP), and the page code page itself (GetCurCodePage).
//
// The page code page comes from the control's host site: the document's character set, looked up
// in the charset table with the browser version (the value "IE" of the browser's Version Vector
// key, read as a number; missing: 0) and the system version as the rows' conditions.
//
// Ownership: results are returned by value; the site belongs to the caller.
// Return contract: conversions return the bytes, or kErrMalloc (122) when the text cannot be
// converted (no converter for the page, or an input beyond the converter's limit).
// GetCurCodePage returns a code page, 0 when no row matches, or -1 when a step fails.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "qz/plat/host/site.h"
#include "qz/plat/wintypes.h"

namespace qz::filectl {

// Where the browser version is read.
inline constexpr std::string_view kVersionVectorKey =
    "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector";
inline constexpr std::string_view kVersionVectorValue = "IE";

// The fallback pages of qz_VR_ToMultiChar, in order of preference.
inline constexpr UINT kFallbackPagePrimary = 949;
inline constexpr UINT kFallbackPageSecondary = 932;

// Bytes, or the control's error code.
struct Converted {
  std::string bytes;
  int error = 0;
  bool ok() const { return error == 0; }
};

// The browser's major version: "IE" of the Version Vector key (HKEY_LOCAL_MACHINE) read as a
// decimal number (a text such as "8.0000" reads 8; a number value as it is); 0 when missing.
int browserMajorVersion();

// GetCurCodePage: -1 without a site or when the site cannot give the document's character set.
int GetCurCodePage(plat::host::Site* site);

// The page a page code page converts with: the page itself when above 0; otherwise 949 when
// installed, else 932 when installed, else the system ANSI page.
UINT pageConversionCodePage(int pageCodePage);

// Conversion with the system ANSI code page.
Converted toAnsi(std::u16string_view text);
// Conversion with an explicit code page (qz_VR_ToMultiCharWithCP).
Converted qz_VR_ToMultiCharWithCP(UINT codePage, std::u16string_view text);
// Conversion with the page code page (qz_VR_ToMultiChar).
Converted qz_VR_ToMultiChar(plat::host::Site* site, std::u16string_view text);

// Bytes in the system ANSI code page to script text (unconvertible bytes become U+FFFD).
std::u16string fromAnsi(std::string_view bytes);

}  // namespace qz::filectl
