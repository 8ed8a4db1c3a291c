// Encrypted PKCS#8 private keys: PBES2 with PBKDF2-HMAC-SHA-256 and AES-256-CBC.
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "qzv/core/api.h"
#include "qzv/core/pki.h"

namespace qzv::core::pki {
namespace {

using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslDeleter<&PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OsslDeleter<&X509_SIG_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, OsslDeleter<&X509_ALGOR_free>>;
using Pbe2Ptr = std::unique_ptr<PBE2PARAM, OsslDeleter<&PBE2PARAM_free>>;
using Pbkdf2Ptr = std::unique_ptr<PBKDF2PARAM, OsslDeleter<&PBKDF2PARAM_free>>;

constexpr int kSaltBytes = 16;

// The PBKDF2 iteration count of a PBES2 key, or -1 when the key is not PBES2/PBKDF2.
long pbes2Iterations(const X509_SIG* sig) {
  // `alg` is borrowed from `sig` and must not be freed here.
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  if (!alg || OBJ_obj2nid(alg->algorithm) != NID_pbes2) return -1;
  // Unpacking builds a new structure that the smart pointer owns. It is null when the parameter is
  // absent or is not a PBES2 sequence.
  Pbe2Ptr pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || !pbe2->keyfunc || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
    return -1;
  }
  // The second level down: the PBES2 parameters name a key derivation function, whose own
  // parameters carry the count. The cipher and the hash are not examined here.
  Pbkdf2Ptr kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  if (!kdf || !kdf->iter) return -1;
  // A count that does not fit in a `long` does not come back as a usable number; the range check
  // in `decryptKey` turns away anything below 1.
  return ASN1_INTEGER_get(kdf->iter);
}

}  // namespace

// Wraps the key as PKCS#8, derives the encryption key from the password and a new random salt, and
// writes the encrypted structure as DER. `der` is cleared first and stays empty on any error.
int encryptKey(EVP_PKEY* key, std::string_view password, int iterations, Bytes& der) {
  der.clear();
  // The upper bound is the one `decryptKey` enforces, so a key written here is not refused later
  // for its iteration count. The password limit exists because OpenSSL takes its length as an
  // `int`.
  if (!key || iterations < 1 || iterations > kMaxPbkdf2Iterations ||
      password.size() > static_cast<std::size_t>(INT32_MAX)) {
    return QKA_ERR_ARGUMENT;
  }
  P8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) return QKA_ERR_ARGUMENT;
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return QKA_ERR_MEMORY;
  // IV null: a fresh random IV is drawn for this key.
  AlgorPtr pbe(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), iterations, salt, sizeof salt, nullptr,
                                    NID_hmacWithSHA256, nullptr));
  if (!pbe) return QKA_ERR_MEMORY;
  // The call takes over `pbe` only when it succeeds. On failure the smart pointer must still free
  // it, which is why the release comes after the check of `sig`; releasing earlier would leak, and
  // not at all would free it twice.
  X509SigPtr sig(PKCS8_set0_pbe_ex(password.data(), static_cast<int>(password.size()), info.get(),
                                   pbe.get(), nullptr, nullptr));
  if (!sig) return QKA_ERR_MEMORY;
  pbe.release();  // now owned by sig
  unsigned char* out = nullptr;
  int n = i2d_X509_SIG(sig.get(), &out);
  if (n <= 0) return QKA_ERR_MEMORY;
  der.assign(out, out + n);
  OPENSSL_free(out);
  return 0;
}

int decryptKey(const std::uint8_t* der, std::size_t n, std::string_view password,
               EvpPkeyPtr& key) {
  // An old key is dropped at once, so after an error the caller cannot go on using the previous
  // one.
  key.reset();
  if (!der || n == 0 || n > kMaxKeyBytes || password.size() > static_cast<std::size_t>(INT32_MAX)) {
    return QKA_ERR_ARGUMENT;
  }
  const unsigned char* p = der;
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(n)));
  // The structure must fill the input exactly; trailing bytes are a decode error.
  if (!sig || p != der + n) return QKA_ERR_DECODE;
  long iter = pbes2Iterations(sig.get());
  // The count comes from the file and sets how long the derivation runs, so it is bounded before
  // any password work. The -1 for other schemes lands here as well and is reported as unsupported.
  if (iter < 1 || iter > kMaxPbkdf2Iterations) return QKA_ERR_PKCS8_UNSUPPORTED;
  // A wrong password almost always fails the padding check; the rare garbage that passes it
  // then fails to parse as a key. Both are "wrong password" to the caller.
  P8InfoPtr info(PKCS8_decrypt_ex(sig.get(), password.data(), static_cast<int>(password.size()),
                                  nullptr, nullptr));
  if (!info) return QKA_ERR_PKCS8_PASSWORD;
  // Decryption yields a PKCS#8 structure; this step turns it into a usable key object, independent
  // of `info`.
  key.reset(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
  return key ? 0 : QKA_ERR_PKCS8_PASSWORD;
}

}  // namespace qzv::core::pki

using namespace qzv::core::pki;

QZV_API int qzv_QKA_PKCS8_Decrypt(const BIN* der, const char* password, QKA_PKEY** out) {
  if (!out) return QKA_ERR_ARGUMENT;
  *out = nullptr;
  // A null password is an argument error, while an empty one is passed on and tried.
  if (!der || !der->data || der->length == 0 || !password) return QKA_ERR_ARGUMENT;
  EvpPkeyPtr key;
  if (int rc = decryptKey(der->data, der->length, password, key); rc != 0) return rc;
  auto obj = std::make_unique<QKA_PKEY>();
  obj->key = std::move(key);
  *out = obj.release();
  return 0;
}
QZV_SAME_SIGNATURE(QKA_PKCS8_Decrypt);

// Destroys the handle together with the key it owns; a null handle does nothing.
QZV_API void qzv_QKA_PKEY_Free(QKA_PKEY* key) { std::unique_ptr<QKA_PKEY> owned(key); }
QZV_SAME_SIGNATURE(QKA_PKEY_Free);
