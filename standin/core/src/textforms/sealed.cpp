/*
 * Encrypts and authenticates short byte strings with AES-256-GCM through OpenSSL's EVP interface.
 * Sealing writes nonce, cipher text and tag into one buffer, and opening cuts a box at the same
 * offsets, so the two must change together. A box opens only with the key and associated data it
 * was sealed with; the associated data is not stored in it. Each call has its own cipher context,
 * and a failed call leaves its output empty.
 */
#include "textforms/sealed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace qzv::core::sealed {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Boxes are short texts; the bound keeps every length inside OpenSSL's int arguments.
constexpr std::size_t kMaxBox = 1 << 20;

}  // namespace

bool seal(const DerivedKey& key, ByteView aad, ByteView plain, Bytes& out) {
  out.clear();
  if (plain.size() + kOverhead > kMaxBox || aad.size() > kMaxBox) return false;
  // The full size is set before the pointers are taken, since a later resize could move the
  // buffer. For 6 bytes of plain the box has 34: nonce at 0, cipher at 12, tag at 18.
  out.resize(kOverhead + plain.size());
  unsigned char* nonce = out.data();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  // GCM loses its protection when a nonce repeats under one key, so each box draws a new one.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    out.clear();
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, associated data, plain. The tag exists
  // only after the final call.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (plain.empty() || EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(),
                                          static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) out.clear();
  return ok;
}

bool open(const DerivedKey& key, ByteView aad, ByteView box, Bytes& plain) {
  plain.clear();
  if (box.size() < kOverhead || box.size() > kMaxBox || aad.size() > kMaxBox) return false;
  // A box of exactly 28 bytes is valid in form and holds an empty plain; a 34-byte box holds 6
  // bytes.
  const std::size_t n = box.size() - kOverhead;
  const unsigned char* nonce = box.data();
  const unsigned char* cipher = nonce + kNonceSize;
  // A copy, because the control call that sets the tag takes a non-const pointer and box is
  // read-only.
  unsigned char tag[kTagSize];
  std::copy(cipher + n, cipher + n + kTagSize, tag);
  plain.resize(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update call writes decrypted bytes before they are verified, so plain must not be used
  // until the final call has succeeded.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      (n == 0 ||
       EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;  // checks the tag
  if (!ok) plain.clear();  // nothing of a failed box is handed out
  return ok;
}

}  // namespace qzv::core::sealed
