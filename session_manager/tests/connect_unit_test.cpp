// The pieces of the secure connect that are plain functions: the cipher-suite list, the port
// table key, the order of the HTTP candidates and the password-attempt limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qz/sesmond/secure_connect.h"

namespace qz::sesmond {
namespace {

TEST(ConnectPieces, SuiteListGrowsWithTheCipherModules) {
  struct Case {
    bool neat, nes;
    std::size_t pairs;
  };
  for (const Case c : {Case{false, false, 18}, Case{true, false, 21}, Case{true, true, 23},
                       Case{false, true, 18}}) {
    const auto suites = channelSuites(c.neat, c.nes);
    EXPECT_EQ(suites.size(), c.pairs * 2) << c.neat << c.nes;
  }
  const auto all = channelSuites(true, true);
  const std::vector<uint8_t> head{2, 7, 2, 5, 1, 20, 1, 18};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
  // The base list ends with (2,4); the NEAT pairs follow, then the NES pairs.
  const std::vector<uint8_t> tail{2, 4, 1, 9, 1, 8, 1, 7, 1, 15, 1, 14};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size())));
}

TEST(ConnectPieces, PortTableKey) {
  EXPECT_EQ(portTableKey("10.1.2.3", "443", "80,8080"), "10.1.2.3_443_80_8080");
  EXPECT_EQ(portTableKey("gw.example", "7000", "80"), "gw.example_7000_80");
}

TEST(ConnectPieces, HttpCandidatesInTheirOrder) {
  struct Case {
    std::string list;
    int remembered;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"80,8080,8081", 8080, {8080, 80, 8081}},
      {"80,8080,8081", 0, {80, 8080, 8081}},
      {"80,8080,8081", 9000, {9000, 80, 8080, 8081}},  // an entry no longer in the list
      {"80,80,8080", 0, {80, 8080}},                   // each port once
      {"80,,x,12345678,70000,443", 0, {80, 443}},      // texts that are no port
      {"", 0, {}},
      {",", 8080, {8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + std::to_string(c.remembered));
    EXPECT_EQ(httpCandidates(c.list, c.remembered), c.expected);
  }
}

TEST(ConnectPieces, PasswordLimits) {
  struct Case {
    std::string value;
    int first, second;
  };
  const Case cases[] = {{"5", 5, 3},   {"", 3, 3},     {"0;0", 3, 3}, {"4;7", 4, 7},
                        {";2", 3, 2},  {"-1;9", 3, 9}, {"x;y", 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PasswordLimits limits = parsePasswordLimits(c.value);
    EXPECT_EQ(limits.first, c.first);
    EXPECT_EQ(limits.second, c.second);
  }
}

}  // namespace
}  // namespace qz::sesmond
