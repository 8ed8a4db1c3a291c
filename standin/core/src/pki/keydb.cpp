// The key database "KeyDBDir30" (certs\<type>\<nickname>.der, keys\<hash>.p8, links.txt) and
// the name rules every store folder applies to names it did not make itself.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "qz/plat/path.h"
#include "qzv/certmng.h"
#include "qzv/core/certmng.h"
#include "qzv/core/pki.h"
#include "qzv/core/toolkit.h"

namespace qzv::core::pki {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCertsFolder = "certs";
constexpr std::string_view kKeysFolder = "keys";
constexpr std::string_view kLinksFile = "links.txt";
constexpr std::string_view kCertExtension = ".der";
constexpr std::string_view kKeyExtension = ".p8";
// Two roles with the same text: this one is the key looked up with setting(), the next is the
// folder name put under certRoot() when no folder is set.
constexpr std::string_view kFolderSetting = "KeyDBDir30";
constexpr std::string_view kDefaultFolderName = "KeyDBDir30";

// Writers of this process take turns: a link or delete reads links.txt, changes it and renames a
// new copy over it, and two of them at once would lose one change.
std::mutex& writerMutex() {
  // Built on first use. The mutex is not recursive, so a helper that runs under it, such as
  // removeCertificateAndLinks, must not lock it again. The reading functions (keyDbLinks,
  // keyDbList, keyDbFindKey) do not take it.
  static std::mutex m;
  return m;
}

// Windows device names: on Windows they name a device in every folder, so a store never uses them.
bool isDeviceName(std::string_view name) {
  // Only the part before the first dot counts, because an extension does not stop Windows from
  // seeing the device: "nul.tar.gz" gives "NUL" and is refused. "com1" is refused too, while
  // "COM0" and "COM10" pass.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Length of the well-formed UTF-8 sequence (beyond ASCII) at s[i], or 0.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = 0;
  unsigned char min2 = 0x80, max2 = 0xBF;  // the second byte's range rules out overlong forms
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 lie beyond U+10FFFF,
  // so they end in the last branch together with stray continuation bytes. Example: EA B0 80 has
  // lead 0xEA, so n is 3 and the second byte may be 0x80 to 0xBF; E0 80 80 fails because min2 is
  // 0xA0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) min2 = 0xA0;
    if (lead == 0xED) max2 = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) min2 = 0x90;
    if (lead == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off by the end of the name
  // would otherwise be read past its end.
  if (s.size() - i < n) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Blanks are left out on purpose of the format: links.txt separates its fields by spaces and tabs,
// so a nickname holding one could not be read back. Path separators and the colon are refused as
// well, since names become parts of paths.
bool isNameAsciiChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._-()@+").find(c) != std::string_view::npos;
}

// The folder is worked out anew on every call, so the path helpers below follow a change of
// keyDbFolder() at once. They join their arguments unchecked: types, nicknames and hashes must
// have passed isKeyDbType, isKeyDbNickname or isKeyDbHash, or come from certificateHashHex.
std::string folderPath() { return keyDbFolder(); }
std::string certsTypeFolder(std::string_view type) {
  return folderPath() + "\\" + std::string(kCertsFolder) + "\\" + std::string(type);
}
std::string certPath(std::string_view type, std::string_view nickname) {
  return certsTypeFolder(type) + "\\" + std::string(nickname) + std::string(kCertExtension);
}
std::string keysFolder() { return folderPath() + "\\" + std::string(kKeysFolder); }
std::string keyPath(std::string_view hash) {
  return keysFolder() + "\\" + std::string(hash) + std::string(kKeyExtension);
}
std::string linksPath() { return folderPath() + "\\" + std::string(kLinksFile); }

// The host file of a Windows path, when it is a regular file (links are not followed).
bool isRegularFile(const std::string& windowsPath) {
  auto host = qz::plat::toHostPath(windowsPath);
  std::error_code ec;
  // A path that is missing or cannot be examined gives a file type other than regular, so errors
  // come out as false.
  return host && fs::is_regular_file(fs::symlink_status(*host, ec));
}

int removeFile(const std::string& windowsPath) {
  auto host = qz::plat::toHostPath(windowsPath);
  if (!host) return QKA_ERR_ARGUMENT;
  // A missing file has its own code so that the key deletions can treat it as already done.
  if (::unlink(host->c_str()) != 0) return errno == ENOENT ? QKA_ERR_NOT_FOUND : QKA_ERR_FILE_WRITE;
  return 0;
}

// Real sub-folders or regular files of a host folder, sorted by name; links are never followed.
std::vector<std::string> entriesOf(const fs::path& folder, bool folders) {
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // the names found so far. The limit counts the entries looked at, not those kept, so it bounds
  // the work in a folder full of other things.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (std::size_t seen = 0; !ec && it != end && seen < kMaxFilesPerFolderScan;
       it.increment(ec), ++seen) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (folders ? fs::is_directory(st) : fs::is_regular_file(st)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// links.txt, leniently: every line that is not "<hash> <nickname> <use>" is passed over.
std::vector<KeyDbLink> parseLinks(std::string_view text) {
  std::vector<KeyDbLink> links;
  std::size_t pos = 0;
  while (pos < text.size() && links.size() < kMaxKeyDbLinks) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then becomes text.size() + 1 and ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxKeyDbLinkLine) continue;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Up to four fields are gathered so that a line with too many is noticed: "<hash> <nickname>
    // sign x" yields four and is dropped below instead of being taken for its first three.
    while (i < line.size() && fields.size() <= 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      // Trailing blanks leave i equal to start, which must not add an empty field.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 3) continue;
    auto use = keyUseOf(fields[2]);
    if (!isKeyDbHash(fields[0]) || !isKeyDbNickname(fields[1]) || !use) continue;
    links.push_back({std::string(fields[0]), std::string(fields[1]), *use});
  }
  return links;
}

int readLinks(std::vector<KeyDbLink>& links) {
  links.clear();
  const std::string path = linksPath();
  auto host = qz::plat::toHostPath(path);
  std::error_code ec;
  if (!host || !fs::exists(fs::symlink_status(*host, ec))) return 0;  // no links yet
  Bytes raw;
  // On failure the size is looked at again, only to tell a file above the limit (QKA_ERR_MEMORY)
  // from one that could not be read.
  if (int rc = readFile(path, kMaxKeyDbLinksFile, raw); rc != 0) {
    const auto size = fs::file_size(*host, ec);
    return !ec && size > kMaxKeyDbLinksFile ? QKA_ERR_MEMORY : rc;
  }
  links = parseLinks(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return 0;
}

int writeLinks(const std::vector<KeyDbLink>& links) {
  // Checked before anything on disk is touched. An empty list is still written, as an empty file,
  // which parseLinks reads back as no links.
  if (links.size() > kMaxKeyDbLinks) return QKA_ERR_MEMORY;
  std::string text;
  for (const auto& l : links) {
    text += l.hash + " " + l.nickname + " " + std::string(keyUseName(l.use)) + "\n";
  }
  if (int rc = makeFolders(folderPath()); rc != 0) return rc;
  return writeFile(linksPath(), Bytes(text.begin(), text.end()), false);
}

// A key file is named by hash and may serve several nicknames or uses, so it may be removed only
// when this is false for the links that remain.
bool hashStillLinked(const std::vector<KeyDbLink>& links, std::string_view hash) {
  return std::any_of(links.begin(), links.end(), [&](const KeyDbLink& l) { return l.hash == hash; });
}

// The first link of a certificate: its hash and its nickname.
const KeyDbLink* linkOf(const std::vector<KeyDbLink>& links, std::string_view hash,
                        std::string_view nickname) {
  // The same hash and nickname can stand in two lines, one for "sign" and one for "km"; the
  // earlier line decides the use that is reported. The result points into `links` and is good only
  // while that vector is unchanged.
  for (const auto& l : links) {
    if (l.hash == hash && l.nickname == nickname) return &l;
  }
  return nullptr;
}

// Reads certs\<type>\<nickname>.der and its hash.
int readCertificate(std::string_view type, std::string_view nickname, Bytes& der,
                    std::string& hash) {
  // The names are checked before a path is built from them; removeCertificateAndLinks relies on
  // this check for its own certPath call.
  if (!isKeyDbType(type) || !isKeyDbNickname(nickname)) return QKA_ERR_ARGUMENT;
  const std::string path = certPath(type, nickname);
  if (!isRegularFile(path)) return QKA_ERR_NOT_FOUND;
  if (int rc = readFile(path, kMaxCertificateBytes, der); rc != 0) return rc;
  hash = certificateHashHex(der.data(), der.size());
  return hash.empty() ? QKA_ERR_CRYPTO : 0;
}

std::size_t countCertificates() {
  auto host = qz::plat::toHostPath(folderPath() + "\\" + std::string(kCertsFolder));
  if (!host) return 0;
  std::size_t n = 0;
  // Counts regular files whatever their name or content, so it can exceed the number of
  // certificates keyDbList returns.
  for (const auto& type : entriesOf(*host, true)) n += entriesOf(fs::path(*host) / type, false).size();
  return n;
}

// One EncryptedPrivateKeyInfo under PBES2 that fills the bytes: never a plain key.
bool isEncryptedKey(const Bytes& key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  const unsigned char* p = key.data();
  std::unique_ptr<X509_SIG, OsslDeleter<&X509_SIG_free>> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(key.size())));
  // d2i_X509_SIG moves p past what it parsed; stopping short of the end means extra bytes follow
  // the structure, and these are refused.
  if (!sig || p != key.data() + key.size()) return false;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  if (alg) X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  // The structure alone proves little, as any algorithm identifier fits in it; the identifier has
  // to be PBES2, so older password-based schemes are refused too. `alg` and `oid` belong to `sig`
  // and are not freed.
  return oid && OBJ_obj2nid(oid) == NID_pbes2;
}

}  // namespace

