// Hashing and CBC block encryption by the system's algorithm numbers, and random bytes.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>

#include "qzv/core/api.h"
#include "qzv/core/toolkit.h"
#include "toolkit/internal.h"

namespace qzv::core {
namespace {

// Hashes, encrypts and decrypts through OpenSSL's EVP interface, with algorithms chosen by number,
// and fills buffers with random bytes. An exported cipher call goes through symmetric to
// blockEncrypt or blockDecrypt and on to runCipher, which checks its arguments before it creates a
// context. Results gather in a local buffer and reach the caller's BIN through storeBin after
// success, which is why the output may be the same BIN as the input. Failures go through fail,
// which records the reason and hands back the code. Each context belongs to a unique_ptr with a
// deleter such as this one, so early returns release it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Releases the digest context on every return from hashByNumber, as the deleter above does for
// ciphers.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One table serves the session's block number, the channel's secret algorithm and the
// algorithm parameter of QKA_Encryption. Numbers 4 and 5 stay free.
constexpr std::array<BlockAlgorithm, 6> kBlockAlgorithms{{
    {QKA_BLOCK_AES128, "AES-128", 16, &EVP_aes_128_cbc},
    {QKA_BLOCK_ARIA128, "ARIA-128", 16, &EVP_aria_128_cbc},
    {QKA_BLOCK_CAMELLIA128, "Camellia-128", 16, &EVP_camellia_128_cbc},
    {QKA_BLOCK_ARIA256, "ARIA-256", 32, &EVP_aria_256_cbc},
    {QKA_BLOCK_CAMELLIA256, "Camellia-256", 32, &EVP_camellia_256_cbc},
    {QKA_BLOCK_AES256, "AES-256", 32, &EVP_aes_256_cbc},
}};

// Checks the key and IV against the algorithm; 0 or the failure recorded.
int checkCipherArguments(int number, ByteView key, ByteView iv, const BlockAlgorithm*& algorithm,
                         const char* what) {
  // Null for an unknown number; the caller may use the pointer only when this function returns
  // QKA_OK.
  algorithm = blockAlgorithmByNumber(number);
  if (!algorithm)
    return fail(QKA_ERR_UNKNOWN_ALGORITHM,
                std::string(what) + ": unknown block algorithm " + std::to_string(number));
  // A longer key is accepted, and the cipher reads just the bytes it needs: with AES-128 a 20-byte
  // key counts by its first 16. The length test matters because EVP takes a bare pointer and would
  // read past a shorter key. The same holds for the IV below.
  if (key.size() < algorithm->keyBytes)
    return fail(QKA_ERR_KEY_LENGTH, std::string(what) + ": a key of " +
                                        std::to_string(key.size()) + " bytes is too short for " +
                                        algorithm->name);
  if (iv.size() < kCipherBlockSize)
    return fail(QKA_ERR_IV_LENGTH, std::string(what) + ": initialisation vector of " +
                                       std::to_string(iv.size()) + " bytes, 16 needed");
  return QKA_OK;
}

// Runs one whole message in either direction. Since out is emptied first and written while in is
// still being read, in, key and iv must not be views into out. On failure out is left empty.
int runCipher(bool encrypt, int number, ByteView key, ByteView iv, ByteView in, Bytes& out,
              Padding padding) {
  const char* what = encrypt ? "encryption" : "decryption";
  out.clear();
  const BlockAlgorithm* algorithm = nullptr;
  if (int rc = checkCipherArguments(number, key, iv, algorithm, what); rc != QKA_OK) return rc;
  if (in.size() > kMaxCipherInput)
    return fail(QKA_ERR_MEMORY, std::string(what) + ": input over the size limit");
  // PKCS#7 adds at least one byte, so even an empty message encrypts to one block of 16; empty
  // cipher text therefore cannot be valid with padding. Without padding it is accepted and gives
  // empty output.
  if (!encrypt && (in.size() % kCipherBlockSize != 0 || (padding == Padding::Pkcs7 && in.empty())))
    return fail(QKA_ERR_DECRYPT, "decryption: cipher text is not a whole number of blocks");
  if (encrypt && padding == Padding::None && in.size() % kCipherBlockSize != 0)
    return fail(QKA_ERR_ARGUMENT, "encryption: unpadded input is not a whole number of blocks");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), algorithm->cipher(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding == Padding::Pkcs7 ? 1 : 0) != 1)
    return fail(QKA_ERR_CRYPTO, std::string(what) + ": cipher setup failed");

