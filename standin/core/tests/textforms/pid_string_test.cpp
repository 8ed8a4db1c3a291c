// Encoded session values (";;" form): a known answer under a fixed local secret, the process id
// check, damage, and the round trip of the engine's encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_api.h"
#include "fixtures.h"
#include "qz/testing/sandbox.h"
#include "qzv/core/textforms.h"
#include "qzv/util.h"

namespace {

// Computed with an independent implementation under the secret 80..9f: the value of
// "host.example:443:80,8080" for process 1234.
const std::string kKnownValue =
    ";;wMHCw8TFxsfIycrLmIGJaXi3JXDbhTHfADroCE4HqusOo5IQtmWE9vSpFwC7vJu544JXBlTsIC3j";
// The process id is part of the protected value and comes back joined to the text by a colon.
const std::string kKnownText = "host.example:443:80,8080:1234";

struct Result {
  int rc;
  std::string text;
};
// The buffer is filled with 'Z' so that an output left untouched shows up as text and not as an
// empty string.
Result decode(const std::string& value, size_t size = 1024) {
  std::vector<char> out(size + 1, 'Z');
  const int rc = qzv_GetDecPidStr(value.c_str(), out.data(), size);
  // With size 0 there is no room for a terminator, so the buffer is not read as a string.
  return {rc, size > 0 ? std::string(out.data()) : std::string()};
}

class PidString : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    qzv::testing::installSecret(qzv::testing::fixedSecret());
  }
};

TEST_F(PidString, KnownValueAndTheProcessIdCheck) {
  std::string flipped = kKnownValue;
  // Past the ";;" mark, and swapped for another letter, so the value keeps its form and just its
  // content is damaged.
  flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
  struct Case {
    std::string value;
    int rc;
  };
  // An appended id is compared as a number, which is why 01234 passes for 1234. Once a colon is
  // there, digits must follow and fit 32 bits.
  const std::vector<Case> cases = {
      {kKnownValue, 0},
      {kKnownValue + ":1234", 0},   // the caller's own process id appended
      {kKnownValue + ":01234", 0},  // the same number
      {kKnownValue + ":1235", -1},  // another process
      {kKnownValue + ":", -1},
      {kKnownValue + ":12a", -1},
      {kKnownValue + ":99999999999", -1},  // beyond 32 bits
      {kKnownValue + "=", -1},             // nothing else may follow
      {kKnownValue + " ", -1},
      {kKnownValue.substr(1), -1},  // not encoded
      {";;", -1},
      {kKnownValue.substr(0, kKnownValue.size() - 1), -1},
      {flipped, -1},
      {"host.example:443:80,8080:1234", -1},
  };
  for (const auto& c : cases) {
    const Result r = decode(c.value);
    EXPECT_EQ(r.rc, c.rc) << c.value;
    // The appended id is only checked, never added, so the accepted values all give the same text;
    // a failure must leave an empty one.
    EXPECT_EQ(r.text, c.rc == 0 ? kKnownText : "") << c.value;
  }
}

TEST_F(PidString, OutputMustFit) {
  // The text has 29 characters, so 30 bytes are just enough with the terminator and 29 are not.
  EXPECT_EQ(decode(kKnownValue, kKnownText.size() + 1).rc, 0);
  EXPECT_EQ(decode(kKnownValue, kKnownText.size()).rc, -1);
  EXPECT_EQ(qzv_GetDecPidStr(kKnownValue.c_str(), nullptr, 10), -1);
  char out[8];
  EXPECT_EQ(qzv_GetDecPidStr(nullptr, out, sizeof out), -1);
}

TEST_F(PidString, AnotherUsersSecretCannotReadIt) {
  auto other = qzv::testing::fixedSecret();
  other[5] ^= 1;
  qzv::testing::installSecret(other);
  EXPECT_EQ(decode(kKnownValue).rc, -1);
}

TEST_F(PidString, EngineEncoderRoundTrip) {
  std::string value, again;
  ASSERT_EQ(qzv::core::encodePidString("10.1.2.3:443:80,8080", 4321, value), 0);
  ASSERT_EQ(qzv::core::encodePidString("10.1.2.3:443:80,8080", 4321, again), 0);
  EXPECT_NE(value, again) << "a fresh nonce each time";
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(value.rfind(";;", 0), 0u);
  EXPECT_EQ(decode(value + ":4321").text, "10.1.2.3:443:80,8080:4321");
  EXPECT_EQ(decode(value + ":4322").rc, -1);

  const std::string longest(qzv::core::kMaxPidPlain, 'h');
  // 4294967295 is the largest 32-bit id and the longest in digits, so this is the longest value
  // the encoder makes.
  ASSERT_EQ(qzv::core::encodePidString(longest, 4294967295u, value), 0);
  EXPECT_LT(value.size(), 760u);
  EXPECT_EQ(decode(value).text, longest + ":4294967295");
  // The limit counts the text without the id: this is refused although ":1" is much shorter than
  // the ":4294967295" accepted above.
  EXPECT_EQ(qzv::core::encodePidString(longest + "h", 1, value), -1);
  // The explicit length keeps the zero byte in the string. Decoded values are read as C strings,
  // so such a text would be cut short there.
  EXPECT_EQ(qzv::core::encodePidString(std::string("a\0b", 3), 1, value), -1);
}

}  // namespace
