// Case operations on code-page byte text that touch ASCII letters only; see qz/plat/codepage.h.
//
// Double-byte pages put trail bytes in the ASCII letter range (949 "갂" is 0x81 0x41, 932 "ア" is
// 0x83 0x41), so the text is walked character by character and a lead byte carries its trail
// byte past the case mapping unchanged.
#include <algorithm>

#include "qz/plat/codepage.h"

namespace qz::plat {
namespace {

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the character at text[i]: 2 for a lead byte with a trail byte after it, else 1
// (a lead byte at the very end stands alone).
std::size_t charLength(std::string_view text, std::size_t i, UINT codePage) {
  return i + 1 < text.size() && isLeadByte(codePage, static_cast<unsigned char>(text[i])) ? 2 : 1;
}

std::string mapAscii(std::string_view text, UINT codePage, char (*map)(char)) {
  codePage = codePage == kCodePageAnsi ? ansiCodePage() : codePage;
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t n = charLength(text, i, codePage);
    if (n == 1) out[i] = map(out[i]);
    i += n;
  }
  return out;
}

}  // namespace

bool isLeadByte(UINT codePage, unsigned char byte) {
  switch (codePage == kCodePageAnsi ? ansiCodePage() : codePage) {
    case 932:
      return inRange(byte, 0x81, 0x9F) || inRange(byte, 0xE0, 0xFC);
    case 936:
    case 949:
    case 950:
    case 54936:  // four-byte forms walk as two pairs: both halves start with 0x81..0xFE
      return inRange(byte, 0x81, 0xFE);
    case 1361:
      return inRange(byte, 0x84, 0xD3) || inRange(byte, 0xD8, 0xDE) || inRange(byte, 0xE0, 0xF9);
    default:
      return false;
  }
}

std::string upperAscii(std::string_view text, UINT codePage) {
  return mapAscii(text, codePage, asciiUpper);
}

std::string lowerAscii(std::string_view text, UINT codePage) {
  return mapAscii(text, codePage, asciiLower);
}

int compareAsciiNoCase(std::string_view a, std::string_view b, UINT codePage) {
  codePage = codePage == kCodePageAnsi ? ansiCodePage() : codePage;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t na = charLength(a, i, codePage);
    std::size_t nb = charLength(b, j, codePage);
    // Bytes of a double-byte character compare as they are; single bytes by their lower case.
    for (std::size_t k = 0; k < std::max(na, nb); ++k) {
      if (k >= na || k >= nb) return na < nb ? -1 : 1;  // a lone lead byte at the end sorts first
      auto ca = static_cast<unsigned char>(na == 1 ? asciiLower(a[i + k]) : a[i + k]);
      auto cb = static_cast<unsigned char>(nb == 1 ? asciiLower(b[j + k]) : b[j + k]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    i += na;
    j += nb;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace qz::plat
