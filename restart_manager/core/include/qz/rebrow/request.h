// The restart protocol of Rebrow: its commands, request lines, replies and codes.
//
// One command per connection: the command line ("RESTART_IE" or "RESTART_IE_NOMERGE", compared
// exactly), then key lines "PID=", "TID=", "HOSTNAME=" in any order, ended by "WARNING=", which is
// always the last one. A value loses its trailing blanks, tabs, carriage returns and line feeds.
// Replies: "OK\nRESTART=TRUE\n", "OK\nRESTART=FALSE\n", "OK\n" or "ERROR\n<code>\n".
//
// The address becomes the browser's parameter string as it is ("-nomerge " before it for
// RESTART_IE_NOMERGE); the browser is started without a shell, and an address that could be read
// as an option or split into more than one argument is refused (see isAcceptableHostname).
//
// Ownership: plain values. Return contract: the parse functions return 0 or one of the codes
// below; nothing is thrown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qz/common/line.h"

namespace qz::rebrow {

// Codes of the "ERROR" reply.
inline constexpr int kErrNoCommand = -100;          // nothing read as the command line
inline constexpr int kErrIncomplete = -905;         // the request ended early, or no answer came
inline constexpr int kErrRecentRequester = -2100;   // the requester's thread was restarted lately
inline constexpr int kErrBadRequest = -2101;        // unknown command, key, empty id, bad answer
inline constexpr int kErrTabNotFound = -2102;       // the new browser's tab window was not found
inline constexpr int kErrBrowserNotStarted = -2103;  // the browser cannot be started
inline constexpr int kErrTabTableFull = -2104;       // no room to record the new tab

// Line buffers: the command line, then the request lines (each at most size - 1 bytes).
inline constexpr std::size_t kCommandLineBuffer = 1024;
inline constexpr std::size_t kRequestLineBuffer = 6144;
// Request lines one request may carry up to its "WARNING" line (a real one has four): one more
// is answered with kErrBadRequest.
inline constexpr std::size_t kMaxRequestLines = 256;

// The commands and the browser's parameter string each one gives.
enum class Command { RestartIe, RestartIeNoMerge };
inline constexpr std::string_view kCmdRestartIe = "RESTART_IE";
inline constexpr std::string_view kCmdRestartIeNoMerge = "RESTART_IE_NOMERGE";
inline constexpr std::string_view kNoMergePrefix = "-nomerge ";
std::optional<Command> parseCommand(std::string_view line);

// Replies.
inline constexpr std::string_view kReplyRestarted = "OK\nRESTART=TRUE\n";
inline constexpr std::string_view kReplyOwnTab = "OK\nRESTART=FALSE\n";
inline constexpr std::string_view kReplyDeclined = "OK\n";
// "ERROR\n<code>\n": the local protocols' one error answer.
using common::errorReply;

// The confirmation answers after a proposed restart.
inline constexpr std::string_view kAnswerStop = "STOP";
inline constexpr std::string_view kAnswerContinue = "CONTINUE";
enum class Answer { Stop, Continue };
// The answer in a line (trailing white space removed); nothing for any other text.
std::optional<Answer> parseAnswer(std::string_view line);

struct RestartRequest {
  std::string pid;
  std::string tid;
  std::string hostname;
  std::string warning;
  bool complete = false;  // "WARNING" was read
  // "WARNING" is "YES" (its first three characters).
  bool wantsConfirmation() const { return warning.starts_with("YES"); }
};

// One request line into the request: 0 (WARNING sets `complete`), or kErrBadRequest for a line
// without "=" or with another key.
int addRequestLine(RestartRequest& request, std::string_view line);

// The checks once "WARNING" was read: 0, or kErrBadRequest for an empty "PID" or "TID" or an
// address that is not acceptable.
int checkRequest(const RestartRequest& request);

// An address that is one argument and no option: it does not begin with "-" and holds no blank,
// tab, double quote or control character (single quotes are fine). Empty is acceptable.
bool isAcceptableHostname(std::string_view hostname);

// The browser's parameter string for a command.
std::string browserParameters(Command command, std::string_view hostname);

}  // namespace qz::rebrow
