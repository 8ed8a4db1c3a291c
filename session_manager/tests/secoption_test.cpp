// The SECOPTION value and the decimal reading rule.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "qz/sesmond/secoption.h"

namespace qz::sesmond {
namespace {

TEST(SecOption, FieldsFillTheRequestBlock) {
  struct Case {
    std::string value;
    int32_t option1, option2, option3, secOption, option5;
    std::string option6, option7;
  };
  const Case cases[] = {
      {"TRUE;3;512;64;0;NULL;abc", 1, 3, 512, 64, 0, "", "abc"},
      {std::string(kPlainSecOption), 0, 0, 0, 0, 0, "", ""},
      {"true;1;2;3;4;six;seven;", 1, 1, 2, 3, 4, "six", "seven"},
      {"TrUe", 1, 0, 0, 0, 0, "", ""},
      {"TRUEX;1", 0, 1, 0, 0, 0, "", ""},
      // Empty fields are skipped: each non-empty field takes the next position.
      {";;TRUE;;;7;;;8", 1, 7, 8, 0, 0, "", ""},
      // Fields after the seventh are ignored; numbers read as atoi does.
      {"x;-5;0x10;12abc; 9;NULL;NULL;extra;more", 0, -5, 0, 12, 9, "", ""},
      {"", 0, 0, 0, 0, 0, "", ""},
      {"FALSE;99999999999", 0, std::numeric_limits<int32_t>::max(), 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    UserInfo info{};
    parseSecOption(c.value, info);
    EXPECT_EQ(info.option1, c.option1);
    EXPECT_EQ(info.option2, c.option2);
    EXPECT_EQ(info.option3, c.option3);
    EXPECT_EQ(info.secOption, c.secOption);
    EXPECT_EQ(info.option5, c.option5);
    EXPECT_STREQ(info.option6, c.option6.c_str());
    EXPECT_STREQ(info.option7, c.option7.c_str());
  }
}

TEST(SecOption, TextsAreCutToTheirFields) {
  UserInfo info{};
  std::memset(&info, 0x5a, sizeof info);  // the cut must still end with a zero byte
  parseSecOption("1;2;3;4;5;" + std::string(2000, 'a') + ";" + std::string(6000, 'b'), info);
  EXPECT_EQ(std::strlen(info.option6), sizeof info.option6 - 1);
  EXPECT_EQ(std::strlen(info.option7), sizeof info.option7 - 1);
  EXPECT_EQ(info.option6[0], 'a');
  EXPECT_EQ(info.option7[0], 'b');
}

}  // namespace
}  // namespace qz::sesmond
