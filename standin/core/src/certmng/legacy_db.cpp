// The older bank key database ("HanvikUser.db"/"HanvikKey.db") and its transfer into the
// hard-disk store: VRQZ_ListLegacyDb, VRQZ_FindLegacyKeyByHash and VRQZ_StoreCertKey.
//
// The files come from another program's folder and may be damaged, so every length is checked
// against the bytes left and the named limits before anything is copied, and a file that breaks
// any rule is refused as a whole rather than half used.
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "qz/plat/fs.h"
#include "qzv/core/api.h"
#include "qzv/core/certmng.h"
#include "qzv/core/memory.h"
#include "qzv/core/pki.h"

namespace qzv::core::certmng {
namespace {

constexpr std::size_t kLengthBytes = 4;

std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void appendLe32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One length-prefixed item at `pos`, or false when the length is 0, over `limit` or past the end.
bool takeItem(ByteView file, std::size_t& pos, std::size_t limit, ByteView& item) {
  if (file.size() - pos < kLengthBytes) return false;
  const std::size_t n = readLe32(file.data() + pos);
  pos += kLengthBytes;
  if (n == 0 || n > limit || n > file.size() - pos) return false;
  item = file.subspan(pos, n);
  pos += n;
  return true;
}

// Reads one database file of the folder argument (or the key-database folder) with its bound.
int readDbFile(const char* folderArg, const char* fileName, pki::Bytes& raw) {
  std::string folder;
  if (folderArg && *folderArg) {
    const std::size_t n = ::strnlen(folderArg, QZV_CM_MAX_FOLDER + 1);
    if (n > QZV_CM_MAX_FOLDER) return QZV_CM_BAD_ARGUMENT;
    folder.assign(folderArg, n);
  } else if (auto set = keyDbFolder()) {
    folder = *set;
  } else {
    return QZV_CM_NO_KEY_FOLDER;
  }
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  const std::string path = folder + "\\" + fileName;
  if (!qz::plat::pathExists(path)) return QZV_CM_NOT_FOUND;
  if (pki::readFile(path, QZV_CM_MAX_LEGACY_DB, raw) != 0) {
    auto size = qz::plat::fileSize(path);
    return size && *size > QZV_CM_MAX_LEGACY_DB ? QZV_CM_DB_CORRUPT : QKA_ERR_FILE_READ;
  }
  return 0;
}

using X509SigPtr = std::unique_ptr<X509_SIG, pki::OsslDeleter<&X509_SIG_free>>;
using Pbe2Ptr = std::unique_ptr<PBE2PARAM, pki::OsslDeleter<&PBE2PARAM_free>>;
using Pbkdf2Ptr = std::unique_ptr<PBKDF2PARAM, pki::OsslDeleter<&PBKDF2PARAM_free>>;

// The form check of a key stored without its password: an EncryptedPrivateKeyInfo that fills
// the bytes exactly, PBES2 with PBKDF2 within the iteration limits, so our stores can open it
// later. QKA_ERR_DECODE or QKA_ERR_PKCS8_UNSUPPORTED otherwise.
int checkKeyForm(ByteView key) {
  const unsigned char* p = key.data();
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(key.size())));
  if (!sig || p != key.data() + key.size()) return QKA_ERR_DECODE;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  if (!alg || OBJ_obj2nid(alg->algorithm) != NID_pbes2) return QKA_ERR_PKCS8_UNSUPPORTED;
  Pbe2Ptr pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || !pbe2->keyfunc || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
    return QKA_ERR_PKCS8_UNSUPPORTED;
  }
  Pbkdf2Ptr kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  const long iter = kdf && kdf->iter ? ASN1_INTEGER_get(kdf->iter) : -1;
  if (iter < pki::kMinPbkdf2Iterations || iter > pki::kMaxPbkdf2Iterations) {
    return QKA_ERR_PKCS8_UNSUPPORTED;
  }
  return 0;
}

}  // namespace

int parseLegacyUserDb(ByteView file, std::vector<Bytes>& certificates) {
  certificates.clear();
  if (file.size() > QZV_CM_MAX_LEGACY_DB) return QZV_CM_DB_CORRUPT;
  std::size_t pos = 0;
  while (pos < file.size()) {
    ByteView item;
    if (certificates.size() == QZV_CM_MAX_LEGACY_ENTRIES ||
        !takeItem(file, pos, pki::kMaxCertificateBytes, item)) {
      certificates.clear();
      return QZV_CM_DB_CORRUPT;
    }
    certificates.emplace_back(item.begin(), item.end());
  }
  return 0;
}

int parseLegacyKeyDb(ByteView file, std::vector<LegacyKeyEntry>& keys) {
  keys.clear();
  if (file.size() > QZV_CM_MAX_LEGACY_DB) return QZV_CM_DB_CORRUPT;
  std::size_t pos = 0;
  while (pos < file.size()) {
    LegacyKeyEntry entry;
    ByteView item;
    if (keys.size() == QZV_CM_MAX_LEGACY_ENTRIES || file.size() - pos < entry.certHash.size()) {
      keys.clear();
      return QZV_CM_DB_CORRUPT;
    }
    std::memcpy(entry.certHash.data(), file.data() + pos, entry.certHash.size());
    pos += entry.certHash.size();
    if (!takeItem(file, pos, pki::kMaxKeyBytes, item)) {
      keys.clear();
      return QZV_CM_DB_CORRUPT;
    }
    entry.encryptedKey.assign(item.begin(), item.end());
    keys.push_back(std::move(entry));
  }
  return 0;
}

