// Key text: plain and protected forms, known answers under a fixed local secret, and the
// decoder's table of results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_api.h"
#include "fixtures.h"
#include "qz/testing/sandbox.h"
#include "qzv/channel.h"

namespace {

// Checks the key text functions through their exported C interface: plain upper-case hex, and the
// protected form that starts with '*' and opens only under the local secret that made it. range
// supplies recognisable byte runs, and decode wraps qzv_DecodeKeyText so a test sees both the
// result code and the bytes. The KeyText fixture installs a fixed secret before each test, which
// is what makes the known answers reproducible. The last test swaps that secret between encoding
// and decoding.
std::vector<uint8_t> range(int first, int count) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}

// A positive result is the number of bytes written, so the buffer is cut to it; zero or an error
// code gives an empty vector.
std::vector<uint8_t> decode(const std::string& text, size_t cap, int* rc) {
  // One byte beyond cap keeps data() non-null when cap is 0, which the round trip uses for an
  // empty key.
  std::vector<uint8_t> out(cap + 1, 0xEE);
  *rc = qzv_DecodeKeyText(text.c_str(), out.data(), cap);
  out.resize(*rc > 0 ? static_cast<size_t>(*rc) : 0);
  return out;
}

class KeyText : public qz::testing::SandboxTest {
 protected:
  // The base class sets up first and the secret goes in afterwards. The literal texts below open
  // only under this secret.
  void SetUp() override {
    SandboxTest::SetUp();
    qzv::testing::installSecret(qzv::testing::fixedSecret());
  }
};

TEST_F(KeyText, PlainTextIsUpperCaseHex) {
  char out[QZV_KEY_TEXT_SIZE];
  const auto bytes = range(0xA0, 20);
  ASSERT_EQ(qzv_EncodeKeyPlain(bytes.data(), bytes.size(), out), 0);
  EXPECT_STREQ(out, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  // The longest plain key is 61 bytes, two characters a byte, hence the 122 characters expected
  // below.
  const auto longest = range(0, QZV_KEY_TEXT_MAX_PLAIN_BYTES);
  ASSERT_EQ(qzv_EncodeKeyPlain(longest.data(), longest.size(), out), 0);
  EXPECT_EQ(std::string(out).size(), 122u);
  // One byte more would need 124 characters, over the 123 that a key text may have.
  EXPECT_EQ(qzv_EncodeKeyPlain(longest.data(), longest.size() + 1, out), QZV_KEYTEXT_BAD_TEXT);
  // The buffer still held 122 characters from the call before, so an empty string shows that a
  // refusal clears the output.
  EXPECT_STREQ(out, "");
}

// Vectors computed with an independent implementation under the secret 80..9f.
TEST_F(KeyText, ProtectedKnownAnswers) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"*oKGio6Slpqeoqaqr9i_oXieynOJY7NA049BtJr1IICSZDBi_BS3hs7PUWz-jfC2p", range(0x01, 20)},
      {"*sLGys7S1tre4ubq7JjVlpNYqUGCrKI7t9SLtFPJ7_W-zo12q3lNuhzzoEwilqGyCdvD5yyA-"
       "rccRJN7z6NF5XfhYEQo",
       range(0x40, 40)},
      {"*oKGio6SlpqeoqaqrN-wpmeZxXS2ZLxHzIhOs-XyL4eOro9jC4x4W0snVO2NYCXbOnQbTI1x1zP8Dl_Ps",
       range(0xC0, 32)},
  };
  for (const auto& c : cases) {
    int rc = 0;
    // A cap of 40 fits the longest case, so for the shorter ones the result has to come from the
    // text and not from the cap.
    EXPECT_EQ(decode(c.text, 40, &rc), c.bytes) << c.text;
    EXPECT_EQ(rc, static_cast<int>(c.bytes.size()));
  }
}

