// Hex and Base64 codecs of the toolkit (internal; the exported forms are in bin.cpp).
#include <array>
#include <cstdint>

#include "qzv/core/toolkit.h"

namespace qzv::core {
namespace {

// Turns bytes into hex or Base64 text and back. The encoders compute the exact text length first
// and then write through a bare pointer, so the size formulas and the writing loops must change
// together. The decoders empty the caller's buffer, fill it, and leave it empty when they return
// false; they record no error reason, which is left to the caller. Base64 decoding looks each
// character up in one of four constant tables, picked by alphabet and white-space rule. Nothing
// here keeps mutable state between calls.
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Accepts both letter cases, whichever one the encoder wrote: 'B' and 'b' both give 11. The -1
// lets hexDecode detect a foreign character with a sign test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers must stay negative: base64Decode ORs four table values and takes a negative result
// to mean that at least one was not a digit.
constexpr int kInvalid = -1;
constexpr int kSkip = -2;

using DecodeTable = std::array<int, 256>;

// Character -> 6-bit value, kInvalid, or kSkip (white space when it may be skipped).
constexpr DecodeTable makeDecodeTable(const char* chars, bool skipWhitespace) {
  DecodeTable table{};
  // Without this fill a foreign character would keep the value 0 and decode as 'A'.
  table.fill(kInvalid);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
  if (skipWhitespace)
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = kSkip;
  return table;
}

constexpr DecodeTable kStandardStrict = makeDecodeTable(kStandardAlphabet, false);
constexpr DecodeTable kStandardSkipping = makeDecodeTable(kStandardAlphabet, true);
constexpr DecodeTable kUrlStrict = makeDecodeTable(kUrlAlphabet, false);
constexpr DecodeTable kUrlSkipping = makeDecodeTable(kUrlAlphabet, true);

const DecodeTable& decodeTable(Base64Alphabet alphabet, bool skipWhitespace) {
  if (alphabet == Base64Alphabet::Standard)
    return skipWhitespace ? kStandardSkipping : kStandardStrict;
  return skipWhitespace ? kUrlSkipping : kUrlStrict;
}

}  // namespace

// The caller provides room for two characters per byte; no terminator is written. The byte 0x3f
// becomes "3F" or "3f".
void hexEncodeInto(ByteView in, char* out, HexCase letterCase) {
  const char* digits = letterCase == HexCase::Upper ? kUpperDigits : kLowerDigits;
  for (unsigned char b : in) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0x0f];
  }
}

SecretString hexEncode(ByteView in, HexCase letterCase) {
  SecretString text(in.size() * 2, '\0');
  hexEncodeInto(in, text.data(), letterCase);
  return text;
}

bool hexDecode(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    // Both digits are checked before the shift, since -1 would otherwise mix into the byte. Bytes
    // already decoded are dropped, so no partial result remains.
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// The standard alphabet pads to whole groups of four, the URL alphabet writes no padding: 4 bytes
// need 8 characters in the first and 6 in the second, 5 bytes need 8 and 7.
std::size_t base64EncodedSize(std::size_t n, Base64Alphabet alphabet) {
  if (alphabet == Base64Alphabet::Standard) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

SecretString base64Encode(ByteView in, Base64Alphabet alphabet) {
  const char* chars = alphabet == Base64Alphabet::Standard ? kStandardAlphabet : kUrlAlphabet;
  SecretString text(base64EncodedSize(in.size(), alphabet), '\0');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = chars[v >> 18 & 63];
    *out++ = chars[v >> 12 & 63];
    *out++ = chars[v >> 6 & 63];
    *out++ = chars[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, so the unused low bits of the last digit are zero, as
    // base64Decode demands. The single byte 0x4d gives digits 19 and 16, "TQ", then "==" in the
    // standard alphabet.
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *out++ = chars[v >> 18 & 63];
    *out++ = chars[v >> 12 & 63];
    if (rest == 2) *out++ = chars[v >> 6 & 63];
    if (alphabet == Base64Alphabet::Standard) {
      *out++ = '=';
      if (rest == 1) *out++ = '=';
    }
  }
  return text;
}

bool base64Decode(std::string_view text, Bytes& out, Base64Alphabet alphabet, bool skipWhitespace) {
  out.clear();
  const auto& table = decodeTable(alphabet, skipWhitespace);
  // Room for every character being a digit; cut to the bytes produced at the end.
  out.resize((text.size() + 3) / 4 * 3);
  unsigned char* bytes = out.data();
  std::size_t produced = 0;
  uint32_t acc = 0;
  std::size_t digits = 0;   // significant characters read
  std::size_t padding = 0;  // "=" read (only at the end)
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    // Four digits in a row at a group boundary, before any "=": one step (the common case).
    if (digits % 4 == 0 && padding == 0 && i + 4 <= size) {
      const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      // A negative value sets the sign bit of the OR. Such a group falls through to the code
      // below, which takes one character and sorts out white space, padding and errors.
      if ((a | b | c | d) >= 0) {
        const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        bytes[produced++] = static_cast<unsigned char>(v >> 16);
        bytes[produced++] = static_cast<unsigned char>(v >> 8);
        bytes[produced++] = static_cast<unsigned char>(v);
        digits += 4;
        // The loop's own increment adds the fourth step.
        i += 3;
        continue;
      }
    }
    const unsigned char c = in[i];
    // In the URL alphabet "=" is not special: it reaches the table, is invalid there and is
    // refused.
    if (c == '=' && alphabet == Base64Alphabet::Standard) {
      ++padding;
      continue;
    }
    const int v = table[c];
    if (v == kSkip) continue;
    if (v == kInvalid || padding > 0) {  // a digit after "=" is as wrong as a foreign character
      out.clear();
      return false;
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    // A group interrupted by white space is completed here; the count is then back on a multiple
    // of four and the fast step can resume.
    if (++digits % 4 == 0) {
      bytes[produced++] = static_cast<unsigned char>(acc >> 16);
      bytes[produced++] = static_cast<unsigned char>(acc >> 8);
      bytes[produced++] = static_cast<unsigned char>(acc);
      acc = 0;
    }
  }
  const std::size_t rest = digits % 4;
  // Standard text must carry its exact padding: two leftover digits need "==", three need "=",
  // none allows none.
  const bool padOk = alphabet == Base64Alphabet::Standard
                         ? (rest == 0 ? padding == 0 : padding == 4 - rest)
                         : padding == 0;
  // One leftover character cannot hold a byte; the unused low bits must be zero, so that every
  // byte string has exactly one accepted text.
  const bool tailOk =
      rest == 0 || (rest == 2 && (acc & 0x0f) == 0) || (rest == 3 && (acc & 0x03) == 0);
  if (!padOk || !tailOk) {
    out.clear();
    return false;
  }
  // Two digits hold 12 bits, of which the upper 8 are the byte: "TQ==" leaves 0x4d0, and the shift
  // by 4 gives 0x4d. "TR==" would leave 0x4d1 and has been refused above.
  if (rest == 2) bytes[produced++] = static_cast<unsigned char>(acc >> 4);
  if (rest == 3) {
    bytes[produced++] = static_cast<unsigned char>(acc >> 10);
    bytes[produced++] = static_cast<unsigned char>(acc >> 2);
  }
  out.resize(produced);
  qz::plat::secureWipe(&acc, sizeof acc);
  return true;
}

}  // namespace qzv::core
