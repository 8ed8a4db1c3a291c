// Certificates, keys, stores and path validation inside the stand-in core.
//
// What the exported QKA_/VRQZ_ functions of outside/include/qzv/pki.h are built on, and what
// other areas of the core (channel, dialogs, certificate manager) and qz-testpki use:
//   - RAII holders for every OpenSSL object;
//   - the toolkit's text form of names and attribute look-up;
//   - encrypted PKCS#8 (PBES2: PBKDF2-HMAC-SHA-256 + AES-256-CBC) both ways;
//   - the folders of the stores (hard disk, removable drives, site data folder, storage tree,
//     NPKI roots) and writing certificates and keys into them;
//   - the root sets and path validation on X509_verify_cert;
//   - the key database "KeyDBDir30" and the phone store.
//
// Folders are Windows-form paths; the platform's path mapping finds the host files. Key files
// are written 0600 in folders created 0700, always through a temporary file and a rename.
// Return contract: 0 or a negative QKA_* code of qzv/pki.h (and qzv/toolkit.h); look-ups return an empty value only
// where "nothing there" is a valid answer (an absent folder holds no certificates).
// Thread safety: no state beyond the environment, one mutex the key database's writers take
// turns behind, and the caches of decoded certificates, certificate files and certificate
// folders behind the root sets and path validation (they see every change of the files, see
// src/pki/cert_cache.h); everything may be called from any thread.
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
#include "qzv/records.h"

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

// A stand-in setting (qzv/core/settings.h): the environment variable "QZ_" + key
// (case-insensitive), else the key's line in the configuration file "conf\QzvOutside.cfg", else
// nothing.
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
// caller's), validity periods checked at the platform's wall clock (qz/plat/time.h). A success
// without CRLs is kept for the same inputs while that clock stays between the same validity
// boundaries (src/pki/cert_cache.h). 0 or a QKA_VERIFY_* code.
QZ_EXPORT int verifyPath(X509* leaf, std::string_view policy, const std::vector<Bytes>& anchors,
                         int options);
// The QKA_VERIFY_* code of an X509_V_ERR_* value.
QZ_EXPORT int verifyCodeOf(int x509Error);

// --- Names inside store folders --------------------------------------------------------------

// True when `name` is one plain name that may stand as a file or folder name inside a store:
// 1..maxLength bytes of ASCII letters, digits and "._-()@+" or well-formed UTF-8 beyond ASCII;
// no separator, drive or stream mark, blank, control character or NUL; not starting or ending
// with "." (so never "." or ".." nor one of our temporary names); not a Windows device name
// (CON, NUL, COM1, ...). Anything a peer or a damaged store offers passes this or is refused.
QZ_EXPORT bool isSafeStoreName(std::string_view name, std::size_t maxLength);

// Lower-case hex of SHA-256 over a DER certificate: the name the key databases file its key
// under (the older database keeps the same hash in binary).
QZ_EXPORT std::string certificateHashHex(const std::uint8_t* der, std::size_t n);

// --- Key database "KeyDBDir30" ---------------------------------------------------------------
//
// The newer key database of the certificate library, one folder holding
//   certs\<type>\<nickname>.der   certificates, by type ("user", ...) and nickname;
//   keys\<hash>.p8                encrypted PKCS#8 keys (PBES2, 0600), filed under
//                                 certificateHashHex of the certificate they belong to;
//   links.txt                     "<hash> <nickname> <use>" lines, use "sign" or "km": which
//                                 certificate a key serves, and for what.
// A certificate has a key when a link names its hash and nickname and keys\<hash>.p8 exists.
// Types, nicknames and hashes are checked before they touch a path (QKA_ERR_ARGUMENT
// otherwise). links.txt is read leniently: lines that are not three valid fields (junk, over-long
// lines, unknown uses) are skipped and dropped when the file is next written. Every write goes
// through a temporary file and a rename; writers of one process take turns (the broker is the one
// process that writes a machine's database).
// Return contract of the functions below: 0, or QKA_ERR_ARGUMENT (a name or input refused),
// QKA_ERR_DECODE (not a certificate, not an encrypted key), QKA_ERR_NOT_FOUND, QKA_ERR_MEMORY
// (a size or count limit), QZV_CM_EXISTS (of qzv/certmng.h: a write without overwrite meets an
// existing certificate), QKA_ERR_FILE_READ, QKA_ERR_FILE_WRITE.

inline constexpr std::size_t kMaxKeyDbTypeLength = 16;
inline constexpr std::size_t kMaxKeyDbNicknameLength = 127;  // the information blocks' field
inline constexpr std::size_t kMaxKeyDbCertificates = 1024;   // certificates in one database
inline constexpr std::size_t kMaxKeyDbLinks = 2048;          // lines kept in links.txt
inline constexpr std::size_t kMaxKeyDbLinkLine = 256;        // a longer line is junk
inline constexpr std::size_t kMaxKeyDbLinksFile = 512 * 1024;
inline constexpr std::size_t kKeyDbHashLength = 64;          // hex digits of SHA-256
inline constexpr std::string_view kKeyDbUserType = "user";

enum class KeyUse { Sign, KeyManagement };
// "sign" / "km", as links.txt writes them.
QZ_EXPORT std::string_view keyUseName(KeyUse use);
QZ_EXPORT std::optional<KeyUse> keyUseOf(std::string_view name);

