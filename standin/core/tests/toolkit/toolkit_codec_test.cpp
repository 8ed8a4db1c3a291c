// Hex and Base64 codecs: the internal helpers other parts build on and the exported forms
// (bin2str upper-case, bin2strl lower-case, str2bin/strl2bin either case).
#include <string>

#include <gtest/gtest.h>

#include "qzv/core/toolkit.h"
#include "toolkit_support.h"

namespace {

using namespace qzv::testing;
using qzv::core::Base64Alphabet;
using qzv::core::Bytes;

struct Base64Case {
  std::string plain;
  std::string standard;  // RFC 4648 section 10
  std::string url;       // same, url alphabet without padding
};
const Base64Case kBase64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

TEST(ToolkitBase64, KnownVectorsBothAlphabets) {
  for (const auto& c : kBase64Cases) {
    SCOPED_TRACE(c.standard);
    const auto plain = qzv::core::viewOf(std::string_view(c.plain));
    EXPECT_EQ(std::string(qzv::core::base64Encode(plain)), c.standard);
    EXPECT_EQ(std::string(qzv::core::base64Encode(plain, Base64Alphabet::UrlNoPad)), c.url);
    EXPECT_EQ(qzv::core::base64EncodedSize(c.plain.size()), c.standard.size());
    EXPECT_EQ(qzv::core::base64EncodedSize(c.plain.size(), Base64Alphabet::UrlNoPad), c.url.size());
    Bytes out;
    ASSERT_TRUE(qzv::core::base64Decode(c.standard, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
    ASSERT_TRUE(qzv::core::base64Decode(c.url, out, Base64Alphabet::UrlNoPad));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
  }
}

TEST(ToolkitBase64, RefusesMalformedText) {
  struct Bad {
    const char* text;
    Base64Alphabet alphabet;
    bool skipWhitespace;
  };
  const Bad bad[] = {
      {"Zg", Base64Alphabet::Standard, false},        // padding missing
      {"Zg=", Base64Alphabet::Standard, false},       // padding short
      {"Zm9v=", Base64Alphabet::Standard, false},     // padding where none belongs
      {"Zg==Zg==", Base64Alphabet::Standard, false},  // data after padding
      {"Zm9vZg==Zm9v", Base64Alphabet::Standard, false},  // whole groups after padding
      {"Zm9vYm*y", Base64Alphabet::Standard, false},  // a foreign character inside a group
      {"Zh==", Base64Alphabet::Standard, false},      // unused bits set (non-canonical)
      {"Z", Base64Alphabet::Standard, false},         // one character holds no byte
      {"Zm9v\n", Base64Alphabet::Standard, false},    // line break when not skipped
      {"Zm9v*", Base64Alphabet::Standard, true},      // foreign character
      {"-_-_", Base64Alphabet::Standard, false},      // url characters in standard text
      {"+/+/", Base64Alphabet::UrlNoPad, false},      // standard characters in url text
      {"Zg==", Base64Alphabet::UrlNoPad, false},      // padding in url text
      {"Zh", Base64Alphabet::UrlNoPad, false},        // unused bits set
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    Bytes out{1, 2, 3};
    EXPECT_FALSE(qzv::core::base64Decode(b.text, out, b.alphabet, b.skipWhitespace));
    EXPECT_TRUE(out.empty());
  }
  Bytes out;
  EXPECT_TRUE(qzv::core::base64Decode("Zm9v\r\nYmFy\n", out, Base64Alphabet::Standard, true));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foobar");
  // White space inside a group and groups that start off the text's four-character grid.
  EXPECT_TRUE(qzv::core::base64Decode("Zm 9vY\nmFyZm9v", out, Base64Alphabet::Standard, true));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foobarfoo");
}

TEST(ToolkitBase64, ExportedFormsRoundTripAndRefuse) {
  OwnedBin in(bytesOf("foobar"));
  OwnedText text;
  ASSERT_EQ(qzv_QKA_Base64_Encode(in.get(), text.out()), 0);
  EXPECT_EQ(text.str(), "Zm9vYmFy");
  OwnedBin back;
  ASSERT_EQ(qzv_QKA_Base64_Decode("Zm9v\nYmFy\n", back.get()), 0);
  EXPECT_EQ(back.bytes(), bytesOf("foobar"));
  EXPECT_EQ(back.bin.data[back.bin.length], 0) << "decoded bytes end in a zero byte";
  EXPECT_EQ(qzv_QKA_Base64_Decode("Zm9v!", back.get()), QKA_ERR_ENCODING);
  EXPECT_EQ(back.bin.length, 0u);
  EXPECT_EQ(back.bin.data, nullptr);
}

struct HexCase {
  std::string hexUpper;
  std::string hexLower;
};
const HexCase kHexCases[] = {
    {"", ""},
    {"00", "00"},
    {"0123456789ABCDEF", "0123456789abcdef"},
    {"FF00A5", "ff00a5"},
};

TEST(ToolkitHex, UpperAndLowerFormsAgree) {
  for (const auto& c : kHexCases) {
    SCOPED_TRACE(c.hexUpper);
    const ByteVec bytes = fromHex(c.hexLower);
    OwnedBin in(bytes);
    OwnedText upper;
    ASSERT_EQ(qzv_bin2str(in.get(), upper.out()), 0);
    EXPECT_EQ(upper.str(), c.hexUpper);
    OwnedText lower;
    ASSERT_EQ(qzv_bin2strl(bytes.data(), static_cast<uint32_t>(bytes.size()), lower.out()), 0);
    EXPECT_EQ(lower.str(), c.hexLower);

    // Either case decodes to the same bytes.
    for (const std::string& text : {c.hexUpper, c.hexLower}) {
      OwnedBin out;
      ASSERT_EQ(qzv_str2bin(text.c_str(), out.get()), 0);
      EXPECT_EQ(out.bytes(), bytes);
      unsigned char* data = nullptr;
      uint32_t n = 99;
      ASSERT_EQ(qzv_strl2bin(text.c_str(), static_cast<uint32_t>(text.size()), &data, &n), 0);
      EXPECT_EQ(ByteVec(data, data + n), bytes);
      EXPECT_EQ(data[n], 0);
      qzv_QKA_free(data);
    }
  }
}

TEST(ToolkitHex, RefusesMalformedText) {
  for (const char* bad : {"0", "ABC", "0G", "12 34", "-1", "0x12"}) {
    SCOPED_TRACE(bad);
    OwnedBin out(ByteVec{1, 2});
    EXPECT_EQ(qzv_str2bin(bad, out.get()), QKA_ERR_ENCODING);
    EXPECT_EQ(out.bin.length, 0u);
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    uint32_t n = 7;
    EXPECT_EQ(qzv_strl2bin(bad, static_cast<uint32_t>(std::string(bad).size()), &data, &n),
              QKA_ERR_ENCODING);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n, 0u);
  }
  // The explicit length counts: only the first four characters are read.
  unsigned char* data = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(qzv_strl2bin("ABCDzz", 4, &data, &n), 0);
  EXPECT_EQ(toHex(data, n), "abcd");
  qzv_QKA_free(data);
}

TEST(ToolkitHex, MissingArgumentsFail) {
  char* text = nullptr;
  EXPECT_EQ(qzv_bin2str(nullptr, &text), QKA_ERR_ARGUMENT);
  BIN broken{4, nullptr};
  EXPECT_EQ(qzv_bin2str(&broken, &text), QKA_ERR_ARGUMENT);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(qzv_bin2strl(nullptr, 3, &text), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_str2bin(nullptr, nullptr), QKA_ERR_ARGUMENT);
}

}  // namespace
