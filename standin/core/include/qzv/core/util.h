// The utility library's state and folders for the rest of the core: the suite's per-user folders,
// the two kept-secret caches, the location bits and the secure-keystroke state.
//
// Kept secrets (first cache): secrets the session manager keeps for a session name (passwords,
// PINs, phone keys), by kind. Second cache: certificate and key opened from those secrets, per
// session name, so a later signing call does not open the key again. Both live in memory only,
// behind one mutex each; everything removed or replaced is wiped. Session names beginning with
// ";;" are decoded first, so an encoded value and its plain name address the same entry.
//
// Functions marked QZ_EXPORT are visible outside the core as well, for the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qz/plat/wintypes.h"
#include "qzv/core/toolkit.h"

namespace qzv::core {

// ---- Folders (Windows form) ----------------------------------------------------------------

// "<profile>\AppData\LocalLow\Varentis\Qorvane\ActiveX", no final "\".
QZ_EXPORT std::string userDataDir();
// The setting CertRoot (QZ_CertRoot) or "<user data>\Certs", no final "\"; made when missing
// (best effort: a caller that needs it notices a failure when it uses the folder).
QZ_EXPORT std::string certRootDir();
// The site folder name of a session name (port-table key of its first three fields), or nothing
// when the name gives no safe single folder name.
QZ_EXPORT std::optional<std::string> siteFolderName(std::string_view sessionName);

// ---- Session names -------------------------------------------------------------------------

// The name a cache entry is filed under: a ";;" value decoded, anything else as given. Nothing
// when an encoded value does not decode.
QZ_EXPORT std::optional<std::string> cacheName(std::string_view sessionName);

// ---- Kept secrets --------------------------------------------------------------------------

// Keeps (replacing) one secret of a kind for a session name. False when the name is unusable.
QZ_EXPORT bool keepSecret(std::string_view sessionName, std::string_view kind, ByteView secret);
// The secret of a kind kept for a session name.
QZ_EXPORT bool findKeptSecret(std::string_view sessionName, std::string_view kind, Bytes& secret);
// Forgets the secrets of a session name, or every secret for an empty name. False when an
// encoded name does not decode.
QZ_EXPORT bool dropKeptSecrets(std::string_view sessionName);

// ---- Second cache: opened certificate and key ------------------------------------------------

struct CachedCertKey {
  Bytes certificate;  // DER
  Bytes privateKey;   // DER PKCS#8 (unencrypted: this is why it is wiped on every removal)
  int location = -1;
};
QZ_EXPORT bool keepCachedCertKey(std::string_view sessionName, const CachedCertKey& entry);
QZ_EXPORT bool findCachedCertKey(std::string_view sessionName, CachedCertKey& entry);
QZ_EXPORT bool clearCachedCertKeys(std::string_view sessionName);

// ---- Locations and secure keystroke -----------------------------------------------------------

inline constexpr int kLocationCount = 11;  // 0 HARD ... 10 MOBISIGN
// The storage bit of a location (0x10 << location), 0 outside 0..10.
QZ_EXPORT int locationBit(int location);

// The secure-keystroke state last recorded (ordinal 26), 0 initially.
QZ_EXPORT int secKeyStrokeState();

}  // namespace qzv::core
