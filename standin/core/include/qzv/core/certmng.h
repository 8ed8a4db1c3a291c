// The certificate library's state and the older key-database format, for the rest of the core.
//
// Settings (key-database folder, PKCS#11 module name, phone service data) and the kept
// certificate contexts are process-wide, behind one mutex each; a kept context is wiped when it
// is forgotten or replaced. The older database ("HanvikUser.db"/"HanvikKey.db") is parsed with
// bounded reads only: every length is checked against the bytes left and the named limits of
// qzv/certmng.h before anything is allocated.
//
// Return contract: 0 or a negative code of qzv/certmng.h (QKA_* codes passed through where the
// declared function says so). Functions marked QZ_EXPORT are visible outside the core, for the
// tests and the test-support programs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/wintypes.h"
#include "qzv/certmng.h"
#include "qzv/core/toolkit.h"
#include "qzv/records.h"

namespace qzv::core::certmng {

// ---- Settings ---------------------------------------------------------------------------------

// The folder set with VRQZ_SetKeyDBDir, or nothing.
QZ_EXPORT std::optional<std::string> keyDbFolder();
// The PKCS#11 module of the token location: the name set through ordinal 123, else the setting
// Pkcs11Module (QZ_Pkcs11Module), else nothing.
QZ_EXPORT std::optional<std::string> pkcs11ModuleName();
// The phone service data kept for a kind (16 or 32), or nothing.
QZ_EXPORT std::optional<std::string> phoneServiceData(int kind);

// ---- Kept certificate contexts ------------------------------------------------------------------

// A copy of the context kept for a session name (";;" names decoded). False when none is kept.
QZ_EXPORT bool findKeptCertContext(std::string_view sessionName, CertContext& out);

// ---- Older key database -------------------------------------------------------------------------

using CertHash = std::array<std::uint8_t, QZV_LEGACY_HASH_BYTES>;
struct LegacyKeyEntry {
  CertHash certHash{};
  Bytes encryptedKey;  // wiped on release: the key is encrypted, but it is still key material
};

// Parses the bytes of HanvikUser.db / HanvikKey.db: 0 or QZV_CM_DB_CORRUPT (out is then empty).
QZ_EXPORT int parseLegacyUserDb(ByteView file, std::vector<Bytes>& certificates);
QZ_EXPORT int parseLegacyKeyDb(ByteView file, std::vector<LegacyKeyEntry>& keys);

// The bytes of such files (what a test or a fixture writes); the entries must be within the
// limits that the parsers enforce.
QZ_EXPORT Bytes encodeLegacyUserDb(const std::vector<Bytes>& certificates);
QZ_EXPORT Bytes encodeLegacyKeyDb(const std::vector<LegacyKeyEntry>& keys);

}  // namespace qzv::core::certmng
