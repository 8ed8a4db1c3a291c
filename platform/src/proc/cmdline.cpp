// Windows command lines and the show state handed to children; see qz/plat/process.h.
#include <cstdlib>
#include <cstring>

#include "qz/plat/process.h"

namespace qz::plat {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the words of the argument part (everything after the program name) to out.
void splitArgumentPart(std::string_view s, std::size_t i, std::vector<std::string>& out) {
  for (;;) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size()) return;
    std::string word;
    bool inQuotes = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < s.size() && s[i] == '"') {
        if (backslashes % 2 == 0) {
          if (inQuotes && i + 1 < s.size() && s[i + 1] == '"') {
            ++i;  // "" inside quotes: one literal quote, quoting goes on
          } else {
            copy = false;
            inQuotes = !inQuotes;
          }
        }
        backslashes /= 2;
      }
      word.append(backslashes, '\\');
      if (i >= s.size() || (!inQuotes && isBlank(s[i]))) break;
      if (copy) word += s[i];
      ++i;
    }
    out.push_back(std::move(word));
  }
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < commandLine.size() && isBlank(commandLine[i])) ++i;
  if (i >= commandLine.size()) return out;
  // The program name: quotes only group, backslashes are path separators.
  std::string name;
  bool inQuotes = false;
  for (; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    if (!inQuotes && isBlank(c)) break;
    name += c;
  }
  out.push_back(std::move(name));
  splitArgumentPart(commandLine, i, out);
  return out;
}

std::vector<std::string> splitArguments(std::string_view arguments) {
  std::vector<std::string> out;
  splitArgumentPart(arguments, 0, out);
  return out;
}

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it still closes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string joinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<int> startupShowState() {
  const char* value = std::getenv(kShowStateVariable);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // SW_MAX is 11 (SW_FORCEMINIMIZE); anything else was not written by a starter of ours.
  if (*end != '\0' || n < 0 || n > 11) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace qz::plat
