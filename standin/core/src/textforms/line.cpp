// The data protection line: VRQZ_Encrypt_Base64 / VRQZ_Decrypt_Base64 (QzvSSL) and the core's
// form with associated data (see qzv/core/textforms.h).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "qzv/core/api.h"
#include "qzv/core/local_secret.h"
#include "qzv/core/memory.h"
#include "qzv/core/textforms.h"

namespace qzv::core {
namespace {

constexpr std::string_view kTagDomain = "QZV1|";
constexpr char kSeparator = '.';
constexpr std::size_t kShortTag = 16;  // hash number 1
constexpr std::size_t kLongTag = 20;   // every other hash number
constexpr std::size_t kPrfKeySize = QZV_MAC_KEY_SIZE + QZV_INIT_VECTOR_SIZE;

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Every line needs the HMAC method and the block cipher. Looking them up by name for every line
// was a large share of a line's cost, so each is fetched once per process (fetched methods are
// reference counted and may be shared by threads; contexts are not).
EVP_MAC* hmacMethod() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(
      EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  return mac.get();
}

// A fresh HMAC-SHA-256 context, keyed by the caller. It is copied from the calling thread's
// template, which has only the digest set and never holds a key, so no key outlives the line.
MacCtx newTagContext() {
  thread_local const MacCtx prototype = [] {
    EVP_MAC* mac = hmacMethod();
    MacCtx ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  }();
  return MacCtx(prototype ? EVP_MAC_CTX_dup(prototype.get()) : nullptr);
}

constexpr std::size_t kBlockNumbers = 256;  // CipherSpec::block_algorithm is one byte

// The fetched CBC cipher of a block number, or nullptr (unknown number, or the fetch failed).
const EVP_CIPHER* lineCipher(uint8_t number) {
  struct Slot {
    std::once_flag once;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
  };
  static std::array<Slot, kBlockNumbers> slots;
  Slot& slot = slots[number];
  std::call_once(slot.once, [&slot, number] {
    if (const BlockAlgorithm* algorithm = blockAlgorithmByNumber(number))
      slot.cipher.reset(
          EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(algorithm->cipher()), nullptr));
  });
  return slot.cipher.get();
}

// CBC of in under the first keyBytes of spec.key with the IV iv (16 bytes): encryption pads with
// PKCS#7, decryption takes whole blocks and leaves the padding to the caller.
bool lineCipherRun(bool encrypt, const CipherSpec& spec, const unsigned char* iv, ByteView in,
                   Bytes& out) {
  out.clear();
  const EVP_CIPHER* cipher = lineCipher(spec.block_algorithm);
  if (!cipher || in.size() > kMaxCipherInput) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, spec.key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1)
    return false;
  out.resize(in.size() + kCipherBlockSize);
  const int inLength = static_cast<int>(in.size());  // at most kMaxCipherInput
  int produced = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &produced, in.data(), inLength) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last) != 1) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(produced) + static_cast<std::size_t>(last));
  return true;
}

bool usableSpec(const CipherSpec& spec) {
  return blockAlgorithmByNumber(spec.block_algorithm) != nullptr && spec.hash_algorithm >= 1 &&
         spec.hash_algorithm <= 5 && spec.mac_key && spec.key && spec.init_vector;
}

// T = HMAC-SHA-256(mac_key || init_vector, "QZV1|" u8(block) u8(M) AD u64be(n) X)[0..M).
bool computeTag(const CipherSpec& spec, std::size_t tagLength, ByteView ad, ByteView plain,
                std::array<unsigned char, 32>& tag) {
  SecretBlock<kPrfKeySize> prfKey;
  std::memcpy(prfKey.data(), spec.mac_key, QZV_MAC_KEY_SIZE);
  std::memcpy(prfKey.data() + QZV_MAC_KEY_SIZE, spec.init_vector, QZV_INIT_VECTOR_SIZE);

  unsigned char header[2] = {spec.block_algorithm, static_cast<unsigned char>(tagLength)};
  unsigned char length[8];
  const uint64_t n = plain.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (56 - 8 * i));

  const MacCtx ctx = newTagContext();
  std::size_t produced = 0;
  return ctx && EVP_MAC_init(ctx.get(), prfKey.data(), prfKey.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(kTagDomain.data()),
                        kTagDomain.size()) == 1 &&
         EVP_MAC_update(ctx.get(), header, sizeof header) == 1 &&
         EVP_MAC_update(ctx.get(), ad.data(), ad.size()) == 1 &&
         EVP_MAC_update(ctx.get(), length, sizeof length) == 1 &&
         EVP_MAC_update(ctx.get(), plain.data(), plain.size()) == 1 &&
         EVP_MAC_final(ctx.get(), tag.data(), &produced, tag.size()) == 1 && produced == tag.size();
}

