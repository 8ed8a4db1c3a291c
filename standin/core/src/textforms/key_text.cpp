// Key text: EncodeKeyPlain, EncodeKeyProtected, DecodeKeyText (QzvSSL).
#include <cstring>
#include <string_view>

#include "qzv/channel.h"
#include "qzv/core/api.h"
#include "qzv/core/local_secret.h"
#include "qzv/core/toolkit.h"
#include "textforms/sealed.h"

namespace qzv::core {
namespace {

// Not a hex digit, so the first character alone tells qzv_DecodeKeyText which form it has.
constexpr char kProtectedMark = '*';
constexpr std::string_view kAadPrefix = "QZKT1";

// "QZKT1" || u8(n): binds the length into the tag, so a text cannot stand for a shorter key.
Bytes keyTextAad(std::size_t n) {
  Bytes aad(kAadPrefix.begin(), kAadPrefix.end());
  // A key of 32 bytes gives "QZKT1" followed by the byte 0x20.
  aad.push_back(static_cast<unsigned char>(n));
  return aad;
}

// Does not check the room in `out`: the caller must provide text.size() + 1 bytes.
void copyText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

}  // namespace
}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_EncodeKeyPlain(const uint8_t* bytes, size_t n, char out[QZV_KEY_TEXT_SIZE]) {
  if (!out) return QZV_KEYTEXT_BAD_TEXT;
  out[0] = '\0';
  if ((!bytes && n > 0) || n > QZV_KEY_TEXT_MAX_PLAIN_BYTES) return QZV_KEYTEXT_BAD_TEXT;
  hexEncodeInto(ByteView(bytes, n), out, HexCase::Upper);
  // Each byte takes two digits, so 16 bytes end at out[32]; n = 0 leaves the empty text, which has
  // no mark.
  out[2 * n] = '\0';
  return 0;
}
QZV_SAME_SIGNATURE(EncodeKeyPlain);

QZV_API int qzv_EncodeKeyProtected(const uint8_t* bytes, size_t n, char out[QZV_KEY_TEXT_SIZE]) {
  if (!out) return QZV_KEYTEXT_BAD_TEXT;
  out[0] = '\0';
  if ((!bytes && n > 0) || n > QZV_KEY_TEXT_MAX_PROTECTED_BYTES) return QZV_KEYTEXT_BAD_TEXT;
  DerivedKey key;
  if (deriveLocalKey(kKeyTextPurpose, key) != 0) return QZV_KEYTEXT_NO_SECRET;
  Bytes box;
  // The length bound here is not stored in the text; decoding works it out again from the box
  // size.
  if (!sealed::seal(key, keyTextAad(n), ByteView(bytes, n), box)) return QZV_KEYTEXT_NO_SECRET;
  SecretString text(1, kProtectedMark);
  text += base64Encode(box, Base64Alphabet::UrlNoPad);
  copyText(text, out);  // at most 1 + ceil(4 * 91 / 3) = 123 characters
  return 0;
}
QZV_SAME_SIGNATURE(EncodeKeyProtected);

QZV_API int qzv_DecodeKeyText(const char* text, uint8_t* out, size_t cap) {
  if (!text || (!out && cap > 0)) return QZV_KEYTEXT_BAD_TEXT;
  // Reads at most one character past the limit, enough to tell a text that is too long without
  // running through an unterminated buffer.
  const std::string_view view(text, strnlen(text, QZV_KEY_TEXT_MAX + 1));
  if (view.size() > QZV_KEY_TEXT_MAX) return QZV_KEYTEXT_BAD_TEXT;

  Bytes bytes;
  if (!view.empty() && view.front() == kProtectedMark) {
    Bytes box;
    if (!base64Decode(view.substr(1), box, Base64Alphabet::UrlNoPad) ||
        box.size() < sealed::kOverhead)
      return QZV_KEYTEXT_BAD_TEXT;
    // The size test above must come first, or this unsigned subtraction would wrap around.
    const std::size_t n = box.size() - sealed::kOverhead;
    DerivedKey key;
    if (deriveLocalKey(kKeyTextPurpose, key) != 0) return QZV_KEYTEXT_NO_SECRET;
    if (!sealed::open(key, keyTextAad(n), box, bytes)) return QZV_KEYTEXT_BAD_TEXT;
  } else if (!hexDecode(view, bytes)) {
    return QZV_KEYTEXT_BAD_TEXT;
  }
  // Checked before copying, so a buffer that is too small stays untouched.
  if (bytes.size() > cap) return QZV_KEYTEXT_TOO_SMALL;
  // An empty key is valid and returns 0; `out` may then be null, which memcpy does not allow.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}
QZV_SAME_SIGNATURE(DecodeKeyText);
