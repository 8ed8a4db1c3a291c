// The gateway's error reports; see qz/common/sfe.h.
#include "qz/common/sfe.h"

#include <limits>

#include "qz/common/decimal.h"
#include "qz/common/line.h"

namespace qz::common {
namespace {

constexpr std::size_t kUploadNumberChars = 2;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> uploadReplyErrorNumber(std::string_view body) {
  const auto at = body.find(kSfeMark);
  if (at == std::string_view::npos) return std::nullopt;
  // Two characters can only read as -9 to 99, so the overflow rule never comes into play. A
  // shorter rest is fine: "SFE7" passes on just "7".
  const int value =
      decimalValue(body.substr(at + kSfeMark.size(), kUploadNumberChars), Overflow::Zero);
  if (value == 0) return std::nullopt;
  return value;
}

bool uploadReplyIsErrorReport(std::string_view body) {
  const std::string_view text = trimWhiteSpace(body);
  // The size test comes first because it guards the two index accesses behind it.
  return text.size() >= kSfeMark.size() + kUploadNumberChars && text.starts_with(kSfeMark) &&
         isDigit(text[kSfeMark.size()]) && isDigit(text[kSfeMark.size() + 1]);
}

std::optional<int> downloadLineErrorCode(std::string_view line, int outOfRange) {
  if (!line.starts_with(kSfeMark)) return std::nullopt;
  const std::string_view number = line.substr(kSfeMark.size());
  const DecimalDigits d = readDecimalDigits(number, SignRule{true, true});
  if (d.digits == 0) return std::nullopt;
  // The number must end the line or be followed by a blank or tab: "SFE12Qk" stops at "Q" and
  // counts as data.
  if (d.end < number.size() && number[d.end] != ' ' && number[d.end] != '\t') return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int>::max());
  // A saturated magnitude is above this limit too, so overlong numbers end here. The minus sign
  // allows one more, for -2147483648.
  if (d.magnitude > kMax + (d.negative ? 1 : 0)) return outOfRange;
  return d.negative ? static_cast<int>(-static_cast<int64_t>(d.magnitude))
                    : static_cast<int>(d.magnitude);
}

}  // namespace qz::common