TEST_F(KeyText, ProtectedRoundTripAndLengths) {
  char a[QZV_KEY_TEXT_SIZE];
  char b[QZV_KEY_TEXT_SIZE];
  for (size_t n = 0; n <= QZV_KEY_TEXT_MAX_PROTECTED_BYTES; ++n) {
    // The length doubles as the first value, so the content changes along with the size; the
    // highest byte is 125, at n = 63.
    const auto bytes = range(static_cast<int>(n), static_cast<int>(n));
    ASSERT_EQ(qzv_EncodeKeyProtected(bytes.data(), n, a), 0) << n;
    // The same bytes are encoded a second time, to be compared with the first text below.
    ASSERT_EQ(qzv_EncodeKeyProtected(bytes.data(), n, b), 0) << n;
    const std::string text = a;
    // One '*' plus unpadded base64 of 28 extra bytes (nonce and tag) and the key. For n = 32 that
    // is 60 bytes, (240 + 2) / 3 = 80 characters, 81 with the star.
    EXPECT_EQ(text.size(), 1 + (4 * (28 + n) + 2) / 3) << n;
    EXPECT_LE(text.size(), size_t{QZV_KEY_TEXT_MAX});
    EXPECT_EQ(
        text.find_first_not_of("*ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(text, std::string(b)) << "a fresh nonce each time";
    int rc = 0;
    // The cap is exactly n, so an exact fit has to be enough.
    EXPECT_EQ(decode(text, n, &rc), bytes) << n;
  }
  EXPECT_EQ(std::string(a).size(), 123u);  // 63 bytes: the longest text
  const auto key32 = range(1, 32), key40 = range(1, 40);
  ASSERT_EQ(qzv_EncodeKeyProtected(key32.data(), 32, a), 0);
  ASSERT_EQ(qzv_EncodeKeyProtected(key40.data(), 40, b), 0);
  EXPECT_EQ(std::string(a).size(), 81u);
  EXPECT_EQ(std::string(b).size(), 92u);
  // 64 bytes would give 1 + (4 * 92 + 2) / 3 = 124 characters, one past the limit.
  const auto tooLong = range(0, 64);
  EXPECT_EQ(qzv_EncodeKeyProtected(tooLong.data(), 64, a), QZV_KEYTEXT_BAD_TEXT);
  EXPECT_EQ(qzv_EncodeKeyProtected(nullptr, 1, a), QZV_KEYTEXT_BAD_TEXT);
}

TEST_F(KeyText, DecoderTable) {
  const std::string good = "*oKGio6Slpqeoqaqr9i_oXieynOJY7NA049BtJr1IICSZDBi_BS3hs7PUWz-jfC2p";
  std::string flipped = good;
  // The replacement always differs from what was there and stays inside the alphabet, so the
  // refusal has to come from the tag check and not from an illegal character.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    size_t cap;
    int rc;
  };
  // The caps are chosen so that one reason at a time can decide. The 124 'A's are valid hex for 62
  // bytes and the cap is 62, which leaves the length limit as the cause. In the same way 36
  // characters after the star make 27 bytes, one short of the 28 for nonce and tag.
  const std::vector<Case> cases = {
      {"00FFaa10", 4, 4},  // plain text, either case
      {"", 4, 0},          // no bytes
      {"00FFaa10", 3, QZV_KEYTEXT_TOO_SMALL},
      {"0", 4, QZV_KEYTEXT_BAD_TEXT},                     // odd length
      {"0G", 4, QZV_KEYTEXT_BAD_TEXT},                    // not hex
      {" 00", 4, QZV_KEYTEXT_BAD_TEXT},                   // the caller trims, not the decoder
      {std::string(124, 'A'), 62, QZV_KEYTEXT_BAD_TEXT},  // over 123 characters
      {good, 20, 20},
      {good, 19, QZV_KEYTEXT_TOO_SMALL},
      {flipped, 20, QZV_KEYTEXT_BAD_TEXT},
      {good.substr(0, good.size() - 1), 20, QZV_KEYTEXT_BAD_TEXT},  // shortened: length is bound
      {good + "A", 21, QZV_KEYTEXT_BAD_TEXT},
      {"*", 4, QZV_KEYTEXT_BAD_TEXT},
      {"*" + std::string(36, 'A'), 4, QZV_KEYTEXT_BAD_TEXT},  // shorter than nonce and tag
      {"*oKGio6Slpqeoqaqr9i+oXieynOJY7NA049BtJr1IICSZDBi/BS3hs7PUWz+jfC2p", 20,
       QZV_KEYTEXT_BAD_TEXT},  // standard alphabet: not ours
  };
  for (const auto& c : cases) {
    int rc = 0;
    decode(c.text, c.cap, &rc);
    EXPECT_EQ(rc, c.rc) << "'" << c.text << "' cap " << c.cap;
  }
  EXPECT_EQ(qzv_DecodeKeyText(nullptr, nullptr, 0), QZV_KEYTEXT_BAD_TEXT);
}

TEST_F(KeyText, AnotherUsersSecretDoesNotOpenIt) {
  const auto bytes = range(7, 40);
  char text[QZV_KEY_TEXT_SIZE];
  ASSERT_EQ(qzv_EncodeKeyProtected(bytes.data(), bytes.size(), text), 0);
  auto other = qzv::testing::fixedSecret();
  other[0] ^= 1;
  // Swapping the secret between the two calls also shows that decoding works from the current one;
  // a secret remembered from the encoding would still open the text.
  qzv::testing::installSecret(other);
  int rc = 0;
  decode(text, 40, &rc);
  EXPECT_EQ(rc, QZV_KEYTEXT_BAD_TEXT);
}

}  // namespace
