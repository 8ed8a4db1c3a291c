// The script language of qzhost: one command per line, words split as a POSIX shell splits them.
//
//   site [charset=<name>] [url=<href>]   the host site of the next object created
//   param <NAME> <value>                 an object-tag parameter of the next object created
//   create <ProgID>                      creates the script object (replaces the current one)
//   put <Property> <value>               property put
//   get <Property>                       property get
//   call <Member> [arg ...]              method call
//   destroy                              releases the current object
//   sleep <ms>                           runs the message loop for ms milliseconds
//
// Words: blanks separate them; '...' keeps everything literally; "..." keeps everything but
// \" \\ \$ \` (the backslash goes); outside quotes a backslash keeps the next character. "" is an
// empty word. An unquoted @null is a null argument. Blank lines and lines whose first non-blank
// character is '#' are skipped.
//
// Parsing keeps no state; errors come back as text for the host to print.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::qzhost {

// Longest sleep a script may ask for (ten minutes).
inline constexpr long kMaxSleepMs = 600000;

struct Word {
  std::string text;   // UTF-8
  bool null = false;  // the unquoted word @null
};

enum class Op { Site, Param, Create, Put, Get, Call, Destroy, Sleep };

// The name of an op as scripts and the output spell it ("site", "param", ...).
std::string_view opName(Op op);

struct Command {
  Op op = Op::Call;
  std::string name;         // ProgID, property, member or parameter name
  std::vector<Word> args;   // put: the value; param: the value; call: the arguments
  std::optional<std::string> charset, url;  // site
  long sleepMs = 0;         // sleep
};

struct ParsedLine {
  bool skip = false;               // blank or comment
  std::optional<Command> command;  // when it parsed
  std::string error;               // why it did not
};

// Splits a line into words; false with the reason (an unterminated quote, a trailing backslash).
bool splitWords(std::string_view line, std::vector<Word>& words, std::string& error);

// Parses one line of a script.
ParsedLine parseLine(std::string_view line);

}  // namespace qz::qzhost
