// Hashing, block encryption and random bytes by the system's algorithm numbers: known-answer
// vectors, agreement with the openssl command, the key record as the callers pass it, and the
// refusals.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qzv/core/toolkit.h"
#include "toolkit_support.h"

namespace {

using namespace qzv::testing;

// --- Hash ----------------------------------------------------------------------------------------

TEST(ToolkitHash, KnownAnswersForEveryNumber) {
  struct Case {
    int alg;
    std::string input;
    std::string digest;
  };
  // The digest lengths of 16, 20, 32, 48 and 64 bytes go with numbers 1 to 5: MD5, SHA-1, SHA-256,
  // SHA-384 and SHA-512. The empty input is a case of its own, because it has a proper digest and
  // must not be taken for a missing argument.
  const Case cases[] = {
      {1, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {2, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {3, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {4, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
       "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {5, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    OwnedBin in(bytesOf(c.input));
    OwnedBin out;
    ASSERT_EQ(qzv_QKA_Hash(c.alg, in.get(), out.get()), 0);
    EXPECT_EQ(out.hex(), c.digest);
  }
}

TEST(ToolkitHash, UnknownNumberFailsAndLeavesOutputEmpty) {
  OwnedBin in(bytesOf("abc"));
  for (int alg : {0, 6, 255, -1}) {
    // Starts with one byte in it, so the empty result shows that a failed call clears old output.
    OwnedBin out(ByteVec{9});
    EXPECT_EQ(qzv_QKA_Hash(alg, in.get(), out.get()), QKA_ERR_UNKNOWN_ALGORITHM) << alg;
    EXPECT_EQ(out.bin.length, 0u);
    EXPECT_EQ(out.bin.data, nullptr);
  }
  // Number 3 is valid, so only the missing BINs can cause this refusal.
  EXPECT_EQ(qzv_QKA_Hash(3, nullptr, nullptr), QKA_ERR_ARGUMENT);
}

// --- Block ciphers -------------------------------------------------------------------------------

struct CipherInfo {
  // keyBytes is how much of the key the cipher really uses; callers may hand over a longer buffer.
  int number;
  const char* opensslName;
  std::size_t keyBytes;
};
// Shared by the round trip and the openssl comparison, so a new cipher number added here is
// covered by both. The numbers have a gap: 4 is among the refused ones below.
const CipherInfo kCiphers[] = {
    {1, "aes-128-cbc", 16},      {2, "aria-128-cbc", 16}, {3, "camellia-128-cbc", 16},
    {6, "aria-256-cbc", 32},     {7, "camellia-256-cbc", 32}, {8, "aes-256-cbc", 32},
};

// The key record as the session manager and the file control fill it.
struct KeyRecord {
  // Owns the key buffer. The record's BIN only points to it, so the two must live together and
  // nothing may be freed through the record.
  OwnedBin keyBytes;
  QKA_SYMKEY record{};
  KeyRecord(int algorithm, const ByteVec& key) : keyBytes(key) {
    record.algorithm = algorithm;
    record.key = keyBytes.bin;
  }
};

// The record's algorithm defaults to 0, which leaves the choice to the alg parameter. Key and IV
// go in at the full length given, without trimming to what the cipher needs, so tests can pass
// short and overlong ones. The result code is returned for the caller to check.
int encrypt(const ByteVec& plain, int alg, const ByteVec& key, const ByteVec& iv, OwnedBin& out,
            int recordAlg = 0) {
  OwnedBin in(plain), ivBin(iv);
  KeyRecord k(recordAlg, key);
  return qzv_QKA_Encryption(out.get(), in.get(), &k.record, ivBin.get(), QKA_PAD_PKCS7, alg,
                            QKA_MODE_CBC);
}

// Mirrors encrypt() argument for argument, so a test can reverse a call by passing the cipher text
// with the same number, key and IV.
int decrypt(const ByteVec& cipher, int alg, const ByteVec& key, const ByteVec& iv, OwnedBin& out,
            int recordAlg = 0) {
  OwnedBin in(cipher), ivBin(iv);
  KeyRecord k(recordAlg, key);
  return qzv_QKA_Decryption(out.get(), in.get(), &k.record, ivBin.get(), QKA_PAD_PKCS7, alg,
                            QKA_MODE_CBC);
}

// One-block vectors of the algorithms' defining documents (FIPS-197 C.1/C.3, RFC 5794 A.1/A.3,
// RFC 3713 A); with a zero IV the first CBC block is the plain block cipher.
TEST(ToolkitCipher, KnownAnswersForEveryNumber) {
  struct Case {
    int number;
    std::string key, plain, cipher;
  };
  const Case cases[] = {
      {1, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {2, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "d718fbd6ab644c739da95f3be6451778"},
      {3, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
       "67673138549669730857065648eabe43"},
      {6, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
      {7, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "0123456789abcdeffedcba9876543210", "9acc237dff16d76c20ef7c919e3a7509"},
      {8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  const ByteVec zeroIv(16, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    OwnedBin out;
    ASSERT_EQ(encrypt(fromHex(c.plain), c.number, fromHex(c.key), zeroIv, out), 0);
    ASSERT_EQ(out.bin.length, 32u) << "one block of data and one of padding";
    // 32 hex digits are the 16 bytes of the first block. The second block is encrypted padding,
    // which the published vectors do not cover.
    EXPECT_EQ(out.hex().substr(0, 32), c.cipher);
    OwnedBin back;
    // Takes all 32 bytes, because the padding block is needed to find where the data ends.
    ASSERT_EQ(decrypt(out.bytes(), c.number, fromHex(c.key), zeroIv, back), 0);
    EXPECT_EQ(back.hex(), c.plain);
  }
}

// SP 800-38A F.2.1 (CBC-AES128): the IV chains the blocks; PKCS#7 adds a whole block.
TEST(ToolkitCipher, ChainsBlocksWithTheIv) {
  const ByteVec key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const ByteVec iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const ByteVec plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  OwnedBin out;
  ASSERT_EQ(encrypt(plain, 1, key, iv, out), 0);
  // 64 bytes of data plus a full padding block of 16, as the data already ends on a block
  // boundary.
  ASSERT_EQ(out.bin.length, 80u);
  // 128 hex digits cover the four data blocks. A mistake in chaining would leave the first block
  // right and spoil the later ones, which a one-block vector cannot show.
  EXPECT_EQ(out.hex().substr(0, 128),
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
}

TEST(ToolkitCipher, RoundTripsEveryNumberAndLength) {
  ByteVec key(40), iv(20);  // the callers' buffers: 40-byte key, 16 or 20-byte IV
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (const auto& c : kCiphers) {
    // The lengths sit on both sides of the block boundaries, where padding goes from one byte to a
    // whole block, and include empty input.
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
      SCOPED_TRACE(std::to_string(c.number) + "/" + std::to_string(n));
      ByteVec plain(n);
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i ^ 0x5a);
      OwnedBin cipher;
      ASSERT_EQ(encrypt(plain, c.number, key, iv, cipher), 0);
      // Padding adds at least one byte: 0 and 15 bytes give 16, 16 and 17 give 32, and 1000 gives
      // (62 + 1) * 16 = 1008.
      EXPECT_EQ(cipher.bin.length, (n / 16 + 1) * 16);
      OwnedBin back;
      ASSERT_EQ(decrypt(cipher.bytes(), c.number, key, iv, back), 0);
      EXPECT_EQ(back.bytes(), plain);
      // For n = 0 the decrypted BIN may have no buffer at all, so the pointer is tested before the
      // byte behind the data is read.
      EXPECT_EQ(back.bin.data ? back.bin.data[back.bin.length] : 0, 0) << "zero byte behind";
    }
  }
}

TEST(ToolkitCipher, AlgorithmParameterWinsOverTheRecord) {
  // 32 key bytes are enough for both AES sizes, so neither call can fail on key length and the
  // outputs differ only through the algorithm chosen.
  const ByteVec key(32, 0x11), iv(16, 0), plain = bytesOf("secret");
  OwnedBin byParameter, byRecord, aes128;
  ASSERT_EQ(encrypt(plain, 8, key, iv, byParameter, /*recordAlg=*/1), 0);
  // With 0 as parameter the record's number 8 takes effect. It must match the first call, whose
  // parameter 8 overrode the record's 1.
  ASSERT_EQ(encrypt(plain, 0, key, iv, byRecord, /*recordAlg=*/8), 0);
  ASSERT_EQ(encrypt(plain, 1, key, iv, aes128), 0);
  EXPECT_EQ(byParameter.bytes(), byRecord.bytes());
  // Rules out that the record's 1 was used in the first call.
  EXPECT_NE(byParameter.bytes(), aes128.bytes());
}

TEST(ToolkitCipher, RefusesWhatItCannotDo) {
  const ByteVec key32(32, 1), iv(16, 0), plain = bytesOf("x");
  struct Case {
    const char* what;
    int alg;
    std::size_t keyBytes, ivBytes;
    int padding, mode;
    int expected;
  };
  // Each row spoils one thing and keeps the rest valid, so the expected code can only come from
  // that check. Lengths are one byte short: 31 of 32, 15 of 16. The zero row fails because the
  // record below is also given 0, which leaves no number to fall back on.
  const Case cases[] = {
      {"unknown number", 4, 32, 16, 0, 2, QKA_ERR_UNKNOWN_ALGORITHM},
      {"not set", 255, 32, 16, 0, 2, QKA_ERR_UNKNOWN_ALGORITHM},
      {"no number at all", 0, 32, 16, 0, 2, QKA_ERR_UNKNOWN_ALGORITHM},
      {"short key for AES-256", 8, 31, 16, 0, 2, QKA_ERR_KEY_LENGTH},
      {"short key for ARIA-128", 2, 15, 16, 0, 2, QKA_ERR_KEY_LENGTH},
      {"short IV", 8, 32, 15, 0, 2, QKA_ERR_IV_LENGTH},
      {"other padding", 8, 32, 16, 1, 2, QKA_ERR_UNSUPPORTED},
      {"other mode", 8, 32, 16, 0, 1, QKA_ERR_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedBin in(plain), ivBin(ByteVec(c.ivBytes, 0));
    KeyRecord k(0, ByteVec(c.keyBytes, 1));
    // Two old bytes make it visible that a refused encryption empties its output.
    OwnedBin out(ByteVec{7, 7});
    EXPECT_EQ(qzv_QKA_Encryption(out.get(), in.get(), &k.record, ivBin.get(), c.padding, c.alg,
                                 c.mode),
              c.expected);
    EXPECT_EQ(out.bin.length, 0u);
    // Decryption must refuse the same arguments with the same code, before it looks at the input,
    // which is not valid cipher text either.
    EXPECT_EQ(qzv_QKA_Decryption(out.get(), in.get(), &k.record, ivBin.get(), c.padding, c.alg,
                                 c.mode),
              c.expected);
    EXPECT_STRNE(qzv_QKA_GetErrReason(c.expected), "");
  }
}

TEST(ToolkitCipher, DecryptionRefusesBadCipherText) {
  const ByteVec key(32, 3), iv(16, 0);
  OwnedBin good;
  // The text is exactly 16 bytes long, so the padding fills a second block by itself; the damage
  // below relies on that layout.
  ASSERT_EQ(encrypt(bytesOf("sixteen byte pwd"), 8, key, iv, good), 0);
  ASSERT_EQ(good.bin.length, 32u);
  // The second block is all padding (0x10 each); changing the first cipher block's last byte
  // changes the last padding byte to 0x11, which no valid padding has.
  ByteVec badPadding = good.bytes();
  // In CBC each decrypted block is combined by XOR with the cipher block before it, so flipping a
  // bit in byte 15 flips the same bit in byte 31 of the plain text: 0x10 becomes 0x11.
  badPadding[15] ^= 0x01;
  ByteVec wrongLength = good.bytes();
  // 31 bytes cannot be split into blocks of 16.
  wrongLength.pop_back();
  for (const auto& [what, cipher] : {std::pair{"bad padding", badPadding},
                                     std::pair{"not whole blocks", wrongLength},
                                     std::pair{"empty", ByteVec{}}}) {
    SCOPED_TRACE(what);
    OwnedBin out;
    // All three kinds of damage give the same code. Empty cipher text is among them because even
    // empty plain text encrypts to one block.
    EXPECT_EQ(decrypt(cipher, 8, key, iv, out), QKA_ERR_DECRYPT);
    EXPECT_EQ(out.bin.data, nullptr);
  }
}

TEST(ToolkitCipher, MissingArgumentsFail) {
  OwnedBin in(bytesOf("x")), iv(ByteVec(16, 0)), out;
  KeyRecord k(8, ByteVec(32, 1));
  // One pointer is null in each call and everything else is valid, so no other check can hide a
  // missing one.
  EXPECT_EQ(qzv_QKA_Encryption(nullptr, in.get(), &k.record, iv.get(), 0, 8, 2), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_Encryption(out.get(), nullptr, &k.record, iv.get(), 0, 8, 2), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_Encryption(out.get(), in.get(), nullptr, iv.get(), 0, 8, 2), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_Encryption(out.get(), in.get(), &k.record, nullptr, 0, 8, 2), QKA_ERR_ARGUMENT);
}

// The same bytes as the openssl command, both ways, for every number.
class ToolkitCipherInterop : public qz::testing::SandboxTest {};

TEST_F(ToolkitCipherInterop, AgreesWithOpensslEnc) {
  // openssl runs as a separate program and needs the real host path, not the Windows-style one.
  const std::string dir = sandbox().hostPath("C:\\enc");
  std::filesystem::create_directories(dir);
  // 100 is not a multiple of 16, so the comparison also covers a partly filled last block, padded
  // to 112.
  ByteVec key(32), iv(16), plain(100);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xa0 + i);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0x30 + i);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13);
  writeFile(dir + "/plain", plain);
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.opensslName);
    // openssl gets just the bytes the cipher uses, while encrypt() below gets all 32. Equal output
    // for the 128-bit ciphers therefore shows that the toolkit takes the first 16 bytes and
    // ignores the rest.
    const std::string keyHex = toHex(key.data(), c.keyBytes);
    // With -K and -iv the command uses key and IV as given, with no password derivation or salt
    // header, so its file can be compared byte for byte.
    ASSERT_EQ(runOpenssl(sandbox(), {"enc", std::string("-") + c.opensslName, "-K", keyHex, "-iv",
                                     toHex(iv.data(), iv.size()), "-in", dir + "/plain", "-out",
                                     dir + "/cipher"}),
              0);
    const ByteVec theirs = readFile(dir + "/cipher");
    OwnedBin ours;
    ASSERT_EQ(encrypt(plain, c.number, key, iv, ours), 0);
    EXPECT_EQ(ours.bytes(), theirs);
    OwnedBin back;
    // Decrypts the command's output rather than our own, which would hide an error made alike in
    // both directions.
    ASSERT_EQ(decrypt(theirs, c.number, key, iv, back), 0);
    EXPECT_EQ(back.bytes(), plain);
  }
}

// --- Random ------------------------------------------------------------------------------------

TEST(ToolkitRandom, FillsTheBufferAndChecksItsLength) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(qzv_QKA_CSP_GenerateRandom(32, a), 0);
  ASSERT_EQ(qzv_QKA_CSP_GenerateRandom(32, b), 0);
  EXPECT_NE(toHex(a, 32), toHex(b, 32));
  // The buffer began as zeros, so 64 zero digits would mean that the call reported success without
  // writing.
  EXPECT_NE(toHex(a, 32), std::string(64, '0'));
  // Asking for nothing succeeds, and only then may the buffer be null.
  EXPECT_EQ(qzv_QKA_CSP_GenerateRandom(0, nullptr), 0);
  EXPECT_EQ(qzv_QKA_CSP_GenerateRandom(-1, a), QKA_ERR_ARGUMENT);
  // The array has just 32 bytes, so the limit has to be checked before anything is written.
  EXPECT_EQ(qzv_QKA_CSP_GenerateRandom(QKA_RANDOM_MAX + 1, a), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_CSP_GenerateRandom(16, nullptr), QKA_ERR_ARGUMENT);
}

// --- Error reasons -----------------------------------------------------------------------------

TEST(ToolkitErrors, LastReasonBelongsToTheThreadAndTheCode) {
  OwnedBin in(bytesOf("x")), out;
  // The unusual number 42 is there to be found in the reason text, which tells this call's own
  // message from the general one.
  ASSERT_EQ(qzv_QKA_Hash(42, in.get(), out.get()), QKA_ERR_UNKNOWN_ALGORITHM);
  // Copied into a string, to be compared again after other codes and another thread have asked.
  const std::string mine = qzv_QKA_GetErrReason(QKA_ERR_UNKNOWN_ALGORITHM);
  EXPECT_NE(mine.find("42"), std::string::npos) << mine;
  // Another code gives that code's general text, not this thread's last reason.
  EXPECT_STREQ(qzv_QKA_GetErrReason(QKA_ERR_FILE_READ), "source file cannot be read");
  EXPECT_STREQ(qzv_QKA_GetErrReason(-1), "unknown error");
  std::string other;
  // The new thread has had no failure, so it gets the general text. It is joined before the string
  // it writes is read.
  std::thread([&] { other = qzv_QKA_GetErrReason(QKA_ERR_UNKNOWN_ALGORITHM); }).join();
  EXPECT_EQ(other, "unknown algorithm number");
  // Asking for other codes, or from another thread, neither uses up nor replaces this thread's
  // reason.
  EXPECT_EQ(qzv_QKA_GetErrReason(QKA_ERR_UNKNOWN_ALGORITHM), mine);
}

}  // namespace
