/*
 * Turns one line of script text into a Command or an error text. parseLine drops blank and comment
 * lines, has splitWords cut the rest into words with their quotes resolved, looks the first word
 * up in kOps, checks the argument count against that row and then fills the fields the op uses.
 * Because the table check comes first, the switch after it can index the words it needs without
 * testing the count again.
 */
#include "script.h"

#include <charconv>

namespace qz::qzhost {

std::string_view opName(Op op) {
  switch (op) {
    case Op::Site: return "site";
    case Op::Param: return "param";
    case Op::Create: return "create";
    case Op::Put: return "put";
    case Op::Get: return "get";
    case Op::Call: return "call";
    case Op::Destroy: return "destroy";
    case Op::Sleep: return "sleep";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new op without a name.
  return "?";
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct OpSpec {
  std::string_view name;
  Op op;
  std::size_t minArgs, maxArgs;  // words after the command word
  const char* usage;
};

// The largest size_t, marking an op without an upper limit on its arguments.
constexpr std::size_t kAny = static_cast<std::size_t>(-1);

constexpr OpSpec kOps[] = {
    {"site", Op::Site, 0, 2, "site [charset=<name>] [url=<href>]"},
    {"param", Op::Param, 2, 2, "param <NAME> <value>"},
    {"create", Op::Create, 1, 1, "create <ProgID>"},
    {"put", Op::Put, 2, 2, "put <Property> <value>"},
    {"get", Op::Get, 1, 1, "get <Property>"},
    {"call", Op::Call, 1, kAny, "call <Member> [arg ...]"},
    {"destroy", Op::Destroy, 0, 0, "destroy"},
    {"sleep", Op::Sleep, 1, 1, "sleep <ms>"},
};

}  // namespace

bool splitWords(std::string_view line, std::vector<Word>& words, std::string& error) {
  words.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) return true;
    Word w;
    bool quoted = false;  // any quote or escape in the word: never @null
    // Quoted and bare pieces that touch join into one word: ab'c d'"e" gives "abc de". The quote
    // branches consume their own blanks, so a blank seen by this condition ends the word.
    while (i < n && !isBlank(line[i])) {
      const char c = line[i];
      if (c == '\'') {
        quoted = true;
        const std::size_t end = line.find('\'', i + 1);
        if (end == std::string_view::npos) {
          error = "unterminated ' quote";
          return false;
        }
        w.text.append(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '"') {
        quoted = true;
        ++i;
        bool closed = false;
        while (i < n) {
          const char d = line[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          // Before other characters the backslash stays: \n inside double quotes gives a backslash
          // and an n.
          if (d == '\\' && i + 1 < n &&
              (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
               line[i + 1] == '`')) {
            w.text.push_back(line[i + 1]);
            i += 2;
            continue;
          }
          w.text.push_back(d);
          ++i;
        }
        if (!closed) {
          error = "unterminated \" quote";
          return false;
        }
      } else if (c == '\\') {
        quoted = true;
        if (i + 1 >= n) {
          error = "a backslash at the end of the line";
          return false;
        }
        // One byte is enough for UTF-8 too: the remaining bytes of a longer character are neither
        // blank, quote nor backslash, so the last branch appends them.
        w.text.push_back(line[i + 1]);
        i += 2;
      } else {
        w.text.push_back(c);
        ++i;
      }
    }
    w.null = !quoted && w.text == "@null";
    if (w.null) w.text.clear();
    // An empty word is pushed as well, so "" counts as an argument.
    words.push_back(std::move(w));
  }
}

ParsedLine parseLine(std::string_view line) {
  ParsedLine out;
  std::size_t first = 0;
  while (first < line.size() && isBlank(line[first])) ++first;
  // Tested before splitting, so an apostrophe in a comment is no unterminated quote. It also means
  // words[0] exists below.
  if (first == line.size() || line[first] == '#') {
    out.skip = true;
    return out;
  }
  std::vector<Word> words;
  if (!splitWords(line, words, out.error)) return out;

  const OpSpec* spec = nullptr;
  for (const auto& s : kOps) {
    if (!words[0].null && words[0].text == s.name) spec = &s;
  }
  if (!spec) {
    out.error = "unknown command \"" + words[0].text + "\"";
    return out;
  }
  const std::size_t count = words.size() - 1;
  if (count < spec->minArgs || (spec->maxArgs != kAny && count > spec->maxArgs)) {
    out.error = std::string("usage: ") + spec->usage;
    return out;
  }

  Command cmd;
  cmd.op = spec->op;
  switch (spec->op) {
    case Op::Site:
      for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string& t = words[k].text;
        // Splits at the first '=', so url=/a?b=c keeps "/a?b=c". If a key is repeated, the later
        // value wins.
        const std::size_t eq = t.find('=');
        const std::string key = eq == std::string::npos ? t : t.substr(0, eq);
        if (words[k].null || eq == std::string::npos || (key != "charset" && key != "url")) {
          out.error = "site takes charset=<name> and url=<href>, not \"" + t + "\"";
          return out;
        }
        (key == "charset" ? cmd.charset : cmd.url) = t.substr(eq + 1);
      }
      break;
    case Op::Sleep: {
      const std::string& t = words[1].text;
      long ms = -1;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
      // "10x" reads as 10 but leaves p before the x; a number too big for long sets ec.
      if (words[1].null || ec != std::errc() || p != t.data() + t.size() || ms < 0 ||
          ms > kMaxSleepMs) {
        out.error = "sleep takes milliseconds from 0 to " + std::to_string(kMaxSleepMs);
        return out;
      }
      cmd.sleepMs = ms;
      break;
    }
    case Op::Destroy:
      break;
    default:
      // The count check lets a quoted empty name or @null through, so both are refused here.
      if (words[1].null || words[1].text.empty()) {
        out.error = std::string("usage: ") + spec->usage;
        return out;
      }
      cmd.name = words[1].text;
      cmd.args.assign(words.begin() + 2, words.end());
      break;
  }
  // Set last, so a line with an error leaves command empty.
  out.command = std::move(cmd);
  return out;
}

}  // namespace qz::qzhost
