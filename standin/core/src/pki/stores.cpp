// Settings, store folders, and reading and writing certificate and key files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qz/common/install_paths.h"
#include "qz/plat/env.h"
#include "qz/plat/path.h"
#include "qzv/core/memory.h"
#include "qzv/core/pki.h"
#include "qzv/core/settings.h"
#include "qzv/core/util.h"
#include "pki/cert_cache.h"

namespace qzv::core::pki {
namespace {

namespace fs = std::filesystem;

// Splits at `sep`, trims blanks and tabs, and drops empty items: "a; b;;c" gives "a", "b" and "c".
std::vector<std::string> splitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string item(text.substr(start, end - start));
    // For an item of blanks alone the search finds nothing and this erases the whole string. In
    // the next line the "not found" value plus one wraps to 0, so erasing the now empty string is
    // still valid.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7". Folder names are built from
// this, so the case must not change.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::optional<std::string> hostPathOf(std::string_view windowsPath) {
  auto host = qz::plat::toHostPath(windowsPath);
  if (!host) return std::nullopt;
  return *host;
}

int readHostFile(const std::string& host, std::size_t limit, Bytes& bytes) {
  // `O_NOFOLLOW` makes the open fail when the last path component is a link.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return QKA_ERR_FILE_READ;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file that was checked is the one that gets
  // read. A size equal to `limit` is still accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
    ::close(fd);
    return QKA_ERR_FILE_READ;
  }
  bytes.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the read before any data arrives; that is not an error, so the same
    // read is repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // The file became shorter than its checked size, or a read failed. A partial file is never
  // returned.
  if (done != bytes.size()) {
    bytes.clear();
    return QKA_ERR_FILE_READ;
  }
  return 0;
}

// Every regular certificate file below a host folder (or the file itself), bounded.
void collectFiles(const std::string& host, std::size_t limit, std::vector<Bytes>& out) {
  for (const auto& f : certificateFilesBelow(host)) {
    // The cap counts files actually taken; empty, oversized and unreadable ones are passed over
    // without using it up.
    if (out.size() >= kMaxFilesPerFolderScan) return;
    Bytes b;
    if (readHostFile(f, limit, b) == 0 && !b.empty()) out.push_back(std::move(b));
  }
}

// The certificates of the same files, through the certificate file cache.
std::vector<DecodedCertificatePtr> collectCertificates(const std::string& host) {
  std::vector<DecodedCertificatePtr> out;
  // Counts files the cache could deliver, including those that gave no certificate, so a folder of
  // unrelated files also reaches the cap.
  std::size_t taken = 0;
  for (const auto& f : certificateFilesBelow(host)) {
    if (taken >= kMaxFilesPerFolderScan) break;
    DecodedCertificatePtr c;
    if (certificateFile(f, kMaxCertificateBytes, c) != 0) continue;
    ++taken;
    if (c) out.push_back(std::move(c));
  }
  return out;
}

// The DER encodings of certificates, each once, in order.
void appendEncodings(std::vector<Bytes>& into, const std::vector<DecodedCertificatePtr>& from) {
  for (const auto& c : from) {
    // The search covers what `into` held before the call as well, so several sources can be merged
    // by calling this in turn. The first occurrence keeps its place.
    if (std::find(into.begin(), into.end(), c->encoded) == into.end()) into.push_back(c->encoded);
  }
}

// Returns an empty string when the path has no host form; callers must test for that before
// scanning.
std::string storageTypeHost(const char* folder) {
  auto host = hostPathOf(qz::plat::joinWindowsPath(storageTreeRoot(), folder));
  return host ? *host : std::string();
}

std::vector<Bytes> readStorageType(const char* folder, std::size_t limit) {
  std::vector<Bytes> out;
  if (std::string host = storageTypeHost(folder); !host.empty()) collectFiles(host, limit, out);
  return out;
}

// Takes `from` by value so that new items can be moved instead of copied.
void appendUnique(std::vector<Bytes>& into, std::vector<Bytes> from) {
  for (auto& b : from) {
    if (std::find(into.begin(), into.end(), b) == into.end()) into.push_back(std::move(b));
  }
}

}  // namespace

// --- Settings --------------------------------------------------------------------------------

std::optional<std::string> setting(std::string_view key) { return settings::value(key); }

// The whole text must be a number: "" and "5000x" give the default. A number out of range is
// clamped to the nearest limit, so the result is acceptable to `encryptKey`.
int pbkdf2Iterations() {
  auto v = setting("Pbkdf2Iterations");
  if (!v) return kDefaultPbkdf2Iterations;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != '\0') return kDefaultPbkdf2Iterations;
  return static_cast<int>(std::clamp<long>(n, kMinPbkdf2Iterations, kMaxPbkdf2Iterations));
}

