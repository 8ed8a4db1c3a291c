// Peer text in log lines: printable bytes stay, everything else becomes \xNN, long text is cut.
#include "qz/common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::common {
namespace {

TEST(EscapeForLog, ControlAndHighBytesAndTheBackslashAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"SEARCH", "SEARCH"},
      {"a b=c~", "a b=c~"},
      {"x\ny", "x\\x0Ay"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"\r\t\x1b[2J", "\\x0D\\x09\\x1B[2J"},
      {"\x7f\x80\xff", "\\x7F\\x80\\xFF"},
      {"C:\\x", "C:\\x5Cx"},  // a backslash cannot fake an escape
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeForLog(c.in), c.out);
  }
}

TEST(EscapeForLog, LongTextIsCutAndMarked) {
  EXPECT_EQ(escapeForLog(std::string(10, 'a'), 4), "aaaa...");
  EXPECT_EQ(escapeForLog(std::string(4, 'a'), 4), "aaaa");
  EXPECT_EQ(escapeForLog(std::string(kLogTextLimit + 1, '\n')).size(), kLogTextLimit * 4 + 3);
}

}  // namespace
}  // namespace qz::common