// The padding length the last block claims, and in valid whether it is a well-formed PKCS#7
// padding; the bytes are checked without branching on them.
unsigned paddingLength(ByteView block, unsigned& valid) {
  const unsigned pad = block.back();
  unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > kCipherBlockSize);
  for (std::size_t i = 0; i < kCipherBlockSize; ++i) {
    const unsigned inPadding = static_cast<unsigned>(i < pad);
    bad |= inPadding & static_cast<unsigned>(block[block.size() - 1 - i] != pad);
  }
  valid = bad ^ 1u;
  return pad;
}

}  // namespace

std::size_t lineTagLength(int hashAlgorithm) { return hashAlgorithm == 1 ? kShortTag : kLongTag; }

std::size_t lineLength(std::size_t n, int hashAlgorithm) {
  const std::size_t padded = (n / kCipherBlockSize + 1) * kCipherBlockSize;
  const std::size_t m = lineTagLength(hashAlgorithm);
  return 4 * ((padded + 2) / 3 + m / 3) + 5;
}

int encryptLine(const CipherSpec& spec, ByteView associatedData, ByteView plain,
                SecretString& line) {
  line.clear();
  if (!usableSpec(spec)) return QZV_LINE_BAD_SPEC;
  if (plain.size() > QZV_LINE_MAX_PLAIN) return QZV_LINE_BAD_ARGUMENT;
  const std::size_t m = lineTagLength(spec.hash_algorithm);
  std::array<unsigned char, 32> tag{};
  Bytes cipher;
  const bool ok = computeTag(spec, m, associatedData, plain, tag) &&
                  lineCipherRun(true, spec, tag.data(), plain, cipher);
  if (!ok) return QZV_LINE_BAD_SPEC;
  line.reserve(lineLength(plain.size(), spec.hash_algorithm));
  line += base64Encode(cipher);
  line += kSeparator;
  line += base64Encode(ByteView(tag.data(), m));
  return 0;
}

int decryptLine(const CipherSpec& spec, ByteView associatedData, std::string_view line,
                Bytes& plain) {
  plain.clear();
  if (!usableSpec(spec)) return QZV_LINE_FAILED;
  const std::size_t m = lineTagLength(spec.hash_algorithm);
  const std::size_t dot = line.find(kSeparator);
  if (line.size() > lineLength(QZV_LINE_MAX_PLAIN, spec.hash_algorithm) ||
      dot == std::string_view::npos || line.find(kSeparator, dot + 1) != std::string_view::npos)
    return QZV_LINE_FAILED;
  Bytes cipher, tag, decrypted;
  if (!base64Decode(line.substr(0, dot), cipher) || cipher.empty() ||
      cipher.size() % kCipherBlockSize != 0 || !base64Decode(line.substr(dot + 1), tag) ||
      tag.size() != m)
    return QZV_LINE_FAILED;
  if (!lineCipherRun(false, spec, tag.data(), cipher, decrypted)) return QZV_LINE_FAILED;

  // A bad padding goes on with the whole block, so both failure paths do the same work.
  unsigned valid = 0;
  const unsigned pad = paddingLength(decrypted, valid);
  const std::size_t n = decrypted.size() - (valid ? pad : 0);
  std::array<unsigned char, 32> expected{};
  const bool tagOk = computeTag(spec, m, associatedData, ByteView(decrypted.data(), n), expected) &&
                     CRYPTO_memcmp(expected.data(), tag.data(), m) == 0;
  qz::plat::secureWipe(expected.data(), expected.size());
  if (!(tagOk && valid)) return QZV_LINE_FAILED;
  decrypted.resize(n);
  plain.swap(decrypted);
  return 0;
}

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_VRQZ_Encrypt_Base64(const CipherSpec* spec, const uint8_t* plain, size_t n,
                                    char** text) {
  if (!text) return QZV_LINE_BAD_ARGUMENT;
  *text = nullptr;
  if (!spec) return QZV_LINE_BAD_SPEC;
  if (!plain && n > 0) return QZV_LINE_BAD_ARGUMENT;
  SecretString line;
  if (int rc = encryptLine(*spec, {}, ByteView(plain, n), line); rc != 0) return rc;
  *text = duplicateText(line);
  return *text ? 0 : QZV_LINE_NO_MEMORY;
}
QZV_SAME_SIGNATURE(VRQZ_Encrypt_Base64);

QZV_API int qzv_VRQZ_Decrypt_Base64(const CipherSpec* spec, const char* text, uint8_t** bytes,
                                    size_t* n) {
  if (bytes) *bytes = nullptr;
  if (n) *n = 0;
  if (!spec || !text || !bytes || !n) return QZV_LINE_FAILED;
  Bytes plain;
  if (decryptLine(*spec, {}, text, plain) != 0) return QZV_LINE_FAILED;
  *bytes = duplicateBytes(plain.data(), plain.size());
  if (!*bytes) return QZV_LINE_FAILED;
  *n = plain.size();
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_Decrypt_Base64);

QZV_API void qzv_VRSSL_Free(void* p) { release(p); }
QZV_SAME_SIGNATURE(VRSSL_Free);
