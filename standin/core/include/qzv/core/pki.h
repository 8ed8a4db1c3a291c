// Certificates, keys, stores and path validation inside the stand-in core.
//
// What the exported QKA_/VRQZ_ functions of outside/include/qzv/pki.h are built on, and what
// other areas of the core (channel, dialogs, certificate manager) and qz-testpki use:
//   - RAII holders for every OpenSSL object;
//   - the toolkit's text form of names and attribute look-up;
//   - encrypted PKCS#8 (PBES2: PBKDF2-HMAC-SHA-256 + AES-256-CBC) both ways;
//   - the folders of the stores (hard disk, removable drives, site data folder, storage tree,
//     NPKI roots) and writing certificates and keys into them;
//   - the root sets and path validation on X509_verify_cert.
//
// Folders are Windows-form paths; the platform's path mapping finds the host files. Key files
// are written 0600 in folders created 0700, always through a temporary file and a rename.
// Return contract: 0 or a negative QKA_* code of qzv/pki.h (and qzv/toolkit.h); look-ups return an empty value only
// where "nothing there" is a valid answer (an absent folder holds no certificates).
// Thread safety: no state beyond the environment; everything may be called from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/wintypes.h"
#include "qzv/pki.h"

namespace qzv::core::pki {

// --- OpenSSL holders -------------------------------------------------------------------------

template <auto FreeFn>
struct OsslDeleter {
  template <typename T>
  void operator()(T* p) const noexcept { FreeFn(p); }
};
using X509Ptr = std::unique_ptr<X509, OsslDeleter<&X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OsslDeleter<&X509_CRL_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<&EVP_PKEY_free>>;
using Bytes = std::vector<std::uint8_t>;

// --- Limits ----------------------------------------------------------------------------------

inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;  // one certificate or CRL file
inline constexpr std::size_t kMaxKeyBytes = 16 * 1024;          // one encrypted key file
inline constexpr std::size_t kMaxCrlBytes = 4 * 1024 * 1024;    // one CRL (a CA may revoke many)
inline constexpr std::size_t kMaxFilesPerFolderScan = 4096;     // certificates read from one tree
inline constexpr int kMinPbkdf2Iterations = 1000;
inline constexpr int kMaxPbkdf2Iterations = 10'000'000;  // refuse keys that would stall us
inline constexpr int kDefaultPbkdf2Iterations = 100'000;

// --- Settings --------------------------------------------------------------------------------

// A stand-in setting: the environment variable "QZ_" + key (case-insensitive), else nothing.
QZ_EXPORT std::optional<std::string> setting(std::string_view key);

// "Pbkdf2Iterations" (default 100000), clamped to [kMinPbkdf2Iterations, kMaxPbkdf2Iterations].
QZ_EXPORT int pbkdf2Iterations();

// The object identifiers of a ";"-separated setting: "AccreditedPolicies" (default: the
// project's accredited-policy OID) and "GatewayCertPolicies" (default: its gateway OID).
QZ_EXPORT std::vector<std::string> policySetting(std::string_view key);
inline constexpr std::string_view kDefaultAccreditedPolicy =
    "2.25.187351640228461983117563411726085420317.1.1";
inline constexpr std::string_view kDefaultGatewayPolicy =
    "2.25.187351640228461983117563411726085420317.1.2";

// --- Names -----------------------------------------------------------------------------------

// The toolkit's text form of a name (RFC 4514 order, "," separator, UTF-8 kept).
QZ_EXPORT std::string nameText(const X509_NAME* name);

// The unescaped value of the first attribute attr of a name text; QKA_ERR_RDN_NOT_FOUND or
// QKA_ERR_DECODE otherwise.
QZ_EXPORT int rdnValue(std::string_view dn, std::string_view attr, std::string& value);

// --- Certificates ----------------------------------------------------------------------------

QZ_EXPORT X509Ptr decodeCertificate(const std::uint8_t* der, std::size_t n);  // DER only
QZ_EXPORT X509Ptr decodeCertificateAny(const Bytes& bytes);                   // DER or PEM
QZ_EXPORT X509CrlPtr decodeCrlAny(const Bytes& bytes);                        // DER or PEM
QZ_EXPORT Bytes encodeCertificate(const X509* cert);

// --- PKCS#8 ----------------------------------------------------------------------------------

// EncryptedPrivateKeyInfo (DER) with PBES2: PBKDF2-HMAC-SHA-256 (16-byte random salt,
// `iterations`) and AES-256-CBC (random IV).
QZ_EXPORT int encryptKey(EVP_PKEY* key, std::string_view password, int iterations, Bytes& der);

// Opens such a key; QKA_ERR_PKCS8_PASSWORD for a wrong password, QKA_ERR_PKCS8_UNSUPPORTED for
// anything but PBES2 within kMaxPbkdf2Iterations.
QZ_EXPORT int decryptKey(const std::uint8_t* der, std::size_t n, std::string_view password,
                         EvpPkeyPtr& key);

// --- Folders ---------------------------------------------------------------------------------

// "<InstallRoot>\Varentis\CertStorage" (no trailing backslash).
QZ_EXPORT std::string storageTreeRoot();
// "<system drive>\Program Files\NPKI".
QZ_EXPORT std::string npkiRoot();
// The certificate root of the utility library (setting "CertRoot", else "<user data>\Certs").
QZ_EXPORT std::string certRoot();
// The folder of the accredited certificates ("KeyDBDir"): certRoot() + "\yessign\".
QZ_EXPORT std::string accreditedKeyFolder();

// Lower-case hex of SHA-256 over the name text (the storage tree's folder names).
QZ_EXPORT std::string dnHashHex(std::string_view dn);
// Lower-case hex of the first 16 bytes of SHA-256 over the subject name text.
QZ_EXPORT std::string userFolderName(std::string_view subjectDn);
// The issuer's O attribute made safe for a file name ("_" for anything outside [A-Za-z0-9._-]
// and for a leading "."); "unknown" when there is no O.
QZ_EXPORT std::string caFolderName(const X509* cert);
// "<base>\<CA folder>\USER\<user folder name>\" for a certificate.
QZ_EXPORT std::string userFolder(std::string_view base, const X509* cert);

// Storage-tree folder of a certificate type (1 root, 2 ca, 3/13 server, 4/14 user, 5/15 other,
// 6 crl), or nullptr for another type.
QZ_EXPORT const char* storageTypeFolder(int type);

// The site folder name of a session name, as the utility library forms it (the port-table key
// of its first three fields); empty when the name gives no safe folder name.
QZ_EXPORT std::string siteFolderName(std::string_view sessionName);
// "<user data>\data\<site folder>\" of a session name (empty when the name is unusable).
QZ_EXPORT std::string siteDataFolder(std::string_view sessionName);
inline constexpr std::string_view kSiteCertFile = "_qzvcc_.dat";
inline constexpr std::string_view kSiteKeyFile = "_qzvck_.dat";

// --- Writing ---------------------------------------------------------------------------------

// Creates a folder and its missing parents (new ones 0700).
QZ_EXPORT int makeFolders(std::string_view windowsFolder);
// Writes a whole file through a temporary file and a rename; secret files are 0600.
QZ_EXPORT int writeFile(std::string_view windowsPath, const Bytes& bytes, bool secret);
// Reads a whole file of at most `limit` bytes; QKA_ERR_FILE_READ when absent or too long.
QZ_EXPORT int readFile(std::string_view windowsPath, std::size_t limit, Bytes& bytes);

// Writes cert.der and key.p8 into userFolder(base, cert); the folder is returned in `folder`.
QZ_EXPORT int putUserCertKey(std::string_view base, const Bytes& certDer, const Bytes& keyP8,
                             std::string* folder = nullptr);
// Writes a certificate (or, for type 6, a CRL) into the storage tree under the name's folder:
// "cert.der" ("kmCert.der" for types above 9, "cert_<serial>.der" when a serial is given for
// types 1 and 2).
QZ_EXPORT int putIntoStorage(int type, std::string_view dn, const Bytes& der,
                             std::string_view serial = {});
// Writes "_qzvcc_.dat" and "_qzvck_.dat" into the site data folder of a session name.
QZ_EXPORT int putSiteCertKey(std::string_view sessionName, const Bytes& certDer,
                             const Bytes& keyP8);

// --- Reading ---------------------------------------------------------------------------------

// The certificate files (.der, .cer, .crt, .pem) below a folder, or the one file a path names.
QZ_EXPORT std::vector<Bytes> readCertificateFiles(std::string_view windowsPath);
// The certificates named by a ";"-separated setting of files and folders ("AccreditedRoots",
// "GovernmentRoots", "GovernmentRoots2", "UpdateTrustRoots").
QZ_EXPORT std::vector<Bytes> rootSet(std::string_view settingKey);
QZ_EXPORT std::vector<Bytes> storeRootCertificates();  // storage tree "root"
QZ_EXPORT std::vector<Bytes> trustRootCertificates();  // NPKI roots + update + accredited
QZ_EXPORT std::vector<Bytes> storageCaCertificates();  // storage tree "ca"
QZ_EXPORT std::vector<Bytes> storageCrls();            // storage tree "crl"

// Appends copies of the byte strings to a toolkit list (memory from the core's allocator).
QZ_EXPORT int appendToList(BIN_LIST* list, const std::vector<Bytes>& items);
// Releases a list filled by appendToList (what QKA_BIN_LIST_Reset does).
QZ_EXPORT void resetList(BIN_LIST* list);

// --- Path validation -------------------------------------------------------------------------

// X509_verify_cert of `leaf` with the given anchors, the storage tree's intermediates and CRLs
// and the option bits of QKA_VerifyCertPathEx (the anchor narrowing of 0x0100/0x4000 is the
// caller's). 0 or a QKA_VERIFY_* code.
QZ_EXPORT int verifyPath(X509* leaf, std::string_view policy, const std::vector<Bytes>& anchors,
                         int options);
// The QKA_VERIFY_* code of an X509_V_ERR_* value.
QZ_EXPORT int verifyCodeOf(int x509Error);

}  // namespace qzv::core::pki

// The objects behind the opaque handles of qzv/pki.h.
struct QKA_X509 {
  qzv::core::pki::X509Ptr cert;
};
struct QKA_PKEY {
  qzv::core::pki::EvpPkeyPtr key;
};
struct QKA_PDU {
  int type = 0;
  qzv::core::pki::X509Ptr cert;
};
