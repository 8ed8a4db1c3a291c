// The certificates the selection dialog offers: user folders with cert.der and key.p8 in the
// stores of a location, the key database's certificates with a linked key, and the phone
// store's entries, filtered by the CAs the gateway accepts.
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qz/plat/config.h"
#include "qz/plat/path.h"
#include "qzv/core/dialogs.h"

namespace qzv::core::dialogs {
namespace {

namespace fs = std::filesystem;
namespace plat = qz::plat;

constexpr const char* kCertFile = "cert.der";
constexpr const char* kKeyFile = "key.p8";

// Real sub-folders of a host folder, by name; links are not followed, so a store cannot point
// the dialog at files elsewhere.
std::vector<std::string> subFolders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code instead of exceptions, a missing or unreadable folder simply gives an empty
  // list.
  fs::directory_iterator it(folder, ec), end;
  // The limit counts entries of every kind, not just folders, and applies before the sort.
  for (std::size_t seen = 0; !ec && it != end && seen < pki::kMaxFilesPerFolderScan;
       it.increment(ec), ++seen) {
    auto st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) continue;
    // The name goes back into a Windows-form path: one with a "\" in it would name another
    // folder there.
    std::string name = it->path().filename().string();
    if (name.find('\\') == std::string::npos) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting keeps the rows, and the first match in findCandidate,
  // the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// A link to a file does not count, and a failed status query gives false just like a missing file.
bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A missing or empty list accepts every certificate. Otherwise the DER bytes of the direct
// issuer's name must equal an item exactly; CAs further up the chain are not looked at.
bool issuerAccepted(const X509* cert, const BIN_LIST* issuers) {
  if (!issuers || issuers->count == 0 || !issuers->items) return true;
  const unsigned char* der = nullptr;
  std::size_t n = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(cert), &der, &n) != 1) return false;
  for (uint32_t i = 0; i < issuers->count; ++i) {
    const BIN& b = issuers->items[i];
    if (b.data && b.length == n && std::memcmp(b.data, der, n) == 0) return true;
  }
  return false;
}

