// Small text rules shared by the channel's wire formats: characters a protocol value may not
// carry, hexadecimal identifiers, strict decimal numbers and the "KEY=value" blocks of the
// setup exchange.
// Return contract: the parsers give std::nullopt for anything but the exact form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qz/common/decimal.h"

namespace qzv::core::channel::text {

// CR, LF and NUL never appear in a value of a protocol line.
inline bool safeValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Exactly 32 hexadecimal characters (either case).
inline bool isIdentifier(std::string_view value) {
  if (value.size() != 32) return false;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A decimal number: an optional "-" (signed types only), then digits without a leading zero
// (except "0" itself), within the type's range. "-0" is refused.
template <typename T>
std::optional<T> parseDecimal(std::string_view value) {
  static_assert(std::is_integral_v<T>);
  std::string_view digits = value;
  if constexpr (std::is_signed_v<T>) {
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  }
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  if (digits.size() != value.size() && digits == "0") return std::nullopt;
  return qz::common::exactDecimal<T>(value);
}

// A message of the setup exchange: its first line and its "KEY=value" lines, ended by one blank
// line with nothing after it. Keys are unique; values are taken as they are.
struct KeyBlock {
  std::string_view header;
  std::map<std::string_view, std::string_view, std::less<>> values;
};

inline std::optional<KeyBlock> parseKeyBlock(std::string_view message, std::size_t limit) {
  if (message.size() > limit || message.size() < 2 || !message.ends_with("\n\n")) {
    return std::nullopt;
  }
  if (message.find('\r') != std::string_view::npos ||
      message.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  KeyBlock block;
  std::string_view rest = message.substr(0, message.size() - 1);  // keeps the last line's "\n"
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) return std::nullopt;  // a blank line before the end
    if (first) {
      block.header = line;
      first = false;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (!block.values.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
      return std::nullopt;  // the same key twice
    }
  }
  if (first) return std::nullopt;
  return block;
}

}  // namespace qzv::core::channel::text
