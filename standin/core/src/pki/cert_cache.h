// Process-wide caches behind the certificate look-ups of the path checks (root lists, issuer
// kinds, path validation), which run several times for every secure connection; decoding a
// certificate (its public key above all) is the costly part of them.
//
//   - Decoded certificates by content: the DER bytes -> the certificate, its DER encoding and
//     its subject text. A content always decodes the same, so an entry never goes stale; only
//     inputs that are exactly one DER certificate are kept, so nothing else a caller passes (a
//     PEM text may also hold a key) stays in memory.
//   - Certificate files by host path: the decoded certificate of a file (or "holds none") for
//     the file's identity (util/file_identity.h). A file that changed, went, or had not settled
//     when it was read is read and decoded again; the bytes read are wiped after decoding.
//   - Certificate folders by host path: the certificate files below a folder, for the
//     identities of every folder the walk went through (a folder's identity changes whenever an
//     entry in it is added, removed or renamed). One stat per folder stands for the walk. A walk
//     that met a link in a certificate file's name (its target may change under the same
//     folder), an error, or folders that had not settled is not kept.
//   - Successful path validations by their inputs (pki/verify.cpp): X509_verify_cert depends
//     only on its certificates, options and policies, and on where the clock stands between the
//     validity boundaries of the certificates (notBefore, notAfter) when no CRL is involved.
//     A success is kept with the span of time between the boundaries around it and served again
//     for the same inputs only within that span. Failures are never kept.
//
// All are bounded (kMaxCachedCertificates, kMaxCachedCertificateFiles, kMaxCachedFolders and
// kMaxCachedPaths entries, the least recently used going first; inputs above
// kMaxCachedCertificateBytes or kMaxCachedPathInputBytes and folders of more than
// kMaxCachedFolderFiles files are never kept), each behind its own mutex, with decoding,
// walking and validating outside the locks.
// Ownership: the decoded certificates are shared between callers and threads and must never be
// modified (OpenSSL's X509 objects are safe for concurrent read-only use); a caller that hands
// one to something taking ownership passes its own reference (X509_up_ref).
// Return contract: as the uncached functions each one stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qzv/core/pki.h"

namespace qzv::core::pki {

inline constexpr std::size_t kMaxCachedCertificates = 256;
inline constexpr std::size_t kMaxCachedCertificateFiles = 256;
inline constexpr std::size_t kMaxCachedCertificateBytes = 16 * 1024;
inline constexpr std::size_t kMaxCachedFolders = 64;
inline constexpr std::size_t kMaxCachedFolderFiles = 512;
inline constexpr std::size_t kMaxCachedPaths = 128;
inline constexpr std::size_t kMaxCachedPathInputBytes = 64 * 1024;

struct DecodedCertificate {
  X509Ptr cert;         // shared: read only
  bool der = false;     // the bytes were one DER certificate (decodeCertificate takes them)
  Bytes encoded;        // its DER encoding
  std::string subject;  // nameText of its subject
};
using DecodedCertificatePtr = std::shared_ptr<const DecodedCertificate>;

// decodeCertificateAny of the bytes; nullptr when they are not a certificate.
DecodedCertificatePtr decodedCertificate(const std::uint8_t* data, std::size_t n);
inline DecodedCertificatePtr decodedCertificate(const Bytes& bytes) {
  return decodedCertificate(bytes.data(), bytes.size());
}
// decodeCertificate (DER only) of the bytes; nullptr when they are not one DER certificate.
DecodedCertificatePtr decodedDerCertificate(const std::uint8_t* data, std::size_t n);

// Reads a certificate file as readFile does (a regular file, not a link, of at most `limit`
// bytes, read whole) and decodes it. 0 with `certificate` set, or nullptr when the file holds no
// certificate; QKA_ERR_FILE_READ when it cannot be read or is empty.
int certificateFile(const std::string& hostPath, std::size_t limit,
                    DecodedCertificatePtr& certificate);

// The regular files with a certificate file name (.der, .cer, .crt, .pem, any case) below a host
// folder, walked without following links to folders, sorted, at most kMaxFilesPerFolderScan;
// or the host path itself when it names a regular file; nothing otherwise.
std::vector<std::string> certificateFilesBelow(const std::string& hostPath);

// True when a path validation of exactly these inputs succeeded and `now` (seconds since the
// epoch) lies in the span it was kept for.
bool pathValidatedBefore(std::string_view inputs, std::int64_t now);
// Keeps a success for the span [from, until) of seconds since the epoch.
void rememberValidatedPath(std::string_view inputs, std::int64_t from, std::int64_t until);

// storageCaCertificates() decoded, through the file cache (certificates only).
std::vector<DecodedCertificatePtr> storageCaCertificatesDecoded();

// For callers that hold some of the inputs already within one call:
// trustRootCertificates() with the accredited roots (rootSet("AccreditedRoots")) given, and
// verifyPath() with the storage tree's intermediates (storageCaCertificatesDecoded()) given.
std::vector<Bytes> trustRootCertificatesWith(std::vector<Bytes> accreditedRoots);
int verifyPathWith(X509* leaf, std::string_view policy, const std::vector<Bytes>& anchors,
                   int options, const std::vector<DecodedCertificatePtr>& intermediates);

}  // namespace qzv::core::pki
