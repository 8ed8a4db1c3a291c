// The script language: word splitting as a shell splits, @null, and the command forms.
#include "script.h"

#include <gtest/gtest.h>

namespace qz::qzhost {
namespace {

// A null word is expected as empty text with true, because splitWords clears the text of @null.
struct SplitCase {
  const char* line;
  std::vector<std::pair<std::string, bool>> words;  // text, null
};

// The rows are C++ literals, so one level of backslashes belongs to the compiler: \\@null reaches
// splitWords as \@null, which the escape turns into plain text instead of a null.
TEST(QzhostScriptTest, WordsSplitAsAShellSplitsThem) {
  const SplitCase cases[] = {
      {"call  Join a\tb", {{"call", false}, {"Join", false}, {"a", false}, {"b", false}}},
      {"call X \"\" ''", {{"call", false}, {"X", false}, {"", false}, {"", false}}},
      {"call X 'a \"b\" \\c'", {{"call", false}, {"X", false}, {"a \"b\" \\c", false}}},
      {"call X \"a \\\"q\\\" \\\\ \\n\"", {{"call", false}, {"X", false}, {"a \"q\" \\ \\n", false}}},
      {"call X a\\ b", {{"call", false}, {"X", false}, {"a b", false}}},
      {"call X @null '@null' \"@null\" \\@null",
       {{"call", false}, {"X", false}, {"", true}, {"@null", false}, {"@null", false},
        {"@null", false}}},
      {"call X ab'c d'\"e\"", {{"call", false}, {"X", false}, {"abc de", false}}},
      {"put Language 한국어", {{"put", false}, {"Language", false}, {"한국어", false}}},
  };
  for (const auto& c : cases) {
    std::vector<Word> words;
    std::string error;
    ASSERT_TRUE(splitWords(c.line, words, error)) << c.line << ": " << error;
    // Asserted rather than expected, because the loop below indexes both lists with the same i.
    ASSERT_EQ(words.size(), c.words.size()) << c.line;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].first) << c.line << " word " << i;
      EXPECT_EQ(words[i].null, c.words[i].second) << c.line << " word " << i;
    }
  }
}

TEST(QzhostScriptTest, LinesThatDoNotParseSayWhy) {
  // The first three errors come from splitWords, the rest from parseLine. "call @null" has enough
  // arguments and fails on its name instead; 600001 is one past the longest sleep. The texts are
  // compared whole, so rewording a usage string in kOps means changing its row here.
  const std::pair<const char*, const char*> cases[] = {
      {"call X 'open", "unterminated ' quote"},
      {"call X \"open", "unterminated \" quote"},
      {"call X a\\", "a backslash at the end of the line"},
      {"frobnicate", "unknown command \"frobnicate\""},
      {"create", "usage: create <ProgID>"},
      {"create A B", "usage: create <ProgID>"},
      {"put Language", "usage: put <Property> <value>"},
      {"get", "usage: get <Property>"},
      {"call", "usage: call <Member> [arg ...]"},
      {"call @null", "usage: call <Member> [arg ...]"},
      {"destroy now", "usage: destroy"},
      {"sleep -1", "sleep takes milliseconds from 0 to 600000"},
      {"sleep 10x", "sleep takes milliseconds from 0 to 600000"},
      {"sleep 600001", "sleep takes milliseconds from 0 to 600000"},
      {"site lang=ko", "site takes charset=<name> and url=<href>, not \"lang=ko\""},
      {"site charset", "site takes charset=<name> and url=<href>, not \"charset\""},
  };
  for (const auto& [line, error] : cases) {
    ParsedLine p = parseLine(line);
    EXPECT_FALSE(p.skip) << line;
    // A failed line is neither skipped nor given a command, which lets a caller tell the three
    // outcomes apart.
    EXPECT_FALSE(p.command) << line;
    EXPECT_EQ(p.error, error) << line;
  }
}

TEST(QzhostScriptTest, CommandsCarryTheirNamesAndArguments) {
  for (const char* skipped : {"", "   ", "# a comment", "  # indented comment"}) {
    EXPECT_TRUE(parseLine(skipped).skip) << skipped;
  }
  // The second '=' in the url belongs to the value and must survive the split.
  ParsedLine site = parseLine("site charset=ks_c_5601-1987 url=https://www.example.com/a?b=c");
  ASSERT_TRUE(site.command);
  EXPECT_EQ(site.command->op, Op::Site);
  EXPECT_EQ(site.command->charset, "ks_c_5601-1987");
  EXPECT_EQ(site.command->url, "https://www.example.com/a?b=c");

  // A bare site is valid and leaves both optionals unset, which differs from "charset=", where the
  // optional holds an empty string.
  ParsedLine bare = parseLine("site");
  ASSERT_TRUE(bare.command);
  EXPECT_FALSE(bare.command->charset);
  EXPECT_FALSE(bare.command->url);

  // The null keeps its place among the arguments, so 80 stays third. Numbers are still text at
  // this stage.
  ParsedLine call = parseLine("call FileUpload 'x y' @null 80");
  ASSERT_TRUE(call.command);
  EXPECT_EQ(call.command->op, Op::Call);
  EXPECT_EQ(call.command->name, "FileUpload");
  ASSERT_EQ(call.command->args.size(), 3u);
  EXPECT_EQ(call.command->args[0].text, "x y");
  EXPECT_TRUE(call.command->args[1].null);
  EXPECT_EQ(call.command->args[2].text, "80");

  // The first word after the command goes to name, so the value of a param is args[0], as it is
  // for put.
  ParsedLine param = parseLine("param LANG korean");
  ASSERT_TRUE(param.command);
  EXPECT_EQ(param.command->name, "LANG");
  EXPECT_EQ(param.command->args[0].text, "korean");

  ParsedLine sleep = parseLine("sleep 250");
  ASSERT_TRUE(sleep.command);
  EXPECT_EQ(sleep.command->sleepMs, 250);
  // opName and kOps spell the names separately; this checks that they agree for sleep.
  EXPECT_EQ(opName(sleep.command->op), "sleep");
}

}  // namespace
}  // namespace qz::qzhost