  // Room for one block more than the input, because padding adds 1 to 16 bytes: 16 bytes of input
  // become 32.
  out.resize(in.size() + kCipherBlockSize);
  // EVP_CipherUpdate takes an int length: feed large inputs in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t written = 0;
  // The piece size is a multiple of the block size and fits an int. Empty input skips the loop,
  // and the final call alone then writes the padding block.
  for (std::size_t offset = 0; offset < in.size(); offset += kPiece) {
    const std::size_t n = std::min(kPiece, in.size() - offset);
    int produced = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + written, &produced, in.data() + offset,
                         static_cast<int>(n)) != 1) {
      out.clear();
      return fail(QKA_ERR_CRYPTO, std::string(what) + ": cipher failed");
    }
    // Output can lag behind input, as decryption with padding holds back the last block until the
    // final call; hence a count separate from offset.
    written += static_cast<std::size_t>(produced);
  }
  int last = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    out.clear();
    // Only decryption can fail here, on a bad padding; the reason says no more than that.
    return encrypt ? fail(QKA_ERR_CRYPTO, "encryption: cipher failed")
                   : fail(QKA_ERR_DECRYPT, "decryption: bad padding or wrong key");
  }
  // Cuts the buffer to what was written. Encrypting 20 bytes with padding reserves 36, of which
  // the update fills 16 and the final call 16, so 32 remain.
  out.resize(written + static_cast<std::size_t>(last));
  return QKA_OK;
}

}  // namespace

