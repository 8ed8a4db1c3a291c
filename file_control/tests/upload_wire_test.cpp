// The upload's wire arithmetic and texts: encoded line lengths, announced body lengths (empty,
// one and several blocks, sizes beyond 32 bits), URL encoding, the relative-path forms and the
// request address.
#include "qz/filectl/upload_wire.h"

#include <gtest/gtest.h>

namespace qz::filectl {
namespace {

// The expected lengths fit padding to the next multiple of 16, with a full extra block on exact
// multiples, then base64, then 25 characters for hash 1 or 29 for the other hash values here. With
// hash 2, 15 bytes pad to 16 and give 24 + 29 = 53, while 16 bytes pad to 32 and give 44 + 29 =
// 73.
TEST(UploadWireTest, EncodedLengthsFollowThePaddingAndTheHashLength) {
  struct Case {
    uint64_t n;
    int hash;
    uint64_t length;
  };
  const Case cases[] = {
      {0, 2, 53},     {15, 2, 53},   {16, 2, 73},    {0, 1, 49},
      {16, 1, 69},    {3000, 2, 4041}, {3000, 1, 4037}, {1, 255, 53},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetEncDataLen(c.n, c.hash), c.length) << c.n << " bytes, hash " << c.hash;
  }
}

TEST(UploadWireTest, TheAnnouncedLengthCountsEveryLineWithItsLineFeed) {
  const std::size_t sid = 10, info = 9;
  // The sid line is plain and the info line encoded, each with its line feed: 10 + 1 + 53 + 1 =
  // 65.
  const uint64_t head = sid + 1 + GetEncDataLen(info, 2) + 1;
  const uint64_t fullBlock = GetEncDataLen(kUploadBlockSize, 2) + 1;
  // An empty file: the two header lines only.
  EXPECT_EQ(announcedBodyLength(sid, info, 0, 2), sid + 2 + GetEncDataLen(info, 2));
  EXPECT_EQ(announcedBodyLength(sid, info, 1, 2), head + GetEncDataLen(1, 2) + 1);
  EXPECT_EQ(announcedBodyLength(sid, info, 3000, 2), head + fullBlock);
  // An exact multiple of the block size adds no empty closing block: 65 + 2 * 4042 = 8149.
  EXPECT_EQ(announcedBodyLength(sid, info, 6000, 2), head + 2 * fullBlock);
  EXPECT_EQ(announcedBodyLength(sid, info, 6001, 2), head + 2 * fullBlock + GetEncDataLen(1, 2) + 1);
  // Beyond 4 GiB nothing wraps.
  const uint64_t big = (uint64_t{1} << 33) + 7;
  // The literal 3000 must match kUploadBlockSize; here it gives 2863311 full blocks and a last one
  // of 1599 bytes.
  EXPECT_EQ(announcedBodyLength(sid, info, big, 2),
            head + (big / 3000) * fullBlock + GetEncDataLen(big % 3000, 2) + 1);
}

TEST(UploadWireTest, UrlEncodingKeepsOnlyTheSafeCharacters) {
  // Multibyte characters are escaped byte by byte. The zero-byte row needs its explicit length,
  // because a plain literal would end at the zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AZaz09*-./@_", "AZaz09*-./@_"},
      {"a b+c=d", "a%20b%2Bc%3Dd"},
      {"q?x&y;z%", "q%3Fx%26y%3Bz%25"},
      {"\xEA\xB0\x80\n", "%EA%B0%80%0A"},
      {std::string_view("\0~", 2), "%00%7E"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(URLEncode(in), out) << in;
}

TEST(UploadWireTest, RelativePathFormsAreFoundAnywhere) {
  // A dot touching a slash or backslash on either side counts, so "/a/.hidden" matches while
  // "a..b" does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"/upload/receive.jsp", false}, {"/upload/file.name.jsp", false}, {"", false},
      {"/a/../b", true},              {"./b", true},                    {"/a/..", true},
      {"/.", true},                   {"/a/.hidden", true},             {"a\\..\\b", true},
      {".\\b", true},                 {"a\\..", true},                  {"a\\.b", true},
      {"a..b", false},                {"a.\\b", true},
  };
  for (const auto& [path, relative] : cases) EXPECT_EQ(CheckRelativePath(path), relative) << path;
}

TEST(UploadWireTest, TheRequestAddressJoinsThePathTheSidAndTheQuery) {
  EXPECT_EQ(uploadRequestAddress("/up.jsp", "S1", ""), "/up.jsp?q=S1");
  EXPECT_EQ(uploadRequestAddress("/up.jsp?a=1", "S1", ""), "/up.jsp?a=1&q=S1");
  // The third argument follows a semicolon in URL-encoded form, which keeps its slash.
  EXPECT_EQ(uploadRequestAddress("/up.jsp", "S1", "ab+c/="), "/up.jsp?q=S1;ab%2Bc/%3D");
}

}  // namespace
}  // namespace qz::filectl
