// Sessions for tests: established sessions put straight into a session table (as a completed
// connect leaves them), with channel records whose key bytes follow fixed patterns, and the seed
// file of the test program. The shipped program has no such way in; only tests link this.
//
// Key patterns (byte i of each buffer): server MAC 0x10+i, key 0x30+i, IV 0x60+i; client MAC
// 0x90+i, key 0xA0+i, IV 0xC8+i (modulo 256); client random i, server random 0x40+i.
//
// Seed file: sessions separated by blank lines, each a block of "KEY=value" lines: NAME (required),
// PIDS (comma-separated), BLOCK, HASH, SID, SUBJECT, ISSUER, LOCATION, OFNPATH, SECOPTION,
// PASSWORD, PIN, RANDOMKEY, SEQUENCE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/sesmond/session_table.h"

namespace qz::sesmond::testing {

struct SeedSession {
  std::string name;
  std::vector<std::string> pids;
  int8_t block = 8;
  int8_t hash = 3;
  std::string sid = "SID-0001";
  std::string subject = "CN=user,O=test";
  std::string issuer = "CN=ca,O=test";
  int32_t location = -1;
  std::string ofnPath;
  int32_t secOption = 0;
  std::string password;
  std::string pin;
  std::string randomKey;
  uint16_t sequence = 0;
};

// A channel record with the key patterns and the seed's texts (released with releaseSeeded).
ChannelSession* makeChannel(const SeedSession& seed);
void releaseSeeded(ChannelSession* session);
// How many channels releaseSeeded has released in this process.
int releasedChannels();

// Puts the session into the table as an established slot: sman_insert, the PIDs, the fields, then
// free 0 with the channel, all under the location lock (so no release can clear the reserved
// slot in between). The index, or -1.
int seedSession(SessionTable& table, const SeedSession& seed);

// The key pattern bytes, for expectations.
std::vector<uint8_t> patternBytes(uint8_t first, std::size_t n);
// The same bytes as upper-case hexadecimal (the plain key-text form).
std::string patternHex(uint8_t first, std::size_t n);

// Reads a seed file's text. Unknown keys are refused (nothing returned, with the reason).
bool parseSeedText(std::string_view text, std::vector<SeedSession>& out, std::string* why);

}  // namespace qz::sesmond::testing
