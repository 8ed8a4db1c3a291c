// GetSystemDefaultLangID: QZ_LANGID when it holds a language id, else US English.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qz/plat/locale.h"
#include "qz/testing/sandbox.h"

namespace {

// Changes QZ_LANGID row by row within one process, so the language must be read afresh on each
// call.
class SystemLanguage : public qz::testing::SandboxTest {};

TEST_F(SystemLanguage, ReadsTheEmulatedSystemsLanguage) {
  struct Case {
    std::optional<std::string> value;
    WORD expected;
  };
  // Refused values fall back to 1033: 65536 exceeds a WORD, and a sign or trailing blank spoils
  // the whole value. Hexadecimal is accepted, so 0x412 gives 1042.
  const Case cases[] = {
      {std::nullopt, 1033}, {"", 1033},       {"1042", 1042},     {"0x412", 1042},
      {"0X409", 1033},      {"65535", 65535}, {"65536", 1033},    {"0", 1033},
      {"-1042", 1033},      {"1042 ", 1033},  {"ko-KR", 1033},    {"1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    sandbox().setEnv("QZ_LANGID", c.value);
    EXPECT_EQ(qz::plat::systemDefaultLanguage(), c.expected);
  }
}

}  // namespace
