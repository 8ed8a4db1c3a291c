// The session-info record; see qz/sesmond/session_info.h.
#include "qz/sesmond/session_info.h"

#include <cstring>
#include <string_view>

#include "qz/common/line.h"
#include "qz/plat/secret.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secoption.h"
#include "qzv/channel.h"

namespace qz::sesmond {
namespace {

// A text value up to its first CR, LF or NUL, and within its buffer.
std::string_view lineValue(const char* text, std::size_t bufferSize) {
  // The size is tested before the byte is read, so a buffer without a terminator is not read past
  // its end. "abc\r\nX" gives "abc".
  std::size_t n = 0;
  while (n < bufferSize && text[n] != '\0' && text[n] != '\r' && text[n] != '\n') ++n;
  return {text, n};
}
std::string_view lineValue(std::string_view text) {
  // The length 3 is given explicitly because the NUL is one of the characters searched for;
  // without it the set would end before the NUL.
  const auto stop = text.find_first_of(std::string_view("\r\n\0", 3));
  return stop == std::string_view::npos ? text : text.substr(0, stop);
}

// Collects "NAME=value" lines. Values are written as they are, so callers pass texts through
// lineValue first; otherwise a line break in a value would start a line of its own.
struct Lines {
  std::string text;
  void add(std::string_view name, std::string_view value) {
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  void add(std::string_view name, long long value) { add(name, std::to_string(value)); }
};

// The prefix tells the two sides apart when a record carries both: "CLIENT_" gives CLIENT_MAC_KEY,
// CLIENT_KEY and CLIENT_INIT_VECTOR, an empty prefix gives the bare names.
void addKeySet(Lines& out, const KeySet& keys, std::string_view prefix, KeyText encoding) {
  out.add(std::string(prefix) + "MAC_KEY", keyText(keys.mac, sizeof keys.mac, encoding));
  out.add(std::string(prefix) + "KEY", keyText(keys.key, sizeof keys.key, encoding));
  out.add(std::string(prefix) + "INIT_VECTOR", keyText(keys.iv, sizeof keys.iv, encoding));
}

}  // namespace

std::string keyText(const uint8_t* bytes, std::size_t n, KeyText encoding) {
  char out[QZV_KEY_TEXT_SIZE] = {};
  const int rc = encoding == KeyText::Plain ? EncodeKeyPlain(bytes, n, out)
                                            : EncodeKeyProtected(bytes, n, out);
  // A failed encoding yields an empty text, so the record keeps the line with nothing after the
  // '='.
  if (rc != 0) {
    sesmondLog(kLogRequest, "key text not made: %d", rc);
    return {};
  }
  return std::string(lineValue(out, sizeof out));
}

// Runs 1 to 256 and then starts at 1 again: 255 gives 256, 256 gives 1. A start value of 0 gives
// 1, and 0 is not returned afterwards.
uint16_t nextSequence(uint16_t sequence) {
  if (sequence < 256) return static_cast<uint16_t>(sequence + 1);
  return 1;
}

// Takes no lock itself. The caller keeps the slot and its channel alive, as WriteSessionInfo does
// with the location lock. A slot without a channel gives an empty text.
std::string formatSessionInfo(const SessionSlot& slot, InfoForm form, KeyText encoding) {
  const ChannelSession* channel = slot.channel;
  if (!channel) return {};
  int sidLength = channel->sidLength;
  // The length is brought into 0 to kSessionIdMax before the cast, since a negative one would
  // become a huge size and let lineValue read far beyond the id.
  if (sidLength < 0) sidLength = 0;
  if (static_cast<std::size_t>(sidLength) > kSessionIdMax) sidLength = static_cast<int>(kSessionIdMax);
  const std::string_view sid = lineValue(channel->sid, static_cast<std::size_t>(sidLength));

  Lines out;
  if (form == InfoForm::Id) {
    out.add("SID", sid);
    return out.text;
  }

  const bool mayCarrySecrets = form == InfoForm::Search || form == InfoForm::Fetch;
  // Password, PIN and random key need both a Search or Fetch request and the option bit in the
  // slot's user info. Otherwise their lines still appear, but empty.
  const bool secrets = mayCarrySecrets && (slot.userInfo.secOption & kSecOptionReportSecrets);
  // clearSlot marks an unset location with -1; the record shows that as 0.
  const int32_t location = slot.location < 0 ? 0 : slot.location;
  const UserInfo& info = slot.userInfo;

  out.add("BLOCK_ALGORITHM", channel->blockAlgorithm);
  out.add("HASH_ALGORITHM", channel->hashAlgorithm);
  switch (form) {
    case InfoForm::Search:
      // The bare key names mean the server's keys in a Search record but the client's keys in
      // Connect and Async records.
      addKeySet(out, channel->server, "", encoding);
      break;
    case InfoForm::Fetch:
      addKeySet(out, channel->client, "CLIENT_", encoding);
      addKeySet(out, channel->server, "SERVER_", encoding);
      break;
    default:  // Connect, Async
      addKeySet(out, channel->client, "", encoding);
      break;
  }
  out.add("SID", sid);
  if (form == InfoForm::Async) {
    // The randoms are in protected form whatever encoding the caller asked for the keys.
    out.add("CLIENT_RANDOM", keyText(channel->clientRandom, sizeof channel->clientRandom,
                                     KeyText::Protected));
    out.add("SERVER_RANDOM", keyText(channel->serverRandom, sizeof channel->serverRandom,
                                     KeyText::Protected));
    out.add("SEQUENCE_NUM", std::to_string(slot.sequence));
  }
  out.add("SUBJECT", lineValue(channel->userSubject, sizeof channel->userSubject));
  out.add("ISSUER", lineValue(channel->userIssuer, sizeof channel->userIssuer));
  out.add("LOCATION", location);
  out.add("OFNPATH", lineValue(slot.ofnPath));
  out.add("ENCPWD", secrets ? lineValue(info.password, sizeof info.password) : "");
  out.add("ENCICCARDPWD",
          secrets && location == kLocationIcCard ? lineValue(info.pin, sizeof info.pin) : "");
  out.add("ENCRANDKEY", secrets && location == kLocationPkcs11
                            ? lineValue(info.randomKey, sizeof info.randomKey)
                            : "");
  // A longer record is cut at the limit and loses its end first, which is why the order of the
  // lines matters.
  if (out.text.size() > kSessionInfoMax) out.text.resize(kSessionInfoMax);
  // A member of a local object is not moved by a plain return, so the move is spelled out to hand
  // the text over instead of copying it.
  return std::move(out.text);
}

int WriteSessionInfo(SessionTable& table, int index, InfoForm form, KeyText encoding, int sock) {
  // Held through formatting and sending: FreeSlots, ResetSlots, sman_release and replaceChannel
  // take this lock too, so the slot and its channel cannot go away meanwhile. A caller must not
  // already hold the table lock without it, or acquire aborts.
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  SessionSlot* slot = table.slot(index);
  if (!slot || !slot->channel) return -1;
  std::string text = formatSessionInfo(*slot, form, encoding);
  const int64_t sent = qz::common::sendAll(sock, text);
  if (sent != static_cast<int64_t>(text.size()))
    sesmondLog(kLogRequest, "session info of slot %d not sent in full", index);
  // The record carried the secrets in encrypted form only; the copy goes anyway.
  qz::plat::secureWipe(text.data(), text.size());
  if (form == InfoForm::Async) {
    SessionTable::Guard tableLock(table, SessionTable::Lock::Table);
    // Advanced after the record is made, so the record carries the number from before the step.
    // The table lock comes after the location lock, as the table's lock order demands.
    slot->sequence = nextSequence(slot->sequence);
  }
  return 0;
}

}  // namespace qz::sesmond
