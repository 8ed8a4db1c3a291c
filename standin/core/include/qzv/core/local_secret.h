// The per-user local secret and the keys derived from it.
//
// 32 random bytes in a file that only its user can read. Every process of the suite that runs
// as that user (the session manager, the engine, the file control) reads the same file, so text
// protected under a key derived from it (key text, encoded session values) opens in any of them
// and in no process of another user.
//
// The file: the setting LocalSecretFile (environment QZ_LocalSecretFile, a Windows-form path), by
// default "<per-user work folder>\conf\local.key". When it is missing it is made without a race:
// the bytes go to a new temporary file (O_CREAT|O_EXCL, mode 0600), are written and fsync'ed,
// and the file is linked to its name, which fails when another process was first; then every
// process reads back the one file that won. A file that is not a regular file of this user with
// mode 0600 (no group or other bits) and exactly 32 bytes is refused, never replaced.
//
// The secret is read on each use and wiped at once; nothing keeps it in memory.
//
// Contract: 0 or a negative kLocalSecret* code; no function logs the secret or a derived key.
//
// Functions marked QZ_EXPORT are visible outside the core as well, for the tests.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "qz/plat/secret.h"
#include "qz/plat/wintypes.h"

namespace qzv::core {

inline constexpr std::size_t kLocalSecretSize = 32;
inline constexpr std::size_t kDerivedKeySize = 32;

// Failures.
inline constexpr int kLocalSecretUnreadable = -1;  // exists but cannot be read, or is not ours
inline constexpr int kLocalSecretBadFile = -2;     // wrong size, wrong mode, not a regular file
inline constexpr int kLocalSecretNotMade = -3;     // missing and could not be created
inline constexpr int kLocalSecretCrypto = -4;      // random generator or key derivation failed

// Purposes of derived keys (HKDF info strings).
inline constexpr std::string_view kKeyTextPurpose = "QZV1 key text";
inline constexpr std::string_view kPidStringPurpose = "QZV1 pid string";

// A fixed-size secret that wipes itself.
template <std::size_t N>
struct SecretBlock : qz::plat::Wiped<std::array<unsigned char, N>> {
  unsigned char* data() { return this->value.data(); }
  const unsigned char* data() const { return this->value.data(); }
  static constexpr std::size_t size() { return N; }
};
using LocalSecret = SecretBlock<kLocalSecretSize>;
using DerivedKey = SecretBlock<kDerivedKeySize>;

// Windows-form path of the local secret file (the setting or the default).
QZ_EXPORT std::string localSecretPath();

// The secret, made first when the file is missing.
QZ_EXPORT int loadLocalSecret(LocalSecret& out);

// HKDF-SHA-256 (no salt) of the local secret with the purpose as info.
QZ_EXPORT int deriveLocalKey(std::string_view purpose, DerivedKey& out);

}  // namespace qzv::core
