// The file control's text conversions; see qz/filectl/text.h.
#include "qz/filectl/text.h"

#include "qz/common/charset_table.h"
#include "qz/common/decimal.h"
#include "qz/filectl/errors.h"
#include "qz/common/line.h"
#include "qz/plat/codepage.h"
#include "qz/plat/registry.h"

namespace qz::filectl {

// The registry value may be stored as a string or as a number. The string form is tried first, and
// 0 stands for no readable value.
int browserMajorVersion() {
  if (auto text = plat::regReadString(plat::kHkeyLocalMachine, kVersionVectorKey,
                                      kVersionVectorValue)) {
    // Read as atoi reads it: leading blanks, digits up to the first other character.
    return common::decimalValue(*text, common::Overflow::Zero);
  }
  if (auto number = plat::regReadDword(plat::kHkeyLocalMachine, kVersionVectorKey,
                                       kVersionVectorValue)) {
    return static_cast<int>(*number);
  }
  return 0;
}

// Returns -1 when there is no site or no charset; pageConversionCodePage turns that into a
// fallback. The browser version is read again on each call because it selects the charset
// conditions.
int GetCurCodePage(plat::host::Site* site) {
  if (site == nullptr) return -1;
  auto charset = site->documentCharset();
  if (!charset) return -1;
  return common::fileControlCodePageOfCharset(*charset,
                                              common::charsetConditions(browserMajorVersion()));
}

// Turns a page result into a usable code page. A positive value is taken without an installed
// check; 0 or -1 tries the primary fallback, then the secondary, then the system ANSI page.
UINT pageConversionCodePage(int pageCodePage) {
  if (pageCodePage > 0) return static_cast<UINT>(pageCodePage);
  if (plat::isCodePageInstalled(kFallbackPagePrimary)) return kFallbackPagePrimary;
  if (plat::isCodePageInstalled(kFallbackPageSecondary)) return kFallbackPageSecondary;
  return plat::ansiCodePage();
}

// Whatever made the conversion fail, the caller sees kErrMalloc and empty bytes, so test ok()
// before using them.
Converted qz_VR_ToMultiCharWithCP(UINT codePage, std::u16string_view text) {
  auto bytes = plat::wideToBytes(codePage, text);
  if (!bytes) return Converted{{}, kErrMalloc};
  return Converted{std::move(*bytes), 0};
}

Converted toAnsi(std::u16string_view text) {
  return qz_VR_ToMultiCharWithCP(plat::kCodePageAnsi, text);
}

Converted qz_VR_ToMultiChar(plat::host::Site* site, std::u16string_view text) {
  return qz_VR_ToMultiCharWithCP(pageConversionCodePage(GetCurCodePage(site)), text);
}

// A failed conversion gives an empty text, which callers cannot tell from empty input.
std::u16string fromAnsi(std::string_view bytes) {
  auto wide = plat::bytesToWide(plat::kCodePageAnsi, bytes);
  return wide ? std::move(*wide) : std::u16string();
}

}  // namespace qz::filectl
