// The data protection line as the gateway uses it: the channel library's VRQZ_Encrypt_Base64 /
// VRQZ_Decrypt_Base64, called in the stand-in core (the same functions QzvSSL.dll exports).
// Plain bytes come back in a buffer that wipes itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qzv/channel.h"
#include "qzv/core/textforms.h"
#include "qzv/core/toolkit.h"

extern "C" decltype(::VRQZ_Encrypt_Base64) qzv_VRQZ_Encrypt_Base64;
extern "C" decltype(::VRQZ_Decrypt_Base64) qzv_VRQZ_Decrypt_Base64;
extern "C" decltype(::VRSSL_Free) qzv_VRSSL_Free;

namespace qz::gateway {

// 0 with the line, or the library's negative code.
inline int encryptLine(const CipherSpec& spec, std::string_view plain, std::string& line) {
  char* text = nullptr;
  const int rc = qzv_VRQZ_Encrypt_Base64(&spec, reinterpret_cast<const uint8_t*>(plain.data()),
                                         plain.size(), &text);
  if (rc == 0 && text) line.assign(text);
  qzv_VRSSL_Free(text);
  return rc != 0 ? rc : (text ? 0 : QZV_LINE_NO_MEMORY);
}

// The exact length of the line of n plain bytes under a hash number (the line format's rule).
inline std::size_t lineLengthOf(std::size_t n, int hashAlgorithm) {
  return qzv::core::lineLength(n, hashAlgorithm);
}

// The longest line that can decrypt under any key set (the longest plain text, the longer tag),
// with room for a carriage return before its line feed.
inline std::size_t longestLegalLine() {
  constexpr int kLongTagHash = 2;
  return lineLengthOf(QZV_LINE_MAX_PLAIN, kLongTagHash) + 1;
}

// 0 with the plain bytes, or QZV_LINE_FAILED.
inline int decryptLine(const CipherSpec& spec, std::string_view line, qzv::core::Bytes& plain) {
  plain.clear();
  const std::string text(line);  // the library takes a zero-terminated line
  uint8_t* bytes = nullptr;
  size_t n = 0;
  const int rc = qzv_VRQZ_Decrypt_Base64(&spec, text.c_str(), &bytes, &n);
  if (rc == 0 && bytes) plain.assign(bytes, bytes + n);
  qzv_VRSSL_Free(bytes);
  return rc;
}

}  // namespace qz::gateway