// --- Names -----------------------------------------------------------------------------------

bool isSafeStoreName(std::string_view name, std::size_t maxLength) {
  // The length is in bytes, so a Korean syllable in UTF-8 uses three of it. The dot rule below
  // shuts out "." and "..", and trailing dots, which Windows drops from file names.
  if (name.empty() || name.size() > maxLength) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!isNameAsciiChar(c)) return false;
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceAt(name, i);
    if (n == 0) return false;
    i += n;
  }
  return !isDeviceName(name);
}

// SHA-256 of the bytes as lower-case hexadecimal, 64 characters. The case matters: isKeyDbHash
// takes only lower case and linkOf compares the text exactly. An empty result stands for empty
// input or a failed digest.
std::string certificateHashHex(const std::uint8_t* der, std::size_t n) {
  if (!der || n == 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der, n, md, &len, EVP_sha256(), nullptr) != 1) return {};
  SecretString text = hexEncode(ByteView(md, len), HexCase::Lower);
  return std::string(text.begin(), text.end());
}

// These words are stored in links.txt and must stay the inverse of keyUseOf; lines with a word it
// does not know are passed over when read.
std::string_view keyUseName(KeyUse use) { return use == KeyUse::Sign ? "sign" : "km"; }

std::optional<KeyUse> keyUseOf(std::string_view name) {
  if (name == "sign") return KeyUse::Sign;
  if (name == "km") return KeyUse::KeyManagement;
  return std::nullopt;
}

