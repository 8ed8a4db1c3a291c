// Fuzz target of the gateway's "SFE" error reports and the decimal reader under them
// (qz/common/sfe.h, qz/common/decimal.h). The input is one reply body or answer line. Checked:
//   - upload rule: a number comes only from a reply holding "SFE", is never 0 and is what the two
//     characters after the first "SFE" give (-9..99); a reply that begins, after white space, with
//     "SFE" and two digits is an error report whose number is those two digits (or none for 00);
//   - download rule: a code comes only from a line beginning with "SFE" followed by a signed
//     number that ends the line or is followed by a blank or a tab; the code is that number, or the
//     out-of-range code when it does not fit 32 bits; "SFE" followed by any int reads back as it;
//   - decimal reader: both overflow rules agree wherever the number fits 32 bits, the zero rule
//     gives 0 elsewhere; a text that is exactly a number reads the same in both forms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/common/sfe.h"

namespace {

using namespace qz::common;

constexpr int kOutOfRange = 24;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void checkUploadRule(std::string_view body) {
  const auto number = uploadReplyErrorNumber(body);
  const auto at = body.find(kSfeMark);
  if (at == std::string_view::npos) {
    QZ_FUZZ_CHECK(!number);
  } else {
    const int two = decimalValue(body.substr(at + kSfeMark.size(), 2), Overflow::Clamp);
    QZ_FUZZ_CHECK(two >= -9 && two <= 99);
    QZ_FUZZ_CHECK(number ? *number == two && two != 0 : two == 0);
  }
  if (uploadReplyIsErrorReport(body)) {
    const std::string_view text = trimWhiteSpace(body);
    QZ_FUZZ_CHECK(text.starts_with(kSfeMark) && isDigit(text[3]) && isDigit(text[4]));
    const int digits = (text[3] - '0') * 10 + (text[4] - '0');
    QZ_FUZZ_CHECK(number ? *number == digits : digits == 0);
  }
}

void checkDownloadRule(std::string_view line) {
  const auto code = downloadLineErrorCode(line, kOutOfRange);
  if (!code) return;
  QZ_FUZZ_CHECK(line.starts_with(kSfeMark));
  std::string_view number = line.substr(kSfeMark.size());
  number = number.substr(0, number.find_first_of(" \t"));
  const bool plus = number.starts_with('+');
  if (plus) number.remove_prefix(1);
  QZ_FUZZ_CHECK(!number.starts_with('+'));
  const auto exact = exactDecimal<int>(number);
  if (exact) {
    QZ_FUZZ_CHECK(*code == *exact);
  } else {
    // Only a number too large for 32 bits is read without an exact form.
    QZ_FUZZ_CHECK(*code == kOutOfRange);
    const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    QZ_FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == digits.npos);
  }
}

void checkRoundTrip(const uint8_t* data, std::size_t size) {
  if (size < sizeof(int32_t)) return;
  int32_t v = 0;
  std::memcpy(&v, data, sizeof v);
  const std::string text = std::to_string(v);
  QZ_FUZZ_CHECK(downloadLineErrorCode("SFE" + text, kOutOfRange) == v);
  QZ_FUZZ_CHECK(downloadLineErrorCode("SFE" + text + " text", kOutOfRange) == v);
  QZ_FUZZ_CHECK(decimalValue(text, Overflow::Clamp) == v);
  QZ_FUZZ_CHECK(decimalValue(text, Overflow::Zero) == v);
  QZ_FUZZ_CHECK(exactDecimal<int32_t>(text) == v);
}

void checkDecimal(std::string_view text) {
  const int32_t clamp = decimalValue(text, Overflow::Clamp);
  const int32_t zero = decimalValue(text, Overflow::Zero);
  const bool atBound = clamp == std::numeric_limits<int32_t>::max() ||
                       clamp == std::numeric_limits<int32_t>::min();
  QZ_FUZZ_CHECK(zero == clamp || (zero == 0 && atBound));
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  if (const auto exact = exactDecimal<int64_t>(text)) {
    if (*exact >= kLow && *exact <= kHigh) {
      QZ_FUZZ_CHECK(clamp == *exact && zero == *exact);
    } else {
      QZ_FUZZ_CHECK(zero == 0 && clamp == (*exact < 0 ? kLow : kHigh));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkUploadRule(text);
  checkDownloadRule(text);
  checkDecimal(text);
  checkRoundTrip(data, size);
  return 0;
}