// A default applies only when the setting is absent. One that is present but empty gives an empty
// list, which is a different answer from the default policy.
std::vector<std::string> policySetting(std::string_view key) {
  auto v = setting(key);
  if (v) return splitList(*v, ';');
  if (key == "AccreditedPolicies") return {std::string(kDefaultAccreditedPolicy)};
  if (key == "GatewayCertPolicies") return {std::string(kDefaultGatewayPolicy)};
  return {};
}

// --- Folders ---------------------------------------------------------------------------------

std::string storageTreeRoot() {
  return qz::common::programFilesBase(qz::common::ProgramFilesRule::Environment) +
         "\\Varentis\\CertStorage";
}

std::string npkiRoot() {
  std::string sys = qz::plat::systemDirectory();
  // Keeps the part before the first backslash, the drive: "C:\Windows\System32" gives "C:\Program
  // Files\NPKI".
  return sys.substr(0, sys.find('\\')) + "\\Program Files\\NPKI";
}

// The utility library's folders are the one source of these paths.
std::string certRoot() { return qzv::core::certRootDir(); }

std::string accreditedKeyFolder() { return certRoot() + "\\yessign\\"; }

// SHA-256 of the name text as 64 hex digits, which gives a fixed-length folder name whatever
// characters the name contains. The hash is over exact bytes, so the text must be spelled the same
// way when writing and when looking up. Empty if hashing fails.
std::string dnHashHex(std::string_view dn) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dn.data(), dn.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, n);
}

// The first 32 of the 64 digits, that is 128 bits of the hash, keep the path short.
std::string userFolderName(std::string_view subjectDn) {
  std::string h = dnHashHex(subjectDn);
  return h.substr(0, 32);
}

// Uses the organisation of the issuer, not of the subject. Characters outside letters, digits,
// ".", "_" and "-" become "_", so "Foo Bar/X" gives "Foo_Bar_X" and no separator can reach the
// path. Without a usable organisation the folder is "unknown".
std::string caFolderName(const X509* cert) {
  std::string o;
  if (!cert || rdnValue(nameText(X509_get_issuer_name(cert)), "O", o) != 0 || o.empty()) {
    return "unknown";
  }
  for (char& c : o) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '_' || c == '-')) c = '_';
  }
  // A leading dot is replaced so that a value of ".." becomes "_." and cannot name the parent
  // folder.
  if (o[0] == '.') o[0] = '_';
  return o;
}

// Composes "<base>\<CA>\USER\<32 hex digits>\". The trailing backslash is part of the contract,
// since callers append file names directly.
std::string userFolder(std::string_view base, const X509* cert) {
  std::string folder(base);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder + "\\" + caFolderName(cert) + "\\USER\\" +
         userFolderName(nameText(X509_get_subject_name(cert))) + "\\";
}

const char* storageTypeFolder(int type) {
  switch (type) {
    case 1: return "root";
    case 2: return "ca";
    // Types 13, 14 and 15 share the folders of 3, 4 and 5; `putIntoStorage` keeps them apart by
    // file name. An unknown type gives null.
    case 3: case 13: return "server";
    case 4: case 14: return "user";
    case 5: case 15: return "other";
    case 6: return "crl";
    default: return nullptr;
  }
}

std::string siteFolderName(std::string_view sessionName) {
  // The qualified call reaches the utility function of the same name; unqualified, this would call
  // itself. A name that yields no folder becomes an empty string.
  return qzv::core::siteFolderName(sessionName).value_or(std::string());
}

std::string siteDataFolder(std::string_view sessionName) {
  std::string site = siteFolderName(sessionName);
  // Passes the empty result on, so a rejected session name cannot end up addressing the common
  // data folder.
  if (site.empty()) return {};
  return qzv::core::userDataDir() + "\\data\\" + site + "\\";
}

// --- Writing ---------------------------------------------------------------------------------

int makeFolders(std::string_view windowsFolder) {
  auto host = hostPathOf(windowsFolder);
  if (!host) return QKA_ERR_ARGUMENT;
  fs::path p(*host);
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up until an existing folder is found and notes what is missing on the way. For /a/b/c
  // with just /a present the list is c, b.
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    // The root is its own parent, so without this test the walk could loop forever.
    if (q == q.parent_path()) break;
  }
  // Creates in reverse, outermost first, because `mkdir` needs the parent to exist. Another
  // process may create the same folder meanwhile, so `EEXIST` is accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return QKA_ERR_FILE_WRITE;
  }
  // `EEXIST` is also reported when a plain file has the name, so the final check makes sure a
  // folder is really there.
  return fs::is_directory(p, ec) ? 0 : QKA_ERR_FILE_WRITE;
}

