// Fuzz target of the SECOPTION parser: any text (up to a connect line's length) fills the request
// block without writing past its fields. Checked: option1 is 0 or 1; option6 and option7 end with
// a zero byte inside their fields; parsing is a function of the text alone (a block filled with
// other bytes first gets the same fields wherever the text gives them); and the text that a client
// would build from the parsed numbers parses back to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "qz/sesmond/secoption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 6143) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UserInfo info{};
  qz::sesmond::parseSecOption(text, info);
  QZ_FUZZ_CHECK(info.option1 == 0 || info.option1 == 1);
  QZ_FUZZ_CHECK(::strnlen(info.option6, sizeof info.option6) < sizeof info.option6);
  QZ_FUZZ_CHECK(::strnlen(info.option7, sizeof info.option7) < sizeof info.option7);

  UserInfo again{};
  std::memset(&again, 0x5a, sizeof again);
  again.option6[0] = again.option7[0] = '\0';
  again.option1 = again.option2 = again.option3 = again.secOption = again.option5 = 0;
  qz::sesmond::parseSecOption(text, again);
  QZ_FUZZ_CHECK(again.option1 == info.option1 && again.option2 == info.option2 &&
                again.option3 == info.option3 && again.secOption == info.secOption &&
                again.option5 == info.option5);
  QZ_FUZZ_CHECK(std::strcmp(again.option6, info.option6) == 0);
  QZ_FUZZ_CHECK(std::strcmp(again.option7, info.option7) == 0);

  const std::string rebuilt = std::string(info.option1 ? "TRUE" : "FALSE") + ";" +
                              std::to_string(info.option2) + ";" + std::to_string(info.option3) +
                              ";" + std::to_string(info.secOption) + ";" +
                              std::to_string(info.option5) + ";NULL;NULL;";
  UserInfo back{};
  qz::sesmond::parseSecOption(rebuilt, back);
  QZ_FUZZ_CHECK(back.option1 == info.option1 && back.option2 == info.option2 &&
                back.option3 == info.option3 && back.secOption == info.secOption &&
                back.option5 == info.option5);
  QZ_FUZZ_CHECK(back.option6[0] == '\0' && back.option7[0] == '\0');
  return 0;
}
