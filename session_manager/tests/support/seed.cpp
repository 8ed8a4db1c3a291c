// Sessions for tests; see seed.h.
#include "seed.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qz/common/line.h"
#include "qz/plat/secret.h"
#include "qz/sesmond/secoption.h"

namespace qz::sesmond::testing {
namespace {

// Only ever grows, so tests take the count before and after a step and compare the difference. A
// null release does not count.
std::atomic<int> gReleased{0};

// The sum is made in int and cut back to a byte, so a pattern wraps: with first 0xC8, byte 55 is
// 0xFF and byte 56 is 0x00.
void fill(uint8_t* buf, std::size_t n, uint8_t first) {
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(first + i);
}

// Clearing the whole field first ends the text with a zero byte and leaves nothing of an older
// value behind it. Longer text is cut: "abcdef" in a field of 5 becomes "abcd". The size must be
// at least 1, since size - 1 is unsigned.
void copyText(const std::string& text, char* field, std::size_t size) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::vector<uint8_t> patternBytes(uint8_t first, std::size_t n) {
  std::vector<uint8_t> out(n);
  fill(out.data(), n, first);
  return out;
}

std::string patternHex(uint8_t first, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : patternBytes(first, n)) {
    // High half first, so 0x1F gives "1F" and a byte below 16 keeps its leading zero.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The caller owns the record until a slot takes it. Certificates and server subject are not set
// here; a test that needs them writes them into the slot's channel afterwards.
ChannelSession* makeChannel(const SeedSession& seed) {
  auto* c = new ChannelSession{};
  c->blockAlgorithm = seed.block;
  c->hashAlgorithm = seed.hash;
  c->secretAlgorithm = 8;
  fill(c->server.mac, sizeof c->server.mac, 0x10);
  fill(c->server.key, sizeof c->server.key, 0x30);
  fill(c->server.iv, sizeof c->server.iv, 0x60);
  fill(c->client.mac, sizeof c->client.mac, 0x90);
  fill(c->client.key, sizeof c->client.key, 0xA0);
  fill(c->client.iv, sizeof c->client.iv, 0xC8);
  fill(c->clientRandom, sizeof c->clientRandom, 0x00);
  fill(c->serverRandom, sizeof c->serverRandom, 0x40);
  copyText(seed.sid, c->sid, sizeof c->sid);
  // Cut at the same point as copyText cuts the text, so length and stored text agree for an
  // overlong SID too.
  c->sidLength = static_cast<int32_t>(std::min(seed.sid.size(), sizeof c->sid - 1));
  copyText(seed.subject, c->userSubject, sizeof c->userSubject);
  copyText(seed.issuer, c->userIssuer, sizeof c->userIssuer);
  c->userInfoFlag = 1;
  return c;
}

void releaseSeeded(ChannelSession* session) {
  if (!session) return;
  // The wipe has to come before the delete, while the memory still belongs to the record.
  qz::plat::secureWipe(session, sizeof *session);
  delete session;
  ++gReleased;
}

int releasedChannels() { return gReleased.load(); }

int seedSession(SessionTable& table, const SeedSession& seed) {
  // All under the location lock: a release (DELETE, PROCESSDIE, PROCESSDEL) must not clear the
  // reserved slot between the insert and the completion.
  SessionTable::Guard location(table, SessionTable::Lock::Location);
  const int index = table.sman_insert(seed.name);
  if (index < 0) return -1;
  // Goes through AppendPID, so the table's own rules hold for seeds too: a repeated PID is dropped
  // and a long one is cut to 11 characters.
  for (const auto& pid : seed.pids) (void)table.AppendPID(index, pid);
  SessionTable::Guard lock(table, SessionTable::Lock::Table);
  SessionSlot* s = table.slot(index);
  if (!s) return -1;
  // Inserting a name that is already established gives its old slot back, channel included. That
  // channel is released here, or the assignment below would lose it; the release count rises by
  // one.
  if (s->channel) releaseSeeded(s->channel);
  s->channel = makeChannel(seed);
  s->address = "127.0.0.1";
  s->location = seed.location;
  s->ofnPath = seed.ofnPath;
  std::memset(&s->userInfo, 0, sizeof s->userInfo);
  s->userInfo.secOption = seed.secOption;
  copyText(seed.password, s->userInfo.password, sizeof s->userInfo.password);
  copyText(seed.pin, s->userInfo.pin, sizeof s->userInfo.pin);
  copyText(seed.randomKey, s->userInfo.randomKey, sizeof s->userInfo.randomKey);
  s->sequence = seed.sequence;
  // Set once the other fields are filled and still under both locks, because free 0 together with
  // a channel is what makes the slot visible to look-ups.
  s->free = 0;
  return index;
}

// Sessions are collected in a local list and replace `out` only at the end, so a refused text
// leaves `out` as it was. `why` may be null. An empty text is accepted and gives an empty list.
bool parseSeedText(std::string_view text, std::vector<SeedSession>& out, std::string* why) {
  std::vector<SeedSession> sessions;
  SeedSession current;
  bool open = false;
  // Closes the block being read. With no block open it does nothing, so several blank lines in a
  // row, or blank lines at either end, add no session.
  auto finish = [&]() -> bool {
    if (!open) return true;
    if (current.name.empty()) {
      if (why) *why = "a session without NAME";
      return false;
    }
    sessions.push_back(current);
    current = SeedSession{};
    open = false;
    return true;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!finish()) return false;
      if (end == text.size()) break;
      continue;
    }
    auto kv = qz::common::splitKeyLine(line);
    if (!kv) {
      if (why) *why = "not a key line: " + std::string(line);
      return false;
    }
    open = true;
    const std::string value(kv->value);
    const std::string_view key = kv->key;
    if (key == "NAME") {
      current.name = value;
    } else if (key == "PIDS") {
      // Empty items are skipped: "11,,12," gives "11" and "12". A second PIDS line in the same
      // block adds to the list, while the other keys overwrite.
      std::size_t p = 0;
      while (p <= value.size()) {
        std::size_t comma = value.find(',', p);
        if (comma == std::string::npos) comma = value.size();
        if (comma > p) current.pids.push_back(value.substr(p, comma - p));
        p = comma + 1;
      }
    } else if (key == "BLOCK") {
      current.block = static_cast<int8_t>(common::decimalValue(value, kDecimalOverflow));
    } else if (key == "HASH") {
      current.hash = static_cast<int8_t>(common::decimalValue(value, kDecimalOverflow));
    } else if (key == "SID") {
      current.sid = value;
    } else if (key == "SUBJECT") {
      current.subject = value;
    } else if (key == "ISSUER") {
      current.issuer = value;
    } else if (key == "LOCATION") {
      current.location = common::decimalValue(value, kDecimalOverflow);
    } else if (key == "OFNPATH") {
      current.ofnPath = value;
    } else if (key == "SECOPTION") {
      current.secOption = common::decimalValue(value, kDecimalOverflow);
    } else if (key == "PASSWORD") {
      current.password = value;
    } else if (key == "PIN") {
      current.pin = value;
    } else if (key == "RANDOMKEY") {
      current.randomKey = value;
    } else if (key == "SEQUENCE") {
      current.sequence = static_cast<uint16_t>(common::decimalValue(value, kDecimalOverflow));
    } else {
      if (why) *why = "unknown key " + std::string(key);
      return false;
    }
    if (end == text.size()) break;
  }
  // Stores the last block when the text ends without a blank line or newline after it.
  if (!finish()) return false;
  out = std::move(sessions);
  return true;
}

}  // namespace qz::sesmond::testing
