// qzhost as a program in a sandbox whose package is staged and registered: it creates the fixture
// object by ProgID through the registry, hands it the site and the object-tag parameters, calls
// members with text, numbers, omitted optional arguments and nulls, and reports every failure on
// its line while the rest of the script runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/testing/sandbox.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLongWait = 60s;  // bounds a hang; never an expectation about speed

struct HostRun {
  int exitCode = -1;
  std::vector<json> lines;
  std::string raw;
};

class QzhostProcessTest : public qz::testing::ProcessSandboxTest {
 protected:
  HostRun run(const std::string& script) {
    const std::string name = "qzhost-" + std::to_string(++runs_);
    const std::string path = sandbox().dir() + "/" + name + ".txt";
    std::ofstream(path, std::ios::binary) << script;
    const pid_t pid = sandbox().spawn({QZ_QZHOST, path}, {.detached = false, .outputName = name});
    auto status = sandbox().waitFor(pid, kLongWait);
    HostRun r;
    EXPECT_TRUE(status && status->exited) << "qzhost did not end";
    if (status && status->exited) r.exitCode = status->code;
    r.raw = sandbox().output(name);
    std::istringstream in(r.raw);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
      r.lines.push_back(std::move(j));
    }
    return r;
  }

  int runs_ = 0;
};

TEST_F(QzhostProcessTest, DrivesARegisteredObjectByProgIdAndPrintsALinePerCommand) {
  sandbox().stagePackage();
  HostRun r = run(
      "# the fixture object\n"
      "create QzFixture.Echo\n"
      "put Text 'hello world'\n"
      "get Text\n"
      "call Join a b\n"
      "call Join a b 3\n"
      "call Join 'x y' \"\"\n"
      "call Add 40 2\n"
      "call Add -7 '7'\n"
      "put Count 5\n"
      "get Count\n"
      "get HasSite\n"
      "sleep 0\n"
      "destroy\n");
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  const json expected[] = {
      {{"line", 2}, {"op", "create"}, {"result", nullptr}},
      {{"line", 3}, {"op", "put"}, {"result", nullptr}},
      {{"line", 4}, {"op", "get"}, {"result", "hello world"}},
      {{"line", 5}, {"op", "call"}, {"result", "ab"}},
      {{"line", 6}, {"op", "call"}, {"result", "ababab"}},
      {{"line", 7}, {"op", "call"}, {"result", "x y"}},
      {{"line", 8}, {"op", "call"}, {"result", 42}},
      {{"line", 9}, {"op", "call"}, {"result", 0}},
      {{"line", 10}, {"op", "put"}, {"result", nullptr}},
      {{"line", 11}, {"op", "get"}, {"result", 5}},
      {{"line", 12}, {"op", "get"}, {"result", false}},
      {{"line", 13}, {"op", "sleep"}, {"result", nullptr}},
      {{"line", 14}, {"op", "destroy"}, {"result", nullptr}},
  };
  ASSERT_EQ(r.lines.size(), std::size(expected)) << r.raw;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    json e = expected[i];
    // The fixture has no LastErrCode / LastErrMsg members: both read null.
    e["LastErrCode"] = nullptr;
    e["LastErrMsg"] = nullptr;
    EXPECT_EQ(r.lines[i], e) << "line " << i;
  }
}

TEST_F(QzhostProcessTest, TheSiteAndTheObjectTagParametersReachTheObject) {
  sandbox().stagePackage();
  HostRun r = run(
      "site charset=ks_c_5601-1987 url=https://www.example.com:8443/app/page.html\n"
      "param TEXT preset\n"
      "param COUNT 7\n"
      "create QzFixture.Echo\n"
      "get HasSite\n"
      "get Charset\n"
      "get Text\n"
      "get Count\n"
      "create QzFixture.Echo.1\n"
      "get Text\n"
      "site\n"
      "create QzFixture.Echo\n"
      "get Charset\n");
  EXPECT_EQ(r.exitCode, 0) << r.raw;
  std::vector<json> results;
  for (const auto& l : r.lines) results.push_back(l.at("result"));
  // Parameters apply to the next object only; the site stays until the script changes it; a
  // site without a charset answers the look-up with a failure ("").
  const std::vector<json> expected = {nullptr, nullptr, nullptr, nullptr, true, "ks_c_5601-1987",
                                      "preset", 7, nullptr, "", nullptr, nullptr, ""};
  EXPECT_EQ(results, expected) << r.raw;
}

TEST_F(QzhostProcessTest, FailuresAreReportedOnTheirLineAndTheRestOfTheScriptRuns) {
  sandbox().stagePackage();
  HostRun r = run(
      "create No.Such.Thing\n"
      "get Text\n"
      "frobnicate now\n"
      "call X 'unterminated\n"
      "create QzFixture.Echo\n"
      "call Nope\n"
      "call Fail\n"
      "call Add x 2\n"
      "call Add 1\n"
      "call Join @null b\n"
      "call Add 2 3\n");
  EXPECT_EQ(r.exitCode, 1) << r.raw;
  ASSERT_EQ(r.lines.size(), 11u) << r.raw;
  auto field = [&](std::size_t i, const char* name) {
    return r.lines[i].contains(name) ? r.lines[i][name] : json();
  };
  EXPECT_EQ(field(0, "hresult"), "0x800401F3");  // CO_E_CLASSSTRING
  EXPECT_EQ(field(1, "error"), "no object: create one first");
  EXPECT_EQ(r.lines[2], (json{{"line", 3}, {"error", "unknown command \"frobnicate\""}}));
  EXPECT_EQ(r.lines[3], (json{{"line", 4}, {"error", "unterminated ' quote"}}));
  EXPECT_FALSE(r.lines[4].contains("error"));
  EXPECT_EQ(field(5, "hresult"), "0x80020006");  // DISP_E_UNKNOWNNAME
  EXPECT_EQ(field(6, "hresult"), "0x80020009");  // DISP_E_EXCEPTION
  EXPECT_EQ(field(7, "hresult"), "0x80020005");  // DISP_E_TYPEMISMATCH
  EXPECT_EQ(field(7, "error"), "invoke failed at argument 1");
  EXPECT_EQ(field(8, "hresult"), "0x8002000E");  // DISP_E_BADPARAMCOUNT: b is required
  // A null goes as VT_NULL; a member that declares a text parameter cannot take it (only one
  // that takes the variant as it is sees the null, as the file control does).
  EXPECT_EQ(field(9, "hresult"), "0x80020005");
  EXPECT_EQ(field(9, "error"), "invoke failed at argument 1");
  EXPECT_EQ(field(10, "result"), 5);
}

}  // namespace