int writeFile(std::string_view windowsPath, const Bytes& bytes, bool secret) {
  auto host = hostPathOf(windowsPath);
  if (!host) return QKA_ERR_ARGUMENT;
  fs::path target(*host);
  // A fresh temporary name, created exclusively: nobody can slip a link in before we write.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return QKA_ERR_MEMORY;
  // The temporary file lies in the target's own folder because `rename` replaces atomically only
  // within one file system. Readers then see either the old file or the complete new one.
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + hex(rnd, 8));
  // The mode is set at creation, so a secret file is at no moment readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  secret ? 0600 : 0644);
  if (fd < 0) return QKA_ERR_FILE_WRITE;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at incomplete content.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  // `close` stands first in the expression so that it runs even after a failed write, and its own
  // error counts too.
  ok = ::close(fd) == 0 && ok;
  // On failure the temporary file is removed and an existing target keeps its old content.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return QKA_ERR_FILE_WRITE;
  }
  return 0;
}

// A path without a host form is reported like an unreadable file, so callers handle one error for
// both.
int readFile(std::string_view windowsPath, std::size_t limit, Bytes& bytes) {
  auto host = hostPathOf(windowsPath);
  if (!host) return QKA_ERR_FILE_READ;
  return readHostFile(*host, limit, bytes);
}

// The folder is derived from the certificate's issuer and subject, so storing a renewed
// certificate with the same names replaces the earlier pair. `folder` is set only once both files
// are written.
int putUserCertKey(std::string_view base, const Bytes& certDer, const Bytes& keyP8,
                   std::string* folder) {
  X509Ptr cert = decodeCertificate(certDer.data(), certDer.size());
  if (!cert || keyP8.empty()) return QKA_ERR_ARGUMENT;
  std::string dir = userFolder(base, cert.get());
  if (int rc = makeFolders(dir); rc != 0) return rc;
  if (int rc = writeFile(dir + "cert.der", certDer, false); rc != 0) return rc;
  if (int rc = writeFile(dir + "key.p8", keyP8, true); rc != 0) return rc;
  if (folder) *folder = dir;
  return 0;
}

int putIntoStorage(int type, std::string_view dn, const Bytes& der, std::string_view serial) {
  const char* typeFolder = storageTypeFolder(type);
  if (!typeFolder || dn.empty() || der.empty()) return QKA_ERR_ARGUMENT;
  std::string dir = storageTreeRoot() + "\\" + typeFolder + "\\" + dnHashHex(dn);
  if (int rc = makeFolders(dir); rc != 0) return rc;
  // The types above 9 share a folder with their counterparts, so type 13 writes "kmCert.der"
  // beside the "cert.der" of type 3.
  std::string name = type > 9 ? "kmCert.der" : "cert.der";
  // For roots and CAs the serial goes into the name, so certificates with the same subject but
  // different serials lie side by side: "0A1B" gives "cert_0A1B.der". Other types ignore the
  // serial.
  if (!serial.empty() && (type == 1 || type == 2)) {
    for (char c : serial) {
      // The serial becomes part of a file name, so anything but hex digits, a path separator for
      // instance, is refused.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return QKA_ERR_ARGUMENT;
    }
    name = "cert_" + std::string(serial) + ".der";
  }
  return writeFile(dir + "\\" + name, der, false);
}

int putSiteCertKey(std::string_view sessionName, const Bytes& certDer, const Bytes& keyP8) {
  std::string dir = siteDataFolder(sessionName);
  if (dir.empty() || certDer.empty() || keyP8.empty()) return QKA_ERR_ARGUMENT;
  if (int rc = makeFolders(dir); rc != 0) return rc;
  // Unlike the other stores, the certificate is written owner-only here, just as the key is.
  if (int rc = writeFile(dir + std::string(kSiteCertFile), certDer, true); rc != 0) return rc;
  return writeFile(dir + std::string(kSiteKeyFile), keyP8, true);
}

// --- Reading ---------------------------------------------------------------------------------

std::vector<Bytes> readCertificateFiles(std::string_view windowsPath) {
  std::vector<Bytes> out;
  // Returns the raw file contents without decoding; a path without a host form gives an empty
  // list.
  if (auto host = hostPathOf(windowsPath)) collectFiles(*host, kMaxCertificateBytes, out);
  return out;
}

