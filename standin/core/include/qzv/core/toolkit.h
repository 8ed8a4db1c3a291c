// Toolkit helpers the other parts of the core build on: the wiping byte and text types, hex and
// Base64 codecs, hashing and CBC block encryption by the system's algorithm numbers, and the
// toolkit's per-thread last error reason (QKA_GetErrReason).
//
// Functions marked QZ_EXPORT are visible outside the core as well, for the tests.
//
// Contracts: functions that can fail return 0 or a negative QKA_ERR_* code of qzv/toolkit.h and
// record a reason for the calling thread; decoders return false for any malformed input and leave
// their output empty. Nothing here logs or keeps the bytes it is given.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/secret.h"
#include "qzv/toolkit.h"

namespace qzv::core {

// --- Byte vectors and texts that wipe themselves (qz/plat/secret.h) ----------------------------

using Bytes = qz::plat::SecretBytes;
using SecretString = qz::plat::SecretString;
using ByteView = std::span<const unsigned char>;

inline ByteView viewOf(const BIN* bin) {
  return bin && bin->data ? ByteView(bin->data, bin->length) : ByteView();
}
inline ByteView viewOf(std::string_view text) {
  return ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// --- Hex ----------------------------------------------------------------------------------------

enum class HexCase { Upper, Lower };

// Writes 2 * in.size() hex digits to out (no terminator); out must have room for them.
QZ_EXPORT void hexEncodeInto(ByteView in, char* out, HexCase letterCase = HexCase::Upper);
QZ_EXPORT SecretString hexEncode(ByteView in, HexCase letterCase = HexCase::Upper);
// Either case; an odd length or any other character is refused.
QZ_EXPORT bool hexDecode(std::string_view text, Bytes& out);

// --- Base64 (RFC 4648) --------------------------------------------------------------------------

enum class Base64Alphabet {
  Standard,   // "+/" with "=" padding
  UrlNoPad,   // "-_" without padding
};

QZ_EXPORT std::size_t base64EncodedSize(std::size_t n,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard);
QZ_EXPORT SecretString base64Encode(ByteView in,
                                    Base64Alphabet alphabet = Base64Alphabet::Standard);
// Strict: the alphabet's characters only (blanks, tabs, CR and LF are skipped when
// skipWhitespace), padding exactly as the alphabet requires, unused trailing bits zero.
QZ_EXPORT bool base64Decode(std::string_view text, Bytes& out,
                  Base64Alphabet alphabet = Base64Alphabet::Standard, bool skipWhitespace = false);

// --- Hashes by number ---------------------------------------------------------------------------

// The digest of a hash number (1 MD5 ... 5 SHA-512), or nullptr.
QZ_EXPORT const EVP_MD* digestByNumber(int number);
// 0, QKA_ERR_UNKNOWN_ALGORITHM or QKA_ERR_CRYPTO.
QZ_EXPORT int hashByNumber(int number, ByteView in, Bytes& out);

// --- Block ciphers by number --------------------------------------------------------------------

inline constexpr std::size_t kCipherBlockSize = 16;
// Largest input of one block-cipher call (the allocator's limit less the padding block).
inline constexpr std::size_t kMaxCipherInput = (std::size_t{1} << 31) - kCipherBlockSize;

struct BlockAlgorithm {
  int number;
  const char* name;      // for reasons and logs: "AES-256", ...
  std::size_t keyBytes;  // taken from the front of the caller's key buffer
  const EVP_CIPHER* (*cipher)();
};

// The table row of a block number (1, 2, 3, 6, 7, 8), or nullptr.
QZ_EXPORT const BlockAlgorithm* blockAlgorithmByNumber(int number);

enum class Padding { Pkcs7, None };

// CBC with the algorithm's key taken from the front of key and the IV from the front of iv.
// 0, QKA_ERR_UNKNOWN_ALGORITHM, QKA_ERR_KEY_LENGTH, QKA_ERR_IV_LENGTH, QKA_ERR_MEMORY,
// QKA_ERR_CRYPTO; decryption also QKA_ERR_DECRYPT (length not a non-zero multiple of 16 with
// PKCS#7, any multiple with None; bad padding).
QZ_EXPORT int blockEncrypt(int number, ByteView key, ByteView iv, ByteView in, Bytes& out,
                 Padding padding = Padding::Pkcs7);
QZ_EXPORT int blockDecrypt(int number, ByteView key, ByteView iv, ByteView in, Bytes& out,
                 Padding padding = Padding::Pkcs7);

// --- Optional cipher modules -------------------------------------------------------------------

// The folder in which QKA_NEAT_SetPath / QKA_NES_SetPath last found their module ("" when no
// call has succeeded): the channel offers a module's cipher suites only when it was found.
enum class CipherModule { Neat, Nes };
QZ_EXPORT std::string cipherModuleFolder(CipherModule module);

// --- Last error reason --------------------------------------------------------------------------

// Records code and reason (cut to kMaxReasonLength) as the calling thread's last failure and
// returns code, so a failing path reads "return fail(QKA_ERR_..., "why");". Reasons never carry
// secret values.
inline constexpr std::size_t kMaxReasonLength = 255;
QZ_EXPORT int fail(int code, std::string_view reason);
// The general text of a QKA_ERR_* code ("unknown error" for others).
QZ_EXPORT const char* generalReason(int code);

}  // namespace qzv::core