QZ_EXPORT bool isKeyDbType(std::string_view type);          // isSafeStoreName within 16
QZ_EXPORT bool isKeyDbNickname(std::string_view nickname);  // isSafeStoreName within 127
QZ_EXPORT bool isKeyDbHash(std::string_view hash);          // exactly 64 lower-case hex digits

// The database folder, no final "\": the folder set with VRQZ_SetKeyDBDir, else the setting
// "KeyDBDir30", else certRoot() + "\KeyDBDir30".
QZ_EXPORT std::string keyDbFolder();

struct KeyDbLink {
  std::string hash;
  std::string nickname;
  KeyUse use = KeyUse::Sign;
};

struct KeyDbCertificate {
  std::string type;
  std::string nickname;
  std::string hash;      // certificateHashHex of `certificate`
  Bytes certificate;     // DER
  std::string certFile;  // Windows form
  std::string keyFile;   // Windows form of the linked key; empty when it has none
  KeyUse use = KeyUse::Sign;  // the first link's use (meaningful with a key only)
};

// The valid links of links.txt in file order (none when the file is absent).
QZ_EXPORT int keyDbLinks(std::vector<KeyDbLink>& links);
// The certificates of the database, ordered by type and nickname, at most kMaxKeyDbCertificates;
// files with names that are not valid, or that are not certificates, are left out. An absent
// database holds none.
QZ_EXPORT int keyDbList(std::vector<KeyDbCertificate>& certificates);
// The encrypted key linked to the certificate <type>\<nickname> (with its link's use).
// QKA_ERR_NOT_FOUND when the certificate, a link naming its hash and nickname, or the key is
// absent. The caller wipes `key`.
QZ_EXPORT int keyDbFindKey(std::string_view type, std::string_view nickname, Bytes& key,
                           KeyUse* use = nullptr);
// Writes certs\<type>\<nickname>.der; QZV_CM_EXISTS when present and not `overwrite`.
QZ_EXPORT int keyDbWriteCertificate(std::string_view type, std::string_view nickname,
                                    const Bytes& der, bool overwrite);
// Writes keys\<hash>.p8 (0600); the bytes must be one EncryptedPrivateKeyInfo under PBES2.
QZ_EXPORT int keyDbWriteKey(std::string_view hash, const Bytes& encryptedKey);
// Links the key filed under `hash` (it must exist) to a nickname for a use; a link of the same
// nickname and use is replaced (a renewed key), the same link again changes nothing.
QZ_EXPORT int keyDbLink(std::string_view hash, std::string_view nickname, KeyUse use);
// Deletes a certificate and the links naming it; its key stays (see keyDbDeletePair).
QZ_EXPORT int keyDbDeleteCertificate(std::string_view type, std::string_view nickname);
// Deletes the links of a nickname and use, and each key no other link names any more.
QZ_EXPORT int keyDbDeleteKey(std::string_view nickname, KeyUse use);
// Deletes a certificate, the links naming it, and its key unless another link still names it.
QZ_EXPORT int keyDbDeletePair(std::string_view type, std::string_view nickname);

// --- Phone store -----------------------------------------------------------------------------
//
// "<PhoneStoreRoot>\<service>\<entry>\" folders holding cert.der, key.p8 (encrypted PKCS#8) and
// phone.dat (the phone data the selection hands back with the key). Only the phone storage
// service lists entries; any other service holds none. Entry names are isSafeStoreName names.

inline constexpr int kPhoneStorageService = 1193;
inline constexpr std::size_t kMaxPhoneEntryName = 64;
inline constexpr std::size_t kMaxPhoneEntries = 256;
inline constexpr std::size_t kMaxPhoneDataBytes = QZV_CERTCTX_PHONE_DATA;  // what a context holds
inline constexpr std::string_view kPhoneCertFile = "cert.der";
inline constexpr std::string_view kPhoneKeyFile = "key.p8";
inline constexpr std::string_view kPhoneDataFile = "phone.dat";

// The setting "PhoneStoreRoot", else "<user data>\Phone"; no final "\".
QZ_EXPORT std::string phoneStoreRoot();

struct PhoneEntry {
  int service = kPhoneStorageService;
  std::string name;
  std::string folder;  // Windows form, with a final "\"
  Bytes certificate;   // DER
};

// The complete entries (all three files, a decodable certificate) of a service, by name, at
// most kMaxPhoneEntries; none for another service or an absent folder.
QZ_EXPORT std::vector<PhoneEntry> phoneEntries(int service);
// Reads phone.dat of an entry folder (1..kMaxPhoneDataBytes bytes); the caller wipes it.
// QKA_ERR_FILE_READ otherwise.
QZ_EXPORT int readPhoneData(std::string_view entryFolder, Bytes& data);
// Writes an entry (cert.der; key.p8 and phone.dat 0600): QKA_ERR_ARGUMENT for another service, an
// unsafe name, a certificate that does not decode or data over the limit.
QZ_EXPORT int putPhoneEntry(int service, std::string_view name, const Bytes& certDer,
                            const Bytes& keyP8, const Bytes& phoneData,
                            std::string* folder = nullptr);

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
  qzv::core::pki::X509Ptr cert;  // a reference to a certificate shared with others: read only
};
