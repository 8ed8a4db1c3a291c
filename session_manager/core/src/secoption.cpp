// The SECOPTION value; see qz/sesmond/secoption.h.
#include "qz/sesmond/secoption.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

namespace qz::sesmond {
namespace {

constexpr int kSecOptionFields = 7;

void copyText(std::string_view text, char* field, std::size_t fieldSize) {
  if (text == "NULL") return;  // stays as it is (empty after the connect's zeroing)
  // Leaves room for the terminating zero: an 8-byte field takes at most 7 characters and longer
  // text is cut.
  const std::size_t n = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

// Fills info from up to seven fields separated by semicolons. Fields that are not reached keep
// their values, so the caller passes a zeroed record.
void parseSecOption(std::string_view value, UserInfo& info) {
  int position = 0;
  std::size_t pos = 0;
  while (pos <= value.size() && position < kSecOptionFields) {
    const std::size_t semi = value.find(';', pos);
    const std::size_t end = semi == std::string_view::npos ? value.size() : semi;
    const std::string_view field = value.substr(pos, end - pos);
    pos = end + 1;
    // Empty fields do not advance the position: "TRUE;;5" sets option1 to 1 and option2 to 5.
    if (field.empty()) {
      if (semi == std::string_view::npos) break;
      continue;
    }
    switch (++position) {
      case 1:
        // Only the four letters TRUE, in either case, give 1. The length test comes first because
        // the view has no terminating zero.
        info.option1 = field.size() == 4 && ::strncasecmp(field.data(), "TRUE", 4) == 0 ? 1 : 0;
        break;
      case 2:
        info.option2 = common::decimalValue(field, kDecimalOverflow);
        break;
      case 3:
        info.option3 = common::decimalValue(field, kDecimalOverflow);
        break;
      case 4:
        info.secOption = common::decimalValue(field, kDecimalOverflow);
        break;
      case 5:
        info.option5 = common::decimalValue(field, kDecimalOverflow);
        break;
      case 6:
        copyText(field, info.option6, sizeof info.option6);
        break;
      default:
        copyText(field, info.option7, sizeof info.option7);
        break;
    }
    if (semi == std::string_view::npos) break;
  }
}

}  // namespace qz::sesmond
