// Decimal numbers in text: the atoi form under both overflow rules, the exact form per type, and
// the gateway's "SFE" error reports by the upload and the download rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qz/common/decimal.h"
#include "qz/common/sfe.h"

namespace qz::common {
namespace {

constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

// Every text is read under both overflow rules. The two expected values differ only in the last
// four rows, where the number leaves the 32-bit range.
TEST(DecimalValue, ReadsAsAtoiWithTheCallersOverflowRule) {
  struct Case {
    std::string text;
    int32_t clamp;  // the session manager's rule
    int32_t zero;   // the file control's rule
  };
  // "+-5" gives 0 because one sign at most is read and no digit follows it. The text with the zero
  // byte is built with its length, 3, so that the byte is really inside and ends the number. Of
  // the overflowing rows, the long run of nines also exceeds 64 bits, while "-99999999999999"
  // exceeds only 32.
  const Case cases[] = {
      {"42", 42, 42},
      {"  -7x", -7, -7},
      {"+3", 3, 3},
      {"", 0, 0},
      {"abc", 0, 0},
      {"\t12", 12, 12},
      {"\n\v\f\r 5", 5, 5},
      {"+-5", 0, 0},
      {"-", 0, 0},
      {"007", 7, 7},
      {"12 34", 12, 12},
      {"1e3", 1, 1},
      {std::string("9\0" "9", 3), 9, 9},
      {"2147483647", kMax32, kMax32},
      {"-2147483648", kMin32, kMin32},
      {"2147483648", kMax32, 0},
      {"-2147483649", kMin32, 0},
      {"99999999999999999999999999", kMax32, 0},
      {"-99999999999999", kMin32, 0},
  };
  for (const Case& c : cases) {
    // Names the text in a failure message, as both expectations share these lines for every case.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimalValue(c.text, Overflow::Clamp), c.clamp);
    EXPECT_EQ(decimalValue(c.text, Overflow::Zero), c.zero);
  }
}

TEST(ExactDecimal, TakesTheWholeTextWithinTheTypeAndTheRange) {
  // Accepted as they are.
  EXPECT_EQ(exactDecimal<int>("0"), 0);
  // A signed type takes "-0" as 0; the unsigned type below refuses the same text for its sign.
  EXPECT_EQ(exactDecimal<int>("-0"), 0);
  EXPECT_EQ(exactDecimal<int>("007"), 7);
  EXPECT_EQ(exactDecimal<int>("-2147483648"), kMin32);
  EXPECT_EQ(exactDecimal<int>("2147483647"), kMax32);
  EXPECT_EQ(exactDecimal<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(exactDecimal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(exactDecimal<uint16_t>("65535"), 65535);
  // The upper bound of the range is inclusive; 0 and 6 are refused further down.
  EXPECT_EQ(exactDecimal<long>("5", 1, 5), 5);
  // Refused: anything but the number, a sign the type cannot hold, a value beyond the type or
  // the range.
  for (const char* bad : {"", " 1", "1 ", "+1", "1x", "x1", "-", "--1", "0x10", "1.0"})
    EXPECT_EQ(exactDecimal<int>(bad), std::nullopt) << bad;
  // "18446744073709551616" is one above the 64-bit maximum accepted earlier, so the two lines
  // together pin the exact limit.
  for (const char* bad : {"-0", "-1", "18446744073709551616", "99999999999999999999999"})
    EXPECT_EQ(exactDecimal<uint64_t>(bad), std::nullopt) << bad;
  EXPECT_EQ(exactDecimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(exactDecimal<int>("-2147483649"), std::nullopt);
  EXPECT_EQ(exactDecimal<int64_t>("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(exactDecimal<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(exactDecimal<long>("0", 1, 5), std::nullopt);
  EXPECT_EQ(exactDecimal<long>("6", 1, 5), std::nullopt);
}

// Only two characters count, whatever follows: "SFE123" gives 12, and "SFE-1001" leaves "-1". A
// blank uses up one of them, so "SFE 5" still gives 5. "SFE00" reads as 0 and therefore gives
// nothing.
TEST(Sfe, UploadRuleReadsTheTwoCharactersAfterSfe) {
  const std::pair<std::string, std::optional<int>> replies[] = {
      {"SFE12", 12},        {"SFE7", 7},          {"SFE1x", 1},
      {"SFE123", 12},       {"xx SFE12 yy", 12},  {"SFE-1001", -1},
      {"SFE+5", 5},         {"SFE 5", 5},         {"SFE12 TOKEN EXPIRED", 12},
      {"SFE", std::nullopt}, {"SFE00", std::nullopt}, {"SFExx", std::nullopt},
      {"SFE-0", std::nullopt}, {"OK", std::nullopt}, {"", std::nullopt},
      {"sfe12", std::nullopt}};
  for (const auto& [body, number] : replies)
    EXPECT_EQ(uploadReplyErrorNumber(body), number) << body;
}

// The report test and the number rule can disagree: "SFE00" is a report without a usable number,
// while "SFE1x" yields the number 1 but is no report.
TEST(Sfe, UploadErrorReportBeginsWithSfeAndTwoDigits) {
  for (const char* report : {"SFE12", "SFE13OK", " \r\n\tSFE12 TOKEN EXPIRED", "SFE00", "SFE123"})
    EXPECT_TRUE(uploadReplyIsErrorReport(report)) << report;
  // "OK SFE12" holds the mark, but not at its beginning, and "SFE 12" has a blank where the first
  // digit must be.
  for (const char* other : {"OK", "OK SFE12", "SFE1", "SFE1x", "SFE-1001", "SFE", "", "xSFE12",
                            "sfe12", "SFE 12"})
    EXPECT_FALSE(uploadReplyIsErrorReport(other)) << other;
}

TEST(Sfe, DownloadRuleReadsTheSignedNumberAfterSfe) {
  // No line below carries the number 24, so this result can come only from the range check.
  constexpr int kOutOfRange = 24;
  // Unlike the upload rule, this one reads the whole number, returns 0 for "SFE0" and takes no
  // blank before the digits. The values at both 32-bit limits are returned as they are, and
  // 2147483648, one above the upper limit, gives kOutOfRange.
  const std::pair<std::string, std::optional<int>> lines[] = {
      {"SFE20", 20}, {"SFE-201", -201}, {"SFE12 rest", 12}, {"SFE+7", 7}, {"SFE-7\tgone", -7},
      {"SFE0", 0}, {"SFE-2147483648", kMin32}, {"SFE2147483647", kMax32},
      {"SFE2147483648", kOutOfRange}, {"SFE99999999999", kOutOfRange},
      {"SFE-99999999999999999999999", kOutOfRange},
      // Encrypted lines that begin with "SFE" by chance are data, not error reports.
      {"SFE", std::nullopt}, {"SFEx", std::nullopt}, {"SFE-", std::nullopt},
      {"SFE+", std::nullopt}, {"SFE 12", std::nullopt},
      {"SFE12QkFTRTY0+/x.Tm90QW5FcnJvcg==", std::nullopt}, {"SFEQ9zR.aGVsbG8=", std::nullopt},
      {"xSFE20", std::nullopt}, {"sfe20", std::nullopt}};
  for (const auto& [line, code] : lines)
    EXPECT_EQ(downloadLineErrorCode(line, kOutOfRange), code) << line;
}

}  // namespace
}  // namespace qz::common