bool isKeyDbType(std::string_view type) { return isSafeStoreName(type, kMaxKeyDbTypeLength); }

bool isKeyDbNickname(std::string_view nickname) {
  return isSafeStoreName(nickname, kMaxKeyDbNicknameLength);
}

// The hash becomes a file name in keyPath, so nothing but digits and a to f may get through.
bool isKeyDbHash(std::string_view hash) {
  return hash.size() == kKeyDbHashLength &&
         std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- The database ----------------------------------------------------------------------------

std::string keyDbFolder() {
  // The folder set through certmng wins over the configured one, and the default comes last; an
  // empty value counts as not set. Trailing separators are cut because the path helpers add their
  // own: "C:\db\" becomes "C:\db".
  std::string folder;
  if (auto set = certmng::keyDbFolder(); set && !set->empty()) {
    folder = *set;
  } else if (auto configured = setting(kFolderSetting); configured && !configured->empty()) {
    folder = *configured;
  } else {
    folder = certRoot() + "\\" + std::string(kDefaultFolderName);
  }
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

int keyDbLinks(std::vector<KeyDbLink>& links) { return readLinks(links); }

// An unreadable links.txt fails the whole call, but a single file that cannot be read, hashed or
// decoded is just left out. At kMaxKeyDbCertificates the list stops and the call still succeeds.
int keyDbList(std::vector<KeyDbCertificate>& certificates) {
  certificates.clear();
  std::vector<KeyDbLink> links;
  if (int rc = readLinks(links); rc != 0) return rc;
  auto host = qz::plat::toHostPath(folderPath() + "\\" + std::string(kCertsFolder));
  if (!host) return 0;
  const fs::path certs(*host);
  for (const auto& type : entriesOf(certs, true)) {
    if (!isKeyDbType(type)) continue;
    // By nickname, not by file name: "a.der" comes before "a-b.der" as "a" before "a-b".
    std::vector<std::string> nicknames;
    for (const auto& file : entriesOf(certs / type, false)) {
      if (!file.ends_with(kCertExtension)) continue;
      std::string nickname = file.substr(0, file.size() - kCertExtension.size());
      if (isKeyDbNickname(nickname)) nicknames.push_back(std::move(nickname));
    }
    std::sort(nicknames.begin(), nicknames.end());
    for (const auto& nickname : nicknames) {
      if (certificates.size() >= kMaxKeyDbCertificates) return 0;
      KeyDbCertificate c;
      if (readCertificate(type, nickname, c.certificate, c.hash) != 0) continue;
      if (!decodeCertificate(c.certificate.data(), c.certificate.size())) continue;
      c.type = type;
      c.nickname = nickname;
      c.certFile = certPath(type, nickname);
      // The link is matched by the hash of the certificate as it is now, so links made for an
      // earlier certificate of the same nickname do not count. The key file must exist as well
      // before it is reported.
      if (const KeyDbLink* link = linkOf(links, c.hash, nickname);
          link && isRegularFile(keyPath(c.hash))) {
        c.keyFile = keyPath(c.hash);
        c.use = link->use;
      }
      certificates.push_back(std::move(c));
    }
  }
  return 0;
}

// Goes from certificate to hash, from hash and nickname to the link, and from there to the key
// file. The key comes back as stored, still encrypted. `use` may be null and is set only on
// success.
int keyDbFindKey(std::string_view type, std::string_view nickname, Bytes& key, KeyUse* use) {
  key.clear();
  Bytes der;
  std::string hash;
  if (int rc = readCertificate(type, nickname, der, hash); rc != 0) return rc;
  std::vector<KeyDbLink> links;
  if (int rc = readLinks(links); rc != 0) return rc;
  const KeyDbLink* link = linkOf(links, hash, nickname);
  if (!link || !isRegularFile(keyPath(hash))) return QKA_ERR_NOT_FOUND;
  if (int rc = readFile(keyPath(hash), kMaxKeyBytes, key); rc != 0) return rc;
  if (use) *use = link->use;
  return 0;
}

int keyDbWriteCertificate(std::string_view type, std::string_view nickname, const Bytes& der,
                          bool overwrite) {
  if (!isKeyDbType(type) || !isKeyDbNickname(nickname)) return QKA_ERR_ARGUMENT;
  if (der.size() > kMaxCertificateBytes) return QKA_ERR_MEMORY;
  if (!decodeCertificate(der.data(), der.size())) return QKA_ERR_DECODE;
  std::lock_guard lock(writerMutex());
  const std::string path = certPath(type, nickname);
  // Replacing a file does not raise the count, so the limit applies only to new ones. Counting and
  // writing happen under one lock, so that writers of this process cannot pass the limit together.
  if (isRegularFile(path)) {
    if (!overwrite) return QZV_CM_EXISTS;
  } else if (countCertificates() >= kMaxKeyDbCertificates) {
    return QKA_ERR_MEMORY;
  }
  if (int rc = makeFolders(certsTypeFolder(type)); rc != 0) return rc;
  return writeFile(path, der, false);
}

// Comes before keyDbLink, which refuses a hash that has no key file yet. Empty input ends as
// QKA_ERR_DECODE through isEncryptedKey.
int keyDbWriteKey(std::string_view hash, const Bytes& encryptedKey) {
  if (!isKeyDbHash(hash)) return QKA_ERR_ARGUMENT;
  if (encryptedKey.size() > kMaxKeyBytes) return QKA_ERR_MEMORY;
  if (!isEncryptedKey(encryptedKey)) return QKA_ERR_DECODE;
  std::lock_guard lock(writerMutex());
  if (int rc = makeFolders(keysFolder()); rc != 0) return rc;
  return writeFile(keyPath(hash), encryptedKey, true);
}

int keyDbLink(std::string_view hash, std::string_view nickname, KeyUse use) {
  if (!isKeyDbHash(hash) || !isKeyDbNickname(nickname)) return QKA_ERR_ARGUMENT;
  std::lock_guard lock(writerMutex());
  if (!isRegularFile(keyPath(hash))) return QKA_ERR_NOT_FOUND;
  std::vector<KeyDbLink> links;
  if (int rc = readLinks(links); rc != 0) return rc;
  for (auto& l : links) {
    // A nickname and use together hold one hash. With "<h1> kim sign" present, linking h2 to kim
    // for signing rewrites that line, while linking it for key management adds a second one.
    if (l.nickname != nickname || l.use != use) continue;
    if (l.hash == hash) return 0;
    l.hash = std::string(hash);  // a renewed key takes the place of the old one
    return writeLinks(links);
  }
  if (links.size() >= kMaxKeyDbLinks) return QKA_ERR_MEMORY;
  links.push_back({std::string(hash), std::string(nickname), use});
  return writeLinks(links);
}

namespace {
// Removes a certificate file and the links that name it (the caller holds the writer lock);
// `hash` and `links` are what is left for the caller to act on.
int removeCertificateAndLinks(std::string_view type, std::string_view nickname, std::string& hash,
                              std::vector<KeyDbLink>& links) {
  Bytes der;
  // The hash has to be taken while the file still exists, since the links are found by it. Reading
  // links.txt before the removal also means that an unreadable one stops the call with nothing
  // changed.
  if (int rc = readCertificate(type, nickname, der, hash); rc != 0) return rc;
  if (int rc = readLinks(links); rc != 0) return rc;
  if (int rc = removeFile(certPath(type, nickname)); rc != 0) return rc;
  const auto before = links.size();
  std::erase_if(links, [&](const KeyDbLink& l) { return l.hash == hash && l.nickname == nickname; });
  // links.txt is rewritten only when a line was dropped.
  return links.size() == before ? 0 : writeLinks(links);
}
}  // namespace

int keyDbDeleteCertificate(std::string_view type, std::string_view nickname) {
  std::lock_guard lock(writerMutex());
  std::string hash;
  std::vector<KeyDbLink> links;
  // The key file stays, even when no link names it any more; keyDbDeletePair removes both.
  return removeCertificateAndLinks(type, nickname, hash, links);
}

int keyDbDeleteKey(std::string_view nickname, KeyUse use) {
  if (!isKeyDbNickname(nickname)) return QKA_ERR_ARGUMENT;
  std::lock_guard lock(writerMutex());
  std::vector<KeyDbLink> links;
  if (int rc = readLinks(links); rc != 0) return rc;
  std::vector<std::string> hashes;
  // The predicate also collects the hashes of the dropped links, since they are needed for the key
  // files once the links are gone.
  std::erase_if(links, [&](const KeyDbLink& l) {
    if (l.nickname != nickname || l.use != use) return false;
    hashes.push_back(l.hash);
    return true;
  });
  if (hashes.empty()) return QKA_ERR_NOT_FOUND;
  // The links go first: if a later step fails, a key file without a link is left, not a link to a
  // key that is gone.
  if (int rc = writeLinks(links); rc != 0) return rc;
  for (const auto& h : hashes) {
    // `links` now holds only the remaining lines. Deleting the "sign" use of a key that is also
    // linked for "km" therefore keeps its file.
    if (hashStillLinked(links, h)) continue;
    // Missing counts as done. This also covers a hash collected twice from repeated lines, whose
    // file went in the first round.
    if (int rc = removeFile(keyPath(h)); rc != 0 && rc != QKA_ERR_NOT_FOUND) return rc;
  }
  return 0;
}

int keyDbDeletePair(std::string_view type, std::string_view nickname) {
  std::lock_guard lock(writerMutex());
  std::string hash;
  std::vector<KeyDbLink> links;
  if (int rc = removeCertificateAndLinks(type, nickname, hash, links); rc != 0) return rc;
  // Another nickname may still use this key; then only the certificate and its own links go, and
  // the call succeeds.
  if (hashStillLinked(links, hash)) return 0;
  const int rc = removeFile(keyPath(hash));
  // A certificate that never had a key file here is deleted without an error.
  return rc == QKA_ERR_NOT_FOUND ? 0 : rc;
}

}  // namespace qzv::core::pki
