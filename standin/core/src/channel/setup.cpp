// The setup exchange carried inside TLS: "QZSETUP 1" requests and "QZOK 1" / "QZERR 1" answers.
#include "channel/text.h"
#include "qzv/core/channel.h"

namespace qzv::core::channel {
namespace {

// Writes and reads the text messages that settle a session inside TLS: a header line, KEY=value
// lines and a closing blank line. Parsing first splits the text into a key block, then demands
// exactly the expected keys, converts each value and finally runs the same validity check that the
// formatter uses. Invalid input gives an empty string when formatting and nullopt when parsing, so
// no partly filled message gets out.
constexpr std::string_view kRequestHeader = "QZSETUP 1";
constexpr std::string_view kAnswerHeader = "QZOK 1";
constexpr std::string_view kRefusalHeader = "QZERR 1";

// Equal counts plus the presence of each expected key rule out extra keys as well as absent ones.
// The listed keys must be distinct for this to hold.
bool hasExactlyKeys(const text::KeyBlock& block, std::initializer_list<std::string_view> keys) {
  if (block.values.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!block.values.contains(key)) return false;
  }
  return true;
}

// The lookup is not checked: call it only for keys that hasExactlyKeys has confirmed, otherwise it
// dereferences the end iterator.
std::string_view valueOf(const text::KeyBlock& block, std::string_view key) {
  return block.values.find(key)->second;
}

std::optional<int> parseFlag(std::string_view value) {
  if (value == "0") return 0;
  if (value == "1") return 1;
  return std::nullopt;
}

// Splits at the first dot and wants a decimal number on both sides, at most 16 characters in all.
// "1.2" passes; "1.2.3" fails because "2.3" is not a decimal number.
bool validVersion(std::string_view version) {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  return text::parseDecimal<unsigned>(version.substr(0, dot)) &&
         text::parseDecimal<unsigned>(version.substr(dot + 1)) && version.size() <= 16;
}

std::optional<std::vector<SuitePair>> parseSuiteList(std::string_view value) {
  std::vector<SuitePair> pairs;
  while (true) {
    const auto comma = value.find(',');
    auto pair = parseSuitePair(value.substr(0, comma));
    // Tested before the push, so a list of exactly kMaxSuitePairs is accepted and one more pair
    // refuses the whole list. The order of the pairs is kept, since the default decision takes it
    // as the client's preference.
    if (!pair || pairs.size() == kMaxSuitePairs) return std::nullopt;
    pairs.push_back(*pair);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pairs;
}

std::optional<int> parseAlgorithm(std::string_view value) {
  auto n = text::parseDecimal<int>(value);
  // 1 and 255 are accepted, 0 and 256 refused; validAnswer applies the same range when an answer
  // is formatted.
  if (!n || *n < 1 || *n > 255) return std::nullopt;
  return n;
}

// Used before formatting and after parsing, so both directions obey the same limits. The safeValue
// check on the path matters because the path is written into a line of its own.
bool validRequest(const SetupRequest& r) {
  return r.path.size() <= kMaxPathBytes && text::safeValue(r.path) && !r.suites.empty() &&
         r.suites.size() <= kMaxSuitePairs && (r.shared == 0 || r.shared == 1) &&
         (r.macCheck == 0 || r.macCheck == 1) && validVersion(r.version);
}

bool validAnswer(const SetupAnswer& a) {
  const auto inRange = [](int n) { return n >= 1 && n <= 255; };
  return text::isIdentifier(a.sid) && inRange(a.block) && inRange(a.hash) && inRange(a.secret) &&
         a.time >= 0;
}

bool validRefusal(const SetupRefusal& r) {
  return isRefusalCode(r.code) && r.text.size() <= kMaxRefusalTextBytes && text::safeValue(r.text);
}

}  // namespace

std::string formatSetupRequest(const SetupRequest& request) {
  if (!validRequest(request)) return {};
  std::string suites;
  for (const SuitePair& pair : request.suites) {
    // The comma goes in front of each pair but the first, so none trails at the end.
    if (!suites.empty()) suites += ',';
    suites += suitePairText(pair);
  }
  std::string out(kRequestHeader);
  out += "\nPATH=" + request.path;
  out += "\nSUITES=" + suites;
  out += "\nSHARED=" + std::to_string(request.shared);
  out += "\nMACCHECK=" + std::to_string(request.macCheck);
  out += "\nVERSION=" + request.version;
  // Ends the last line and adds the blank line by which the server recognises a complete request.
  out += "\n\n";
  return out;
}

std::string formatSetupAnswer(const SetupAnswer& answer) {
  if (!validAnswer(answer)) return {};
  std::string out(kAnswerHeader);
  out += "\nSID=" + answer.sid;
  out += "\nSUITE=" + suitePairText(answer.suite);
  out += "\nBLOCK=" + std::to_string(answer.block);
  out += "\nHASH=" + std::to_string(answer.hash);
  out += "\nSECRET=" + std::to_string(answer.secret);
  out += "\nTIME=" + std::to_string(answer.time);
  out += std::string("\nUSERCERT=") + (answer.userCert ? "1" : "0");
  out += "\n\n";
  return out;
}

std::string formatSetupRefusal(const SetupRefusal& refusal) {
  if (!validRefusal(refusal)) return {};
  std::string out(kRefusalHeader);
  out += "\nCODE=" + std::to_string(refusal.code);
  out += "\nTEXT=" + refusal.text;
  out += "\n\n";
  return out;
}

std::optional<SetupRequest> parseSetupRequest(std::string_view message) {
  auto block = text::parseKeyBlock(message, kMaxSetupBytes);
  // The exact key check must come before the valueOf calls below, which rely on it.
  if (!block || block->header != kRequestHeader ||
      !hasExactlyKeys(*block, {"PATH", "SUITES", "SHARED", "MACCHECK", "VERSION"})) {
    return std::nullopt;
  }
  SetupRequest request;
  request.path = std::string(valueOf(*block, "PATH"));
  auto suites = parseSuiteList(valueOf(*block, "SUITES"));
  auto shared = parseFlag(valueOf(*block, "SHARED"));
  auto macCheck = parseFlag(valueOf(*block, "MACCHECK"));
  if (!suites || !shared || !macCheck) return std::nullopt;
  request.suites = std::move(*suites);
  request.shared = *shared;
  request.macCheck = *macCheck;
  request.version = std::string(valueOf(*block, "VERSION"));
  // Covers what the conversions above do not: the path's length and characters and the form of the
  // version.
  if (!validRequest(request)) return std::nullopt;
  return request;
}

// The header decides which kind of reply is read. A result holds either an answer or a refusal,
// not both; an unknown header gives nullopt.
std::optional<SetupReply> parseSetupReply(std::string_view message) {
  auto block = text::parseKeyBlock(message, kMaxSetupBytes);
  if (!block) return std::nullopt;
  SetupReply reply;
  if (block->header == kAnswerHeader) {
    if (!hasExactlyKeys(*block,
                        {"SID", "SUITE", "BLOCK", "HASH", "SECRET", "TIME", "USERCERT"})) {
      return std::nullopt;
    }
    SetupAnswer answer;
    answer.sid = std::string(valueOf(*block, "SID"));
    auto suite = parseSuitePair(valueOf(*block, "SUITE"));
    auto blockNumber = parseAlgorithm(valueOf(*block, "BLOCK"));
    auto hash = parseAlgorithm(valueOf(*block, "HASH"));
    auto secret = parseAlgorithm(valueOf(*block, "SECRET"));
    auto time = text::parseDecimal<std::int64_t>(valueOf(*block, "TIME"));
    auto userCert = parseFlag(valueOf(*block, "USERCERT"));
    if (!suite || !blockNumber || !hash || !secret || !time || !userCert) return std::nullopt;
    answer.suite = *suite;
    answer.block = *blockNumber;
    answer.hash = *hash;
    answer.secret = *secret;
    answer.time = *time;
    answer.userCert = *userCert == 1;
    // Checks what is still open after the conversions, namely that the session id is an identifier
    // and the time is not negative.
    if (!validAnswer(answer)) return std::nullopt;
    reply.answer = std::move(answer);
    return reply;
  }
  if (block->header == kRefusalHeader) {
    if (!hasExactlyKeys(*block, {"CODE", "TEXT"})) return std::nullopt;
    SetupRefusal refusal;
    auto code = text::parseDecimal<int>(valueOf(*block, "CODE"));
    if (!code) return std::nullopt;
    refusal.code = *code;
    refusal.text = std::string(valueOf(*block, "TEXT"));
    // A number alone is not enough: the code must be a known refusal code, and the text must keep
    // to its length and character rules.
    if (!validRefusal(refusal)) return std::nullopt;
    reply.refusal = std::move(refusal);
    return reply;
  }
  return std::nullopt;
}

}  // namespace qzv::core::channel