std::vector<Bytes> rootSet(std::string_view settingKey) {
  std::optional<std::string> value = setting(settingKey);
  // The accredited roots are the national root folder of the NPKI tree unless configured.
  if (!value && settingKey == "AccreditedRoots") value = npkiRoot() + "\\KISA";
  std::vector<Bytes> out;
  // Other keys have no default, so an unset one gives no certificates. A setting that is present
  // but empty also gives none, even for "AccreditedRoots".
  if (!value) return out;
  for (const auto& path : splitList(*value, ';')) {
    // Keep certificates only, in DER, so lists compare byte for byte.
    if (auto host = hostPathOf(path)) appendEncodings(out, collectCertificates(*host));
  }
  return out;
}

std::vector<Bytes> storeRootCertificates() {
  std::vector<Bytes> out;
  if (std::string host = storageTypeHost("root"); !host.empty()) {
    appendEncodings(out, collectCertificates(host));
  }
  return out;
}

// Loads the accredited roots itself; a caller that already has them uses
// `trustRootCertificatesWith` and saves reading the folders again.
std::vector<Bytes> trustRootCertificates() {
  return trustRootCertificatesWith(rootSet("AccreditedRoots"));
}

std::vector<Bytes> trustRootCertificatesWith(std::vector<Bytes> accreditedRoots) {
  std::vector<Bytes> out;
  if (auto host = hostPathOf(npkiRoot())) appendEncodings(out, collectCertificates(*host));
  // The three sources are merged in a fixed order: the NPKI tree, then the configured update
  // roots, then the accredited roots. A certificate in several of them appears once, at its first
  // place.
  appendUnique(out, rootSet("UpdateTrustRoots"));
  appendUnique(out, std::move(accreditedRoots));
  return out;
}

// File contents as stored, neither decoded nor freed of duplicates; `storageCaCertificatesDecoded`
// reads the same folder through the certificate cache.
std::vector<Bytes> storageCaCertificates() { return readStorageType("ca", kMaxCertificateBytes); }

std::vector<DecodedCertificatePtr> storageCaCertificatesDecoded() {
  std::string host = storageTypeHost("ca");
  return host.empty() ? std::vector<DecodedCertificatePtr>() : collectCertificates(host);
}

std::vector<Bytes> storageCrls() { return readStorageType("crl", kMaxCrlBytes); }

// Appends copies of all items or changes nothing. The enlarged array is built beside the old one
// and swapped in at the end, so an error leaves the caller's list intact.
int appendToList(BIN_LIST* list, const std::vector<Bytes>& items) {
  if (!list) return QKA_ERR_ARGUMENT;
  if (items.empty()) return 0;
  std::size_t total = std::size_t{list->count} + items.size();
  // The list stores its count in 32 bits, so a larger total is refused before anything is
  // allocated.
  if (total > UINT32_MAX) return QKA_ERR_MEMORY;
  auto* grown = static_cast<BIN*>(allocate(total * sizeof(BIN), true));
  if (!grown) return QKA_ERR_MEMORY;
  std::size_t n = list->count;
  // Copies the entries, not the buffers they point to: old and new array share those until the
  // swap or the rollback.
  if (n) std::memcpy(grown, list->items, n * sizeof(BIN));
  for (const auto& b : items) {
    if (b.size() > UINT32_MAX) break;
    grown[n].data = duplicateBytes(b.data(), b.size());
    if (!grown[n].data) break;
    grown[n].length = static_cast<std::uint32_t>(b.size());
    ++n;
  }
  // Either break above leaves `n` short of `total`. Just the copies made here are released,
  // starting at the old count: with 2 old entries and 3 new items, a failure on the second copy
  // leaves `n` at 3 and frees index 2. The older buffers still belong to the list.
  if (n != total) {
    for (std::size_t i = list->count; i < n; ++i) release(grown[i].data);
    release(grown);
    return QKA_ERR_MEMORY;
  }
  // Frees the old array alone, because its data buffers now belong to `grown`.
  release(list->items);
  list->items = grown;
  list->count = static_cast<std::uint32_t>(total);
  return 0;
}

// Releases each buffer before the array that holds the pointers to them. Count and pointer are
// cleared, so the list can be reset again or filled anew with `appendToList`.
void resetList(BIN_LIST* list) {
  if (!list) return;
  for (std::uint32_t i = 0; i < list->count && list->items; ++i) release(list->items[i].data);
  release(list->items);
  list->items = nullptr;
  list->count = 0;
}

}  // namespace qzv::core::pki
