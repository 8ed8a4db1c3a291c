// Fuzz target of qz::common::splitKeyLine and trimWhiteSpace: the input is one line. Checked:
//   - a line is a key line exactly when it holds "=";
//   - the key is everything before the first "=", the exact value everything after it, and both
//     are views into the line (nothing copied, nothing lost: key "=" value is the line);
//   - the trimmed value is the exact value without the white space around it, and trimming is
//     idempotent.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "qz/common/line.h"

namespace {

bool isCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkTrim(std::string_view text) {
  const std::string_view t = qz::common::trimWhiteSpace(text);
  QZ_FUZZ_CHECK(t.empty() || inside(t, text));
  if (t.empty()) {
    for (char c : text) QZ_FUZZ_CHECK(isCSpace(c));
    return;
  }
  QZ_FUZZ_CHECK(!isCSpace(t.front()) && !isCSpace(t.back()));
  const auto lead = static_cast<std::size_t>(t.data() - text.data());
  for (std::size_t i = 0; i < lead; ++i) QZ_FUZZ_CHECK(isCSpace(text[i]));
  for (std::size_t i = lead + t.size(); i < text.size(); ++i) QZ_FUZZ_CHECK(isCSpace(text[i]));
  QZ_FUZZ_CHECK(qz::common::trimWhiteSpace(t) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto exact = qz::common::splitKeyLine(line, qz::common::ValueTrim::Exact);
  const auto trimmed = qz::common::splitKeyLine(line, qz::common::ValueTrim::Trim);
  const std::size_t eq = line.find('=');

  QZ_FUZZ_CHECK(exact.has_value() == (eq != std::string_view::npos));
  QZ_FUZZ_CHECK(trimmed.has_value() == exact.has_value());
  checkTrim(line);
  if (!exact) return 0;

  QZ_FUZZ_CHECK(exact->key.data() == line.data() && exact->key.size() == eq);
  QZ_FUZZ_CHECK(exact->key.find('=') == std::string_view::npos);
  QZ_FUZZ_CHECK(exact->value.data() == line.data() + eq + 1);
  QZ_FUZZ_CHECK(exact->key.size() + 1 + exact->value.size() == line.size());

  QZ_FUZZ_CHECK(trimmed->key == exact->key);
  QZ_FUZZ_CHECK(trimmed->value == qz::common::trimWhiteSpace(exact->value));
  QZ_FUZZ_CHECK(trimmed->value.empty() || inside(trimmed->value, exact->value));
  checkTrim(exact->value);
  return 0;
}