Bytes encodeLegacyUserDb(const std::vector<Bytes>& certificates) {
  Bytes out;
  for (const auto& c : certificates) {
    appendLe32(out, c.size());
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes encodeLegacyKeyDb(const std::vector<LegacyKeyEntry>& keys) {
  Bytes out;
  for (const auto& k : keys) {
    out.insert(out.end(), k.certHash.begin(), k.certHash.end());
    appendLe32(out, k.encryptedKey.size());
    out.insert(out.end(), k.encryptedKey.begin(), k.encryptedKey.end());
  }
  return out;
}

}  // namespace qzv::core::certmng

using namespace qzv::core;
using namespace qzv::core::certmng;

QZV_API int qzv_VRQZ_ListLegacyDb(const char* folder, BIN_LIST* list) {
  if (!list) return QZV_CM_BAD_ARGUMENT;
  pki::Bytes raw;  // key material, encrypted or not: wipes itself
  if (int rc = readDbFile(folder, QZV_LEGACY_USER_DB, raw); rc != 0) return rc;
  std::vector<Bytes> certificates;
  if (int rc = parseLegacyUserDb(raw, certificates); rc != 0) return rc;
  std::vector<pki::Bytes> items;
  items.reserve(certificates.size());
  for (const auto& c : certificates) items.emplace_back(c.begin(), c.end());
  // appendToList adds all or nothing.
  return pki::appendToList(list, items) == 0 ? 0 : QKA_ERR_MEMORY;
}
QZV_SAME_SIGNATURE(VRQZ_ListLegacyDb);

QZV_API int qzv_VRQZ_FindLegacyKeyByHash(const char* folder, const BIN* certHash, BIN* key) {
  if (!key) return QZV_CM_BAD_ARGUMENT;
  release(key->data);
  key->data = nullptr;
  key->length = 0;
  if (!certHash || !certHash->data || certHash->length != QZV_LEGACY_HASH_BYTES) {
    return QZV_CM_BAD_ARGUMENT;
  }
  pki::Bytes raw;  // key material, encrypted or not: wipes itself
  if (int rc = readDbFile(folder, QZV_LEGACY_KEY_DB, raw); rc != 0) return rc;
  std::vector<LegacyKeyEntry> keys;
  if (int rc = parseLegacyKeyDb(raw, keys); rc != 0) return rc;
  auto it = std::find_if(keys.begin(), keys.end(), [&](const LegacyKeyEntry& e) {
    return std::memcmp(e.certHash.data(), certHash->data, e.certHash.size()) == 0;
  });
  if (it == keys.end()) return QZV_CM_NOT_FOUND;
  key->data = duplicateBytes(it->encryptedKey.data(), it->encryptedKey.size());
  if (!key->data) return QKA_ERR_MEMORY;
  key->length = static_cast<std::uint32_t>(it->encryptedKey.size());
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_FindLegacyKeyByHash);

QZV_API int qzv_VRQZ_StoreCertKey(const BIN* cert, const BIN* encryptedKey, const char* password) {
  const ByteView certBytes = viewOf(cert);
  const ByteView keyBytes = viewOf(encryptedKey);
  if (certBytes.empty() || keyBytes.empty()) return QZV_CM_BAD_ARGUMENT;
  if (keyBytes.size() > pki::kMaxKeyBytes) return QZV_CM_BAD_ARGUMENT;
  pki::X509Ptr x509 = pki::decodeCertificate(certBytes.data(), certBytes.size());
  if (!x509) return QKA_ERR_DECODE;

  if (password && *password) {
    pki::EvpPkeyPtr key;
    if (int rc = pki::decryptKey(keyBytes.data(), keyBytes.size(), password, key); rc != 0) {
      return rc;
    }
    EVP_PKEY* certKey = X509_get0_pubkey(x509.get());
    if (!certKey || EVP_PKEY_eq(key.get(), certKey) != 1) return QZV_CM_KEY_MISMATCH;
  } else if (int rc = checkKeyForm(keyBytes); rc != 0) {
    return rc;
  }

  const pki::Bytes certDer(certBytes.begin(), certBytes.end());
  pki::Bytes keyDer(keyBytes.begin(), keyBytes.end());  // wipes itself
  const std::string folder = pki::userFolder(pki::certRoot(), x509.get());
  if (qz::plat::pathExists(folder + "cert.der")) {
    // The subject's folder is taken: a second run of the transfer finds its own copy, anything
    // else (a renewed certificate) must not be replaced by the older database's pair.
    pki::Bytes existing;
    if (pki::readFile(folder + "cert.der", pki::kMaxCertificateBytes, existing) != 0 ||
        existing != certDer) {
      return QZV_CM_EXISTS;
    }
    if (qz::plat::pathExists(folder + "key.p8")) return 0;
  }
  return pki::putUserCertKey(pki::certRoot(), certDer, keyDer);
}
QZV_SAME_SIGNATURE(VRQZ_StoreCertKey);
