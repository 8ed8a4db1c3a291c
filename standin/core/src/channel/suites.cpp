// The suite pairs of the channel, the refusal codes and the settings of the client side.
#include <openssl/rand.h>

#include <cstdlib>

#include "qz/common/decimal.h"
#include "qz/plat/time.h"
#include "qzv/core/channel.h"
#include "qzv/core/pki.h"

namespace qzv::core::channel {

// Two single codes count besides the range, and both ends of the range belong to it.
bool isRefusalCode(int code) {
  return code == kPathNotOffered || code == kGatewayBusy ||
         (code >= kRefusalFirst && code <= kRefusalLast);
}

// A row holds the pair, its block number and its hash number: {{2, 7}, 8, 3} is pair 2.7 with
// AES-256 and 20-byte tags. The static table is built on the first call and stays until the
// program ends, so pointers into it remain valid.
const std::vector<SuiteInfo>& suiteTable() {
  // Block numbers: 1 AES-128, 2 ARIA-128, 3 Camellia-128, 6 ARIA-256, 7 Camellia-256, 8 AES-256.
  // Hash 1 gives 16-byte tags, the others 20. (1,9)..(1,7) and (1,15)/(1,14) are the pairs of
  // the optional cipher modules; here ARIA-256 and Camellia-256 stand in for them.
  static const std::vector<SuiteInfo> table = {
      {{2, 7}, 8, 3},  {{2, 5}, 1, 3},  {{1, 20}, 6, 3}, {{1, 18}, 2, 3}, {{1, 11}, 8, 2},
      {{1, 10}, 1, 2}, {{1, 13}, 6, 2}, {{1, 12}, 2, 2}, {{1, 3}, 7, 3},  {{1, 2}, 7, 2},
      {{1, 1}, 7, 1},  {{1, 6}, 3, 3},  {{1, 5}, 3, 2},  {{1, 4}, 3, 1},  {{2, 1}, 8, 1},
      {{2, 2}, 1, 1},  {{2, 3}, 6, 1},  {{2, 4}, 2, 1},  {{1, 9}, 6, 3},  {{1, 8}, 6, 2},
      {{1, 7}, 6, 1},  {{1, 15}, 7, 3}, {{1, 14}, 7, 2},
  };
  return table;
}

// The result points into the static table, so callers do not free it. A well-formed pair without a
// row, such as 9.9, gives nullptr.
const SuiteInfo* findSuite(SuitePair pair) {
  for (const SuiteInfo& info : suiteTable()) {
    if (info.pair == pair) return &info;
  }
  return nullptr;
}

std::string suitePairText(SuitePair pair) {
  return std::to_string(pair.first) + "." + std::to_string(pair.second);
}

namespace {

// A decimal byte without sign or leading zeros ("0".."255").
std::optional<std::uint8_t> parseByte(std::string_view text) {
  // A lone "0" passes but "07" is refused, so a number has one spelling.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return qz::common::exactDecimal<std::uint8_t>(text);
}

}  // namespace

// Checks the form only; whether the pair has a row is for findSuite to tell. The split is at the
// first dot, so "1.2.3" leaves "2.3" as the second part, which is no decimal byte.
std::optional<SuitePair> parseSuitePair(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto first = parseByte(text.substr(0, dot));
  auto second = parseByte(text.substr(dot + 1));
  if (!first || !second) return std::nullopt;
  return SuitePair{*first, *second};
}

// --- Settings ----------------------------------------------------------------------------------

bool gatewayNameCheck() {
  // Only the exact text "0" turns the check off; a missing setting or other text leaves it on.
  auto value = pki::setting("GatewayNameCheck");
  return !(value && *value == "0");
}

std::chrono::milliseconds socketTimeout() {
  int seconds = kDefaultSocketTimeoutSeconds;
  if (auto value = pki::setting("SocketTimeout")) {
    // A value that does not parse leaves the default in place, while one above the maximum is cut
    // to it.
    if (const auto parsed = qz::common::exactDecimal<int>(*value, 1))
      seconds = std::min(*parsed, kMaxSocketTimeoutSeconds);
  }
  return qz::plat::scaled(std::chrono::seconds(seconds));
}

// A random byte gives two characters, so kHsidChars has to be even. When RAND_bytes fails the
// result is empty, which the caller has to check for.
std::string newSessionId() {
  unsigned char bytes[kHsidChars / 2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(kHsidChars);
  for (unsigned char b : bytes) {
    // High half first: 0x3f becomes "3f".
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

}  // namespace qzv::core::channel

// The codes of the C interface are the same numbers.
static_assert(qzv::core::channel::kNoRecord == QZV_CHANNEL_NO_RECORD &&
              qzv::core::channel::kNotOurProtocol == QZV_CHANNEL_NOT_OUR_PROTOCOL &&
              qzv::core::channel::kPathNotOffered == QZV_CHANNEL_PATH_NOT_OFFERED &&
              qzv::core::channel::kGatewayBusy == QZV_CHANNEL_GATEWAY_BUSY &&
              qzv::core::channel::kRefusalFirst == QZV_CHANNEL_REFUSAL_FIRST &&
              qzv::core::channel::kRefusalLast == QZV_CHANNEL_REFUSAL_LAST &&
              qzv::core::channel::kNoCertificateGiven == QZV_CHANNEL_NO_CERTIFICATE &&
              qzv::core::channel::kServerCertificateRejected == QZV_CHANNEL_SERVER_REJECTED &&
              qzv::core::channel::kProtocolFailure == QZV_CHANNEL_PROTOCOL_FAILURE &&
              qzv::core::channel::kLocalFailure == QZV_CHANNEL_LOCAL_FAILURE);
