// Decimal numbers in text: the one reader of the system, in its two forms.
//
// decimalValue reads the number at the start of a text as the C library's atoi reads it: leading
// white space (isspace in the "C" locale), one optional "+" or "-", then the digits up to the
// first other byte; a text without digits gives 0. Configuration values, record fields and
// request values are read this way. The readers of the system differ only in what a number
// beyond 32 bits gives, so that is the caller's choice:
//   Overflow::Clamp  held at the nearest bound (the session manager's values);
//   Overflow::Zero   0 (the file control's values).
//
// exactDecimal reads a whole text that must be a number of type T and nothing else: digits, with
// one leading "-" only for a signed T; no blanks, no "+", no other byte; a value that does not fit
// T or lies outside [low, high] is refused. Ports, sizes, ids and lengths that a peer or a setting
// must give exactly are read this way.
//
// Return contract: decimalValue always gives a number; exactDecimal gives the number or nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qz::common {

enum class Overflow { Clamp, Zero };

int32_t decimalValue(std::string_view text, Overflow overflow);

// The digits at the start of a text, after one sign where a sign is allowed. magnitude saturates
// at the largest 64-bit value (saturated is then set); digits is the count of digits read and end
// the index just past the last byte read (0 when no digit was read).
struct DecimalDigits {
  bool negative = false;
  uint64_t magnitude = 0;
  bool saturated = false;
  std::size_t digits = 0;
  std::size_t end = 0;
};
struct SignRule {
  bool plus = false;
  bool minus = false;
};
DecimalDigits readDecimalDigits(std::string_view text, SignRule signs);

template <std::integral T>
std::optional<T> exactDecimal(std::string_view text, T low = std::numeric_limits<T>::min(),
                              T high = std::numeric_limits<T>::max()) {
  const DecimalDigits d = readDecimalDigits(text, SignRule{false, std::is_signed_v<T>});
  if (d.digits == 0 || d.end != text.size() || d.saturated) return std::nullopt;
  T value{};
  if (d.negative) {
    // Only a signed T gets here; its lowest value has a magnitude one above its highest.
    const auto lowest = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (d.magnitude > lowest) return std::nullopt;
    value = d.magnitude == 0 ? T{0} : static_cast<T>(-static_cast<T>(d.magnitude - 1) - 1);
  } else {
    if (d.magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    value = static_cast<T>(d.magnitude);
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace qz::common
