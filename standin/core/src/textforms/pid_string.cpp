// The encoded session value (";;" form): the core's encoder for the engine, the decoder behind
// GetDecPidStr.
#include <cstring>

#include "qz/common/decimal.h"
#include "qzv/core/local_secret.h"
#include "qzv/core/textforms.h"
#include "textforms/sealed.h"

namespace qzv::core {
namespace {

constexpr std::string_view kMark = ";;";
// A session value is at most 1023 bytes; more cannot be ours.
constexpr std::size_t kMaxTokenLength = 1023;

bool isUrlBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A decimal process id (1 to 10 digits, fitting 32 bits).
bool parsePid(std::string_view digits, uint32_t& pid) {
  // Ten digits is the length of 4294967295, the largest 32-bit value, so anything longer is
  // refused before conversion.
  if (digits.size() > 10) return false;
  const auto value = qz::common::exactDecimal<uint32_t>(digits);
  if (value) pid = *value;
  return value.has_value();
}

}  // namespace

// Seals plain, a colon and the pid as one message, then writes the mark and the box in base64url.
// Plain "abc" with pid 42 gives the 6-byte message "abc:42", a 34-byte box and, behind the mark,
// 46 characters. The nonce is random, so encoding the same input again gives a different text.
int encodePidString(std::string_view plain, uint32_t pid, std::string& out) {
  out.clear();
  // decodePidString refuses a message with a zero byte, so such a plain could be sealed but not
  // read back.
  if (plain.size() > kMaxPidPlain || plain.find('\0') != std::string_view::npos) return -1;
  SecretString message(plain);
  message += ':';
  message += std::to_string(pid);
  DerivedKey key;
  if (deriveLocalKey(kPidStringPurpose, key) != 0) return QZV_KEYTEXT_NO_SECRET;
  Bytes box;
  if (!sealed::seal(key, {}, viewOf(std::string_view(message)), box)) return QZV_KEYTEXT_NO_SECRET;
  out = kMark;
  out += std::string_view(base64Encode(box, Base64Alphabet::UrlNoPad));
  return 0;
}

int decodePidString(std::string_view value, std::string& out) {
  out.clear();
  if (value.substr(0, kMark.size()) != kMark) return -1;
  value.remove_prefix(kMark.size());
  std::size_t end = 0;
  while (end < value.size() && isUrlBase64Char(value[end])) ++end;
  // The token stops at the first character outside the alphabet: ";;AAAA:42" splits into "AAAA"
  // and ":42".
  const std::string_view token = value.substr(0, end);
  const std::string_view rest = value.substr(end);
  if (token.empty() || token.size() > kMaxTokenLength) return -1;

  // What may follow: nothing, or ":" and the pid the caller appended.
  uint32_t appendedPid = 0;
  const bool hasAppended = !rest.empty();
  if (hasAppended && (rest.front() != ':' || !parsePid(rest.substr(1), appendedPid))) return -1;

  Bytes box, message;
  DerivedKey key;
  if (!base64Decode(token, box, Base64Alphabet::UrlNoPad) ||
      deriveLocalKey(kPidStringPurpose, key) != 0 || !sealed::open(key, {}, box, message))
    return -1;
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  // The last colon is the one the encoder added; plain may hold others, as in "a:b:42" with pid
  // 42.
  const std::size_t colon = text.rfind(':');
  uint32_t embeddedPid = 0;
  if (text.find('\0') != std::string_view::npos || colon == std::string_view::npos ||
      !parsePid(text.substr(colon + 1), embeddedPid))
    return -1;
  // The appended pid stands outside the box and is not covered by its tag, so it counts only when
  // it equals the sealed one.
  if (hasAppended && appendedPid != embeddedPid) return -1;
  // The caller gets the whole message, "abc:42", not just the plain part.
  out.assign(text);
  return 0;
}

}  // namespace qzv::core
