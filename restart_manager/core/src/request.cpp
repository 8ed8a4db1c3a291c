// The restart protocol's parsing; see qz/rebrow/request.h.
#include "qz/rebrow/request.h"

namespace qz::rebrow {

// Turns the text lines of a restart request into a command, a filled RestartRequest and the
// browser's arguments. The command line comes first, then addRequestLine takes lines until
// complete is set, and checkRequest judges the result before browserParameters uses the hostname.
std::optional<Command> parseCommand(std::string_view line) {
  if (line == kCmdRestartIe) return Command::RestartIe;
  if (line == kCmdRestartIeNoMerge) return Command::RestartIeNoMerge;
  return std::nullopt;
}

std::optional<Answer> parseAnswer(std::string_view line) {
  line = common::trimTrailing(line, common::kUtilityBlanks);
  if (line == kAnswerStop) return Answer::Stop;
  if (line == kAnswerContinue) return Answer::Continue;
  return std::nullopt;
}

int addRequestLine(RestartRequest& request, std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return kErrBadRequest;
  const std::string_view key = line.substr(0, eq);
  const std::string value(common::trimTrailing(line.substr(eq + 1), common::kUtilityBlanks));
  if (key == "PID") {
    request.pid = value;
  } else if (key == "TID") {
    request.tid = value;
  } else if (key == "HOSTNAME") {
    request.hostname = value;
  } else if (key == "WARNING") {
    request.warning = value;
    // WARNING ends the request whatever its value, so the other keys have to come before it.
    request.complete = true;
  } else {
    return kErrBadRequest;
  }
  return 0;
}

bool isAcceptableHostname(std::string_view hostname) {
  // A leading "-" would reach the browser as an option, not as an address.
  if (hostname.starts_with('-')) return false;
  for (char c : hostname) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"') return false;
  }
  return true;
}

int checkRequest(const RestartRequest& request) {
  if (request.pid.empty() || request.tid.empty()) return kErrBadRequest;
  if (!isAcceptableHostname(request.hostname)) return kErrBadRequest;
  return 0;
}

std::string browserParameters(Command command, std::string_view hostname) {
  std::string out;
  if (command == Command::RestartIeNoMerge) out = kNoMergePrefix;
  out += hostname;
  return out;
}

}  // namespace qz::rebrow