// The returned descriptions belong to OpenSSL and are not freed by the caller; null means an
// unknown number.
const EVP_MD* digestByNumber(int number) {
  switch (number) {
    case QKA_HASH_MD5: return EVP_md5();
    case QKA_HASH_SHA1: return EVP_sha1();
    case QKA_HASH_SHA256: return EVP_sha256();
    case QKA_HASH_SHA384: return EVP_sha384();
    case QKA_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// As in runCipher, in must not be a view into out, which is emptied before the input is read.
int hashByNumber(int number, ByteView in, Bytes& out) {
  out.clear();
  const EVP_MD* md = digestByNumber(number);
  if (!md)
    return fail(QKA_ERR_UNKNOWN_ALGORITHM,
                "hash: unknown hash algorithm " + std::to_string(number));
  MdCtx ctx(EVP_MD_CTX_new());
  // Sized for the largest digest EVP can produce, then cut to the real length below, such as 32
  // bytes for SHA-256.
  out.resize(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    out.clear();
    return fail(QKA_ERR_CRYPTO, "hash: digest failed");
  }
  out.resize(size);
  return QKA_OK;
}

// The pointer leads into the constant table, so it stays valid and needs no release.
const BlockAlgorithm* blockAlgorithmByNumber(int number) {
  for (const auto& a : kBlockAlgorithms)
    if (a.number == number) return &a;
  return nullptr;
}

int blockEncrypt(int number, ByteView key, ByteView iv, ByteView in, Bytes& out, Padding padding) {
  return runCipher(true, number, key, iv, in, out, padding);
}

int blockDecrypt(int number, ByteView key, ByteView iv, ByteView in, Bytes& out, Padding padding) {
  return runCipher(false, number, key, iv, in, out, padding);
}

}  // namespace qzv::core

using namespace qzv::core;

QZV_API int qzv_QKA_Hash(int alg, const BIN* in, BIN* out) {
  if (!validBin(in) || !out) return fail(QKA_ERR_ARGUMENT, "QKA_Hash: missing or broken BIN");
  Bytes digest;
  if (int rc = hashByNumber(alg, viewOf(in), digest); rc != QKA_OK) {
    // When one BIN serves as input and output, a failed hash leaves the caller's input in place.
    if (out != in) clearBin(out);
    return rc;
  }
  return storeBin(out, digest, "QKA_Hash");
}
QZV_SAME_SIGNATURE(QKA_Hash);

namespace {

int symmetric(bool encrypt, BIN* out, const BIN* in, const QKA_SYMKEY* key, const BIN* iv,
              int padding, int algorithm, int mode) {
  const char* what = encrypt ? "QKA_Encryption" : "QKA_Decryption";
  if (!out || !validBin(in) || !key || !validBin(&key->key) || !validBin(iv))
    return fail(QKA_ERR_ARGUMENT, std::string(what) + ": missing output, input, key or IV");
  // out may be the input BIN itself: it is emptied on failure only when it is not.
  const bool aliased = out == in || out == iv || out == &key->key;
  // Passes the code through after emptying out. The argument check above returns without touching
  // out, which may be missing there.
  auto failed = [&](int rc) {
    if (!aliased) clearBin(out);
    return rc;
  };
  if (padding != QKA_PAD_PKCS7 || mode != QKA_MODE_CBC)
    return failed(fail(QKA_ERR_UNSUPPORTED, std::string(what) + ": padding " +
                                                std::to_string(padding) + " / mode " +
                                                std::to_string(mode) +
                                                " not supported (0 / 2 expected)"));
  // The call's number wins; 0 defers to the number the key record carries.
  const int number = algorithm != 0 ? algorithm : key->algorithm;
  // A separate buffer keeps input, key and IV readable during the whole operation, even when out
  // is one of them.
  Bytes result;
  const int rc = encrypt ? blockEncrypt(number, viewOf(&key->key), viewOf(iv), viewOf(in), result)
                         : blockDecrypt(number, viewOf(&key->key), viewOf(iv), viewOf(in), result);
  if (rc != QKA_OK) return failed(rc);
  return storeBin(out, result, what);
}

}  // namespace

QZV_API int qzv_QKA_Encryption(BIN* out, const BIN* in, const QKA_SYMKEY* key, const BIN* iv,
                               int padding, int algorithm, int mode) {
  return symmetric(true, out, in, key, iv, padding, algorithm, mode);
}
QZV_SAME_SIGNATURE(QKA_Encryption);

QZV_API int qzv_QKA_Decryption(BIN* out, const BIN* in, const QKA_SYMKEY* key, const BIN* iv,
                               int padding, int algorithm, int mode) {
  return symmetric(false, out, in, key, iv, padding, algorithm, mode);
}
QZV_SAME_SIGNATURE(QKA_Decryption);

QZV_API int qzv_QKA_CSP_GenerateRandom(int length, unsigned char* out) {
  // A length of 0 succeeds with or without a buffer. Negative lengths must be stopped here, before
  // the conversion to size_t further down.
  if (length < 0 || length > QKA_RANDOM_MAX || (length > 0 && !out))
    return fail(QKA_ERR_ARGUMENT, "QKA_CSP_GenerateRandom: length out of range or no buffer");
  if (length == 0) return QKA_OK;
  if (RAND_bytes(out, length) != 1) {
    // A failed generator may leave the buffer partly filled; wiping keeps such bytes from being
    // used as random ones.
    qz::plat::secureWipe(out, static_cast<std::size_t>(length));
    return fail(QKA_ERR_RANDOM, "QKA_CSP_GenerateRandom: the generator failed");
  }
  return QKA_OK;
}
QZV_SAME_SIGNATURE(QKA_CSP_GenerateRandom);