// BN_bn2hex writes upper-case digits in whole bytes, so serial 10 becomes "0A"; findCandidate
// relies on that case. Its buffer is the caller's to free, hence the copy. Empty on failure.
std::string serialOf(const X509* cert) {
  std::unique_ptr<BIGNUM, pki::OsslDeleter<&BN_free>> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return {};
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

std::int64_t notAfterOf(const X509* cert) {
  std::tm tm{};
  // Certificate times are UTC, so timegm is used; mktime would shift them by the local zone. An
  // unreadable time gives 0, which dateText shows as 1970-01-01.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// A candidate of a certificate's bytes; false when they do not decode or the gateway does not
// accept the issuer.
bool makeCandidate(int location, int kind, pki::Bytes der, const BIN_LIST* issuers, Candidate& out) {
  pki::X509Ptr cert = pki::decodeCertificate(der.data(), der.size());
  // Both checks come before the first write, so a false result leaves out unchanged. The folder
  // and key file are left for the caller to fill in.
  if (!cert || !issuerAccepted(cert.get(), issuers)) return false;
  out.location = location;
  out.kind = kind;
  out.certificate = std::move(der);
  out.subject = pki::nameText(X509_get_subject_name(cert.get()));
  out.issuer = pki::nameText(X509_get_issuer_name(cert.get()));
  // A subject without a CN is shown whole, so the row still has a name.
  if (pki::rdnValue(out.subject, "CN", out.commonName) != 0) out.commonName = out.subject;
  out.serialHex = serialOf(cert.get());
  out.notAfter = notAfterOf(cert.get());
  return true;
}

// "<base>\<CA>\USER\<user>\" folders; skip names the accredited scan of a base must not enter.
void scanBase(const std::string& windowsBase, int location, int kind, const BIN_LIST* issuers,
              std::vector<Candidate>& out, std::string_view skipCa = {}) {
  // The walk uses host paths, but candidates keep Windows-form paths, so both are built side by
  // side from the same folder names.
  auto host = plat::toHostPath(windowsBase);
  if (!host) return;
  const fs::path base(*host);
  for (const auto& ca : subFolders(base)) {
    // The list is shared by all scans of a location, so this limit covers their sum, not one base.
    if (out.size() >= VRGUI_MAX_ROWS) return;
    if (!skipCa.empty() && plat::equalsIgnoreCase(ca, skipCa)) continue;
    for (const auto& userDir : subFolders(base / ca)) {
      // The name is matched in any case, but the spelling found on disk goes into the paths, as
      // the host may tell cases apart.
      if (!plat::equalsIgnoreCase(userDir, "USER")) continue;
      for (const auto& user : subFolders(base / ca / userDir)) {
        if (out.size() >= VRGUI_MAX_ROWS) return;
        const fs::path folder = base / ca / userDir / user;
        // The key file is only checked for presence here; its contents are not read.
        if (!regularFile(folder / kCertFile) || !regularFile(folder / kKeyFile)) continue;
        std::string windowsFolder = windowsBase + "\\" + ca + "\\" + userDir + "\\" + user + "\\";
        pki::Bytes der;
        if (pki::readFile(windowsFolder + kCertFile, pki::kMaxCertificateBytes, der) != 0) continue;
        Candidate c;
        if (!makeCandidate(location, kind, std::move(der), issuers, c)) continue;
        c.folder = windowsFolder;
        c.keyFile = windowsFolder + kKeyFile;
        out.push_back(std::move(c));
      }
    }
  }
}

// The key database's certificates that have a linked key, after the folders of the hard disk.
void scanKeyDb(const BIN_LIST* issuers, std::vector<Candidate>& out) {
  std::vector<pki::KeyDbCertificate> all;
  if (pki::keyDbList(all) != 0) return;  // an unreadable database offers nothing
  const std::string folder = pki::keyDbFolder() + "\\";
  for (auto& entry : all) {
    if (out.size() >= VRGUI_MAX_ROWS) return;
    if (entry.keyFile.empty()) continue;
    Candidate c;
    // The certificate is moved out of the entry even if it is then refused; the key file name is
    // still intact for the lines below.
    if (!makeCandidate(0, VRGUI_CERTKIND_ACCREDITED, std::move(entry.certificate), issuers, c)) continue;
    c.folder = folder;
    c.keyFile = std::move(entry.keyFile);
    out.push_back(std::move(c));
  }
}

void scanPhoneStore(const BIN_LIST* issuers, std::vector<Candidate>& out) {
  for (auto& entry : pki::phoneEntries(pki::kPhoneStorageService)) {
    if (out.size() >= VRGUI_MAX_ROWS) return;
    Candidate c;
    if (!makeCandidate(kPhoneLocation, VRGUI_CERTKIND_ACCREDITED, std::move(entry.certificate),
                       issuers, c)) {
      continue;
    }
    c.folder = entry.folder;
    // No separator is added here, unlike in scanKeyDb, so the entry's folder has to bring its own.
    c.keyFile = entry.folder + std::string(pki::kPhoneKeyFile);
    out.push_back(std::move(c));
  }
}

std::string dateText(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return "?";
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: std::toupper on a negative char is undefined.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The order of the scans is the order of the rows, and once VRGUI_MAX_ROWS is reached later
// sources add nothing. An unknown location gives an empty list.
std::vector<Candidate> listCandidates(int location, const BIN_LIST* issuers) {
  std::vector<Candidate> out;
  if (location == 0) {
    const std::string root = pki::certRoot();
    // "PRI" lies inside the root but is a base of its own. Without the skip, a USER folder
    // directly in it would be listed as accredited.
    scanBase(root, 0, VRGUI_CERTKIND_ACCREDITED, issuers, out, "PRI");
    scanBase(root + "\\PRI", 0, VRGUI_CERTKIND_PRIVATE, issuers, out);
    scanKeyDb(issuers, out);
  } else if (location == kPhoneLocation) {
    scanPhoneStore(issuers, out);
  } else if (location == 1) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      // Candidates of all removable drives share location 1; only their folder tells the drives
      // apart.
      if (plat::driveType(letter) != plat::DriveType::Removable) continue;
      const std::string drive = std::string(1, letter) + ":";
      scanBase(drive + "\\NPKI", 1, VRGUI_CERTKIND_ACCREDITED, issuers, out);
      scanBase(drive + "\\PRI", 1, VRGUI_CERTKIND_PRIVATE, issuers, out);
    }
  }
  return out;
}

// Gives for example "user1 | CA1 | 2030-01-31 | 0A1B"; an issuer without a CN is shown whole.
std::string rowText(const Candidate& c) {
  std::string issuerCn;
  if (pki::rdnValue(c.issuer, "CN", issuerCn) != 0) issuerCn = c.issuer;
  return c.commonName + " | " + issuerCn + " | " + dateText(c.notAfter) + " | " + c.serialHex;
}

// Subjects are searched first, for a case-sensitive part, so a subject containing the text wins
// over an earlier row with that serial. A serial must match whole, in either case: "0a" finds
// "0A", "a" does not. The pointer is valid only while the vector is unchanged.
const Candidate* findCandidate(const std::vector<Candidate>& candidates, std::string_view find) {
  // An empty text is contained in every subject and would pick the first candidate.
  if (find.empty()) return nullptr;
  for (const auto& c : candidates) {
    if (c.subject.find(find) != std::string::npos) return &c;
  }
  const std::string serial = upper(find);
  for (const auto& c : candidates) {
    if (c.serialHex == serial) return &c;
  }
  return nullptr;
}

}  // namespace qzv::core::dialogs
