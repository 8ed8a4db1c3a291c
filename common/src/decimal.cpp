// Decimal numbers in text; see qz/common/decimal.h.
#include "qz/common/decimal.h"

namespace qz::common {
namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

DecimalDigits readDecimalDigits(std::string_view text, SignRule signs) {
  DecimalDigits d;
  std::size_t i = 0;
  if (i < text.size() && ((signs.plus && text[i] == '+') || (signs.minus && text[i] == '-')))
    d.negative = text[i++] == '-';
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // The test is turned round so that the multiplication cannot wrap. At 1844674407370955161 a
    // further digit 5 still fits and gives the 64-bit maximum; a 6 saturates.
    if (d.magnitude > (kMax - digit) / 10) {
      d.magnitude = kMax;
      d.saturated = true;
    } else if (!d.saturated) {
      d.magnitude = d.magnitude * 10 + digit;
    }
    // Digits are counted after saturation too, so end lies behind the whole run.
    ++d.digits;
  }
  // A sign without digits is not consumed: "-" gives end 0 and negative false.
  d.end = d.digits == 0 ? 0 : i;
  if (d.digits == 0) d.negative = false;
  return d;
}

int32_t decimalValue(std::string_view text, Overflow overflow) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  const DecimalDigits d = readDecimalDigits(text.substr(i), SignRule{true, true});
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (d.negative) {
    // The negative side reaches one further, so 2147483648 is accepted here; negating in 64 bits
    // keeps that value from overflowing.
    if (d.magnitude > kMax + 1)
      return overflow == Overflow::Clamp ? std::numeric_limits<int32_t>::min() : 0;
    return static_cast<int32_t>(-static_cast<int64_t>(d.magnitude));
  }
  if (d.magnitude > kMax)
    return overflow == Overflow::Clamp ? std::numeric_limits<int32_t>::max() : 0;
  return static_cast<int32_t>(d.magnitude);
}

}  // namespace qz::common
