// The HTTP framing of the handshake: "QZV1 HS" requests, "QZV1 OK" / "QZV1 ER" answers.
#include <vector>

#include "channel/text.h"
#include "qzv/core/channel.h"
#include "qzv/core/toolkit.h"

namespace qzv::core::channel {
namespace {

// Converts handshake messages to and from one line of text whose fields are separated by single
// spaces. The format functions check their input and return an empty string when it cannot be
// sent. The parse functions split the line, require an exact number of fields, check each one and
// return nullopt at the first that fails. Payloads travel as Base64, with "-" standing for no
// bytes.
constexpr std::string_view kRequestPrefix = "QZV1 HS";
constexpr std::string_view kOkPrefix = "QZV1 OK";
constexpr std::string_view kErPrefix = "QZV1 ER";
constexpr std::string_view kNone = "-";

// Splits at single spaces; an empty field (two spaces, a leading or trailing space) is kept as
// an empty token, which every field check refuses.
std::vector<std::string_view> fields(std::string_view line, std::size_t maxFields) {
  std::vector<std::string_view> out;
  // With maxFields 2, "a b" returns from inside the loop after its second token. "a b c" still has
  // a space after "b", so the loop runs out and the result is cleared, which fails the callers'
  // count checks.
  while (out.size() < maxFields) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
  out.clear();  // more fields than allowed
  return out;
}

bool validHsid(std::string_view hsid) { return hsid == kNone || text::isIdentifier(hsid); }

std::string encodePayload(const Bytes& payload) {
  if (payload.empty()) return std::string(kNone);
  const auto encoded = base64Encode(ByteView(payload.data(), payload.size()));
  return std::string(encoded.data(), encoded.size());
}

// The limit counts Base64 characters, not decoded bytes. An empty payload has one spelling, "-";
// an empty field, or Base64 that decodes to nothing, is refused.
std::optional<Bytes> decodePayload(std::string_view text, std::size_t limit) {
  if (text == kNone) return Bytes{};
  if (text.empty() || text.size() > limit) return std::nullopt;
  core::Bytes decoded;
  if (!base64Decode(text, decoded)) return std::nullopt;
  if (decoded.empty()) return std::nullopt;
  return Bytes(decoded.begin(), decoded.end());
}

}  // namespace

// The size is checked before anything is encoded. A first request with hsid "-", seq 1 and no
// payload becomes "QZV1 HS - 1 -".
std::string formatHsRequest(const HsRequest& request) {
  if (!validHsid(request.hsid) || request.seq == 0 ||
      base64EncodedSize(request.payload.size()) > kMaxRequestPayloadChars) {
    return {};
  }
  return std::string(kRequestPrefix) + " " + request.hsid + " " + std::to_string(request.seq) +
         " " + encodePayload(request.payload);
}

std::optional<HsRequest> parseHsRequest(std::string_view text) {
  // This is only a quick filter: "QZV1 HSX" passes it and is refused below, where the second field
  // must equal "HS".
  if (!text.starts_with(kRequestPrefix)) return std::nullopt;
  auto f = fields(text, 5);
  if (f.size() != 5 || f[0] != "QZV1" || f[1] != "HS" || !validHsid(f[2])) return std::nullopt;
  auto seq = text::parseDecimal<std::uint64_t>(f[3]);
  auto payload = decodePayload(f[4], kMaxRequestPayloadChars);
  if (!seq || *seq == 0 || !payload) return std::nullopt;
  HsRequest request;
  request.hsid = std::string(f[2]);
  request.seq = *seq;
  request.payload = std::move(*payload);
  return request;
}

std::string formatHsResponse(const HsResponse& response) {
  if (response.ok) {
    if (!text::isIdentifier(response.hsid) ||
        base64EncodedSize(response.payload.size()) > kMaxResponseChars) {
      return {};
    }
    return std::string(kOkPrefix) + " " + response.hsid + " " + std::to_string(response.seq) +
           (response.more ? " 1 " : " 0 ") + encodePayload(response.payload);
  }
  // A refusal may carry "-" because it can be sent before any handshake has an id; an OK answer
  // needs a real identifier.
  if (!validHsid(response.hsid)) return {};
  return std::string(kErPrefix) + " " + response.hsid + " " + std::to_string(response.seq) +
         " 0 " + std::to_string(response.code);
}

std::optional<HsResponse> parseHsResponse(std::string_view text) {
  if (text.size() > kMaxResponseChars) return std::nullopt;
  auto f = fields(text, 6);
  if (f.size() != 6 || f[0] != "QZV1" || !validHsid(f[2])) return std::nullopt;
  auto seq = text::parseDecimal<std::uint64_t>(f[3]);
  // Zero is let through here because a refusal of an unreadable request has no number to repeat;
  // the OK branch refuses it.
  if (!seq) return std::nullopt;
  HsResponse response;
  response.hsid = std::string(f[2]);
  response.seq = *seq;
  if (f[1] == "OK") {
    if (!text::isIdentifier(f[2]) || *seq == 0 || (f[4] != "0" && f[4] != "1")) {
      return std::nullopt;
    }
    auto payload = decodePayload(f[5], kMaxResponseChars);
    if (!payload) return std::nullopt;
    response.ok = true;
    response.more = f[4] == "1";
    response.payload = std::move(*payload);
    return response;
  }
  if (f[1] == "ER") {
    auto code = text::parseDecimal<int>(f[5]);
    if (f[4] != "0" || !code) return std::nullopt;
    response.ok = false;
    response.code = *code;
    return response;
  }
  return std::nullopt;
}

}  // namespace qzv::core::channel
