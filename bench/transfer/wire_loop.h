// The floor of the encrypted file transfer: the data protection line made and read with raw
// OpenSSL calls (no library of the suite), streamed over a loopback TCP connection.
//
// A line for n plain bytes X under a key set (MAC key 20, key 40, IV 40 bytes), M = 16 when the
// hash number is 1, else 20:
//   T    = HMAC-SHA-256(mac_key || init_vector, "QZV1|" || u8(block) || u8(M) || u64be(n) || X)
//   C    = CBC(first 16 or 32 bytes of key, IV = T[0..16), PKCS#7(X))
//   line = Base64(C) "." Base64(T[0..M))
// byte for byte the line the secure-channel library writes for the same key set.
//
// The loop (runWireLoop): a sender reads the file in 3000-byte blocks, sends the information
// line "<size>;<name>" and one line per block, each ended by a line feed, over one loopback TCP
// connection; a receiver thread reads the lines, decrypts and verifies each and writes the plain
// bytes to a file, then checks that they add up to the size. Nothing is synced to disk.
//
// Thread safety: an encoder or decoder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace qz::bench {

inline constexpr std::size_t kWireBlockBytes = 3000;
inline constexpr std::size_t kMacKeyBytes = 20;
inline constexpr std::size_t kKeyBytes = 40;
inline constexpr std::size_t kInitVectorBytes = 40;

// One key set with the session's algorithm numbers (block 1, 2, 3, 6, 7 or 8; hash 1..5).
struct LineKeys {
  uint8_t block = 8;
  uint8_t hash = 3;
  uint8_t mac[kMacKeyBytes] = {};
  uint8_t key[kKeyBytes] = {};
  uint8_t iv[kInitVectorBytes] = {};
};

// Fresh random key bytes for the given algorithm numbers; nothing when randomness fails.
std::optional<LineKeys> randomKeys(uint8_t block, uint8_t hash);

// The name of a block algorithm number ("AES-256"), or nullptr when unknown.
const char* blockName(uint8_t block);

// Reusable line maker: the MAC and cipher contexts are keyed once.
class LineEncoder {
 public:
  explicit LineEncoder(const LineKeys& keys);
  ~LineEncoder();
  LineEncoder(const LineEncoder&) = delete;
  LineEncoder& operator=(const LineEncoder&) = delete;

  bool ok() const { return ok_; }
  // Appends the line of the n bytes at plain and a line feed to out. False on a library failure.
  bool append(const uint8_t* plain, std::size_t n, std::string& out);

 private:
  uint8_t block_, tagBytes_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  EVP_CIPHER_CTX* cipherCtx_ = nullptr;
  std::vector<uint8_t> cipher_;
  bool ok_ = false;
};

// Reusable line reader: decrypts and verifies one line (without its line feed).
class LineDecoder {
 public:
  explicit LineDecoder(const LineKeys& keys);
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  bool ok() const { return ok_; }
  // The plain bytes of the line into plain (replaced). False when the line is not valid.
  bool decode(std::string_view line, std::vector<uint8_t>& plain);

 private:
  uint8_t block_, tagBytes_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  EVP_CIPHER_CTX* cipherCtx_ = nullptr;
  std::vector<uint8_t> cipher_;
  bool ok_ = false;
};

struct WireResult {
  uint64_t bytes = 0;   // plain bytes received and written
  uint64_t lines = 0;   // lines sent, the information line included
  double seconds = 0;   // from opening the input to the output file closed
};

// One pass of the loop from inFile to outFile under keys. Nothing (and why) on any failure,
// including a receiver that did not get the file's bytes.
std::optional<WireResult> runWireLoop(const std::string& inFile, const std::string& outFile,
                                      const LineKeys& keys, std::string* why);

}  // namespace qz::bench
