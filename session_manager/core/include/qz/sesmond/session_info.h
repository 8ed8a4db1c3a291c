// The session-info record: what a client learns of one session (algorithms, key sets as key text,
// session id, certificate names, location, file reference, kept secrets) in the forms the command
// replies carry, and the sequence number of the asynchronous form.
//
// Forms (each line "NAME=value\n"; no blank line ends the record):
//   Search   SEARCH, SEARCH_ENC: the server key set as MAC_KEY, KEY, INIT_VECTOR; secrets allowed
//   Connect  the connect commands: the same lines with the client key set; never secrets
//   Fetch    FETCH, FETCH_ENC: both key sets; secrets allowed
//   Async    asynchronous connects, GET_SEQ_NUM_ASYNC: client key set, the two randoms (always
//            protected key text) and SEQUENCE_NUM; never secrets
//   Id       GETSID: "SID=" only
// Secrets (ENCPWD, ENCICCARDPWD, ENCRANDKEY) carry values only in the search and fetch forms and
// only when bit 0x40 of the slot's secOption is set: ENCPWD always, ENCICCARDPWD at location 2,
// ENCRANDKEY at location 8; otherwise they are empty. A negative location is written as 0.
//
// Safe forms: every text value ends at its first CR, LF or NUL byte, so a value can never add or
// split a protocol line; the record is cut to kSessionInfoMax bytes. A key that cannot be encoded
// (the protected form needs this user's local secret) is written empty.
//
// Concurrency: WriteSessionInfo takes the location lock itself (the caller may hold it) and
// advances the sequence under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qz/sesmond/session_table.h"

namespace qz::sesmond {

inline constexpr std::size_t kSessionInfoBufferSize = 8192;
inline constexpr std::size_t kSessionInfoMax = kSessionInfoBufferSize - 1;
inline constexpr std::size_t kSessionIdMax = 127;

enum class InfoForm { Search, Connect, Fetch, Async, Id };
enum class KeyText { Plain, Protected };

// Locations with a second secret.
inline constexpr int32_t kLocationIcCard = 2;
inline constexpr int32_t kLocationPkcs11 = 8;

// The record of a slot (which must hold a channel session) in a form; empty for a slot without
// one. Does not advance the sequence.
std::string formatSessionInfo(const SessionSlot& slot, InfoForm form, KeyText encoding);

// `WriteSessionInfo`: formats the record of the slot and sends it on the socket; after the
// asynchronous form the slot's sequence advances (below 256 by one, 256 to 1). A send that does
// not take every byte is not repeated. 0, or -1 when the slot holds no session.
int WriteSessionInfo(SessionTable& table, int index, InfoForm form, KeyText encoding, int sock);

// The sequence number that follows a value.
uint16_t nextSequence(uint16_t sequence);

// The key text of bytes in an encoding; empty when it cannot be made.
std::string keyText(const uint8_t* bytes, std::size_t n, KeyText encoding);

}  // namespace qz::sesmond
