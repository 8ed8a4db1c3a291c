// The text forms of the channel library for the rest of the core: the data protection line with
// caller-chosen associated data (engine tokens bind letter, session id and method into it), the
// encoded session value (";;" form) and the protected key text.
//
// The line (see qzv/channel.h for the exported form):
//   T = HMAC-SHA-256(mac_key || init_vector,
//                    "QZV1|" || u8(block) || u8(M) || AD || u64be(n) || X)[0..M)
//   line = Base64(CBC(key, T[0..16), PKCS#7(X))) "." Base64(T)
// Encoded session value: ";;" + base64url(nonce || AES-256-GCM(K_pid, plain ":" pid) || tag),
// K_pid = HKDF(local secret, "QZV1 pid string").
//
// Contract: 0 or the negative codes of qzv/channel.h (QZV_LINE_*, QZV_KEYTEXT_*); decoders give
// one failure code for every kind of damage and leave their output empty.
//
// Functions marked QZ_EXPORT are visible outside the core as well, for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qzv/channel.h"
#include "qzv/core/toolkit.h"

namespace qzv::core {

// Tag length of a hash number: 16 for 1, else 20.
QZ_EXPORT std::size_t lineTagLength(int hashAlgorithm);

// Exact length of the line of n plain bytes: 4 * (ceil(L/3) + floor(M/3)) + 5.
QZ_EXPORT std::size_t lineLength(std::size_t n, int hashAlgorithm);

// Encrypts plain into a line. 0, QZV_LINE_BAD_SPEC or QZV_LINE_BAD_ARGUMENT.
QZ_EXPORT int encryptLine(const CipherSpec& spec, ByteView associatedData, ByteView plain,
                          SecretString& line);

// Decrypts a line. 0 or QZV_LINE_FAILED (plain left empty).
QZ_EXPORT int decryptLine(const CipherSpec& spec, ByteView associatedData, std::string_view line,
                          Bytes& plain);

// Largest plain text of an encoded session value (keeps the value under 760 characters).
inline constexpr std::size_t kMaxPidPlain = 511;

// ";;" form of plain + ":" + pid (decimal). 0, -1 (plain too long or holding a NUL) or
// QZV_KEYTEXT_NO_SECRET.
QZ_EXPORT int encodePidString(std::string_view plain, uint32_t pid, std::string& out);

// Decodes a ";;" value, optionally followed by ":" and a pid that must equal the embedded one.
// 0 with the decrypted text ("host:443:80,8080:1234"), or -1 for any failure.
QZ_EXPORT int decodePidString(std::string_view value, std::string& out);

}  // namespace qzv::core
