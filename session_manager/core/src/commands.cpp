// The command protocol; see qz/sesmond/commands.h.
#include "qz/sesmond/commands.h"

#include <array>
#include <cstring>
#include <optional>

#include "qz/common/decimal.h"
#include "qz/common/line.h"
#include "qz/common/log_text.h"
#include "qz/plat/secret.h"
#include "qz/sesmond/connect_request.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secoption.h"
#include "qz/sesmond/session_info.h"
#include "qzv/certmng.h"
#include "qzv/channel.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

using qz::common::kLineBufferSize;
using LineBuffer = std::array<char, kLineBufferSize>;

// What serveConnection does after a handler: read the client's closing line, or nothing because
// the handler closed the connection.
enum class After { ReadClosingLine, Closed };

// A short or failed send is only logged, so a handler carries on with its work even when the
// client has gone.
void send(Connection& c, std::string_view text) {
  if (qz::common::sendAll(c.fd(), text) != static_cast<int64_t>(text.size()))
    sesmondLog(kLogRequest, "reply not sent in full");
}

// Returns the follow-up step as well, so a handler can end with "return fail(...)"; the closing
// line is read after errors too.
After fail(Connection& c, int code) {
  send(c, qz::common::errorReply(code));
  return After::ReadClosingLine;
}

// One line of the request into buf; its text (up to a zero byte, as a C string), or nothing when
// no line could be read.
std::optional<std::string_view> readRequestLine(Connection& c, LineBuffer& buf) {
  // Zero and negative results look alike to the caller. The view returned points into buf, so it
  // holds only until buf is reused or goes out of scope.
  if (qz::common::readProtocolLine(c.fd(), buf.data(), buf.size()) <= 0) return std::nullopt;
  return std::string_view(buf.data());
}

// Cuts the value to fieldSize - 1 bytes and zeroes the rest, so nothing of a longer old value
// stays behind: "abc" in an 8-byte field gives 3 characters and 5 zeros. fieldSize must be at
// least 1, or the subtraction wraps.
void copyField(std::string_view value, char* field, std::size_t fieldSize) {
  const std::size_t n = value.size() < fieldSize - 1 ? value.size() : fieldSize - 1;
  if (n > 0) std::memcpy(field, value.data(), n);
  std::memset(field + n, 0, fieldSize - n);
}

// The "SESSIONINFO" line of the lookup commands, decoded; on failure the error is sent.
std::optional<std::string> readSessionValue(Connection& c) {
  LineBuffer buf;
  auto line = readRequestLine(c, buf);
  if (!line) {
    fail(c, kErrorRequestEnded);
    return std::nullopt;
  }
  auto kv = qz::common::splitKeyLine(*line);
  if (!kv || kv->key != "SESSIONINFO") {
    fail(c, kErrorBadKey);
    return std::nullopt;
  }
  // A leading ";;" marks an encoded value, which goes to the decoder whole, marker included. A
  // value that does not decode gets the same error as a wrong key. The result is copied out
  // because both buffers end with this function.
  if (kv->value.starts_with(";;")) {
    LineBuffer decoded{};
    const std::string encoded(kv->value);
    if (GetDecPidStr(encoded.c_str(), decoded.data(), decoded.size()) != 0) {
      fail(c, kErrorBadKey);
      return std::nullopt;
    }
    return std::string(decoded.data());
  }
  return std::string(kv->value);
}

// ---- Lookup commands ----------------------------------------------------------------------

enum class Lookup { Resolve, Exact };

// Shared body of the six lookup commands, which differ only in how the name is matched, which form
// is written and how key text is encoded.
After replyWithSessionInfo(CommandContext& ctx, Connection& c, Lookup lookup, InfoForm form,
                           KeyText encoding) {
  auto value = readSessionValue(c);
  if (!value) return After::ReadClosingLine;
  auto find = [&] {
    return lookup == Lookup::Exact ? ctx.table.sman_search(*value)
                                   : ctx.table.ResolveSessionName(*value);
  };
  // A name without an established session is answered at once: the look-up takes only the
  // table lock, so it never waits for a connect that holds the location lock.
  if (find() < 0) return fail(c, kErrorNoSession);
  // The look-up and the reply under one location lock: the slot cannot be released between.
  SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
  // Searched again because the slot found without the location lock may have been released or
  // reused before the lock was taken; the first index is never used.
  const int index = find();
  if (index < 0) return fail(c, kErrorNoSession);
  // Sent before the session data, so a failure while writing that data can no longer be turned
  // into an error reply.
  send(c, "OK\n");
  (void)WriteSessionInfo(ctx.table, index, form, encoding, c.fd());
  return After::ReadClosingLine;
}

After search(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Resolve, InfoForm::Search, KeyText::Plain);
}
After searchEnc(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Resolve, InfoForm::Search, KeyText::Protected);
}
After fetch(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Resolve, InfoForm::Fetch, KeyText::Plain);
}
After fetchEnc(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Resolve, InfoForm::Fetch, KeyText::Protected);
}
After getSid(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Exact, InfoForm::Id, KeyText::Plain);
}
After getSeqNumAsync(CommandContext& ctx, Connection& c) {
  return replyWithSessionInfo(ctx, c, Lookup::Exact, InfoForm::Async, KeyText::Protected);
}

After deleteSession(CommandContext& ctx, Connection& c) {
  auto value = readSessionValue(c);
  if (!value) return After::ReadClosingLine;
  {
    // Look-up and release share one location lock, so the index still means the same session when
    // it is released. The lock ends with this block, before the reply is sent.
    SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
    const int index = ctx.table.ResolveSessionName(*value);
    if (index < 0) return fail(c, kErrorNoSession);
    ctx.table.sman_release(index);
  }
  send(c, "OK\n");
  (void)VRQZ_DropKeptSecrets(value->c_str());
  (void)VRQZ_ForgetCertContext(value->c_str());
  return After::ReadClosingLine;
}

// A server key of the channel session from key text: at most `size` bytes; a text that does not
// decode into them leaves the key as it was.
void setServerKey(std::string_view text, uint8_t* key, std::size_t size) {
  // Decoding goes through a scratch buffer so that a failure cannot leave a half-written key. The
  // size passed must not exceed QZV_KEY_SIZE. A decode of 16 bytes replaces key[0] to key[15] and
  // leaves any bytes after them.
  std::array<uint8_t, QZV_KEY_SIZE> bytes{};
  const std::string value(text);
  const int n = DecodeKeyText(value.c_str(), bytes.data(), size);
  if (n > 0) std::memcpy(key, bytes.data(), static_cast<std::size_t>(n));
  qz::plat::secureWipe(bytes.data(), bytes.size());
}

// After the SESSIONINFO line come field lines, in any order, up to ENCICCARDPWD, which ends the
// request and brings the single "OK". Fields are applied as they arrive, so those read before an
// error stay written.
After setSessionInfo(CommandContext& ctx, Connection& c) {
  auto value = readSessionValue(c);
  if (!value) return After::ReadClosingLine;
  int index = -1;
  std::string name;
  {
    SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
    index = ctx.table.ResolveSessionName(*value);
    if (index < 0) return fail(c, kErrorNoSession);
    // An index alone cannot show that a slot was released and given to another session between two
    // lines; the name kept here is compared before each write.
    name = ctx.table.slot(index)->name;
  }
  for (std::size_t lines = 0;; ++lines) {
    // Bounds a request that never sends ENCICCARDPWD; it ends with the same error as an unknown
    // field.
    if (lines == kMaxSetSessionInfoLines) return fail(c, kErrorUnknownField);
    LineBuffer buf;
    // Read before the location lock is taken, so a client that is slow to send its next line does
    // not hold up other users of the table.
    auto line = readRequestLine(c, buf);
    if (!line) return fail(c, kErrorRequestEnded);
    auto kv = qz::common::splitKeyLine(*line);
    if (!kv) return fail(c, kErrorUnknownField);
    const std::string_view key = kv->key;
    const std::string_view v = kv->value;
    // Each field is written under the location lock, into the session the request named; a
    // session released meanwhile takes no more fields.
    SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
    SessionSlot* s = ctx.table.slot(index);
    if (!s || s->free != 0 || !s->channel || s->name != name) return fail(c, kErrorNoSession);
    ChannelSession& channel = *s->channel;
    if (key == "BLOCK_ALGORITHM") {
      channel.blockAlgorithm = static_cast<int8_t>(common::decimalValue(v, kDecimalOverflow));
    } else if (key == "HASH_ALGORITHM") {
      channel.hashAlgorithm = static_cast<int8_t>(common::decimalValue(v, kDecimalOverflow));
    } else if (key == "MAC_KEY") {
      setServerKey(v, channel.server.mac, sizeof channel.server.mac);
    } else if (key == "KEY") {
      setServerKey(v, channel.server.key, sizeof channel.server.key);
    } else if (key == "INIT_VECTOR") {
      setServerKey(v, channel.server.iv, sizeof channel.server.iv);
    } else if (key == "SID") {
      const std::string_view sid = v.substr(0, kSetSidMax);
      copyField(sid, channel.sid, sizeof channel.sid);
      // Measured on the stored copy, so the length reflects both cuts: to kSetSidMax and to the
      // size of the field.
      channel.sidLength = static_cast<int32_t>(std::strlen(channel.sid));
    } else if (key == "SUBJECT") {
      copyField(v, channel.userSubject, sizeof channel.userSubject);
    } else if (key == "ISSUER") {
      copyField(v, channel.userIssuer, sizeof channel.userIssuer);
    } else if (key == "LOCATION") {
      s->location = common::decimalValue(v, kDecimalOverflow);
    } else if (key == "OFNPATH") {
      // Cut to leave room for a terminating zero within kSlotOfnPathSize.
      s->ofnPath = std::string(v.substr(0, kSlotOfnPathSize - 1));
    } else if (key == "ENCPWD") {
      copyField(v, s->userInfo.password, sizeof s->userInfo.password);
    } else if (key == "ENCICCARDPWD") {
      // This key must come last: whatever the client sends after it is taken as its closing line,
      // not as a field.
      copyField(v, s->userInfo.pin, sizeof s->userInfo.pin);
      // This branch returns before the wipe at the end of the loop, so it clears the line holding
      // the PIN itself.
      qz::plat::secureWipe(buf.data(), buf.size());
      send(c, "OK\n");
      return After::ReadClosingLine;
    } else {
      return fail(c, kErrorUnknownField);
    }
    qz::plat::secureWipe(buf.data(), buf.size());
  }
}

// ---- Process notices ------------------------------------------------------------------------

After processDie(CommandContext& ctx, Connection& c) {
  LineBuffer buf;
  auto line = readRequestLine(c, buf);
  if (!line) return fail(c, kErrorRequestEnded);
  auto kv = qz::common::splitKeyLine(*line);
  if (!kv || kv->key != "PID") return fail(c, kErrorBadKey);
  const ProcessDeathNotice notice = parseProcessDeathValue(kv->value);
  send(c, "OK\n");
  // The client is answered and let go before the process notice is worked through, so it does not
  // wait for the outcome. The connection must not be used after this, hence After::Closed.
  c.close();
  const DeathOutcome outcome =
      runProcessDeath(ctx.table, ctx.watch, notice, ctx.screenLockAbsent, ctx.main);
  sesmondLog(kLogResult, "process notice for %s: %d", notice.pidText.c_str(),
             static_cast<int>(outcome));
  if (ctx.onProcessDeath) ctx.onProcessDeath(notice, outcome);
  return After::Closed;
}

After processDel(CommandContext& ctx, Connection& c) {
  // Confirms that the command was received, not that the sessions are gone; the releases follow.
  send(c, "OK\n");
  {
    SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
    const int n = ctx.table.numSlots();
    for (int i = 0; i < n; ++i) {
      bool hasPids = false;
      {
        // The table lock covers only the look at pids and is dropped before sman_release. It is
        // taken inside the location lock, the same order as in TrayIconCheck; keep that order
        // wherever both are held.
        SessionTable::Guard table(ctx.table, SessionTable::Lock::Table);
        const SessionSlot* s = ctx.table.slot(i);
        hasPids = s && !s->pids.empty();
      }
      // Slots without process ids are left as they are.
      if (hasPids) ctx.table.sman_release(i);
    }
  }
  (void)VRQZ_DropKeptSecrets(nullptr);
  (void)VRQZ_ForgetCertContext(nullptr);
  (void)VRQZ_ResetCache(0);
  return After::ReadClosingLine;
}

After showCertManager(CommandContext&, Connection& c) {
  // The certificate manager window opens here once the program has windows; the connection then
  // ends when it is closed.
  send(c, "OK\n");
  return After::ReadClosingLine;
}

After requestRandom(CommandContext& ctx, Connection& c) {
  LineBuffer buf;
  auto line = readRequestLine(c, buf);
  if (!line) return fail(c, kErrorRequestEnded);
  auto kv = qz::common::splitKeyLine(*line);
  if (!kv || kv->key != "MODE") return fail(c, kErrorBadKey);
  send(c, "OK\n");
  // Mode 0 makes a new value and any other number returns the present one. The client gets two
  // lines, "OK" and then "RANDOM=" with the text. When renewing fails, renew() hands back the old
  // text and the reply looks the same.
  const std::string random = common::decimalValue(kv->value, kDecimalOverflow) == 0
                                 ? ctx.random.renew()
                                 : ctx.random.current();
  send(c, "RANDOM=" + random + "\n");
  return After::ReadClosingLine;
}

// Raises the count that csmInvisible lowers. When screenLockAbsent is false, both commands leave
// icon and count alone and just answer "OK".
After csmVisible(CommandContext& ctx, Connection& c) {
  if (ctx.screenLockAbsent) {
    ctx.main.addTrayIcon();
    ++ctx.visibleCounter;
  }
  send(c, "OK\n");
  return After::ReadClosingLine;
}

After csmInvisible(CommandContext& ctx, Connection& c) {
  std::string pidText;
  {
    LineBuffer buf;
    // The PID line is optional in effect: if it is missing or has another key, pidText stays empty
    // and the command still succeeds.
    if (auto line = readRequestLine(c, buf)) {
      auto kv = qz::common::splitKeyLine(*line);
      if (kv && kv->key == "PID") pidText = std::string(kv->value.substr(0, kInvisiblePidMax));
    }
  }
  if (ctx.screenLockAbsent) {
    // After two CSMVISIBLE, the first CSMINVISIBLE leaves 1 and nothing happens; the second
    // reaches 0 and has the icon checked. One more gives -1, which is set back to 0 so that the
    // next CSMVISIBLE counts from 1 again.
    const int left = --ctx.visibleCounter;
    if (left <= 0) {
      if (left < 0) ctx.visibleCounter = 0;
      TrayIconCheck(ctx, pidText.empty() ? 0 : common::decimalValue(pidText, kDecimalOverflow));
    }
  }
  send(c, "OK\n");
  return After::ReadClosingLine;
}

// "kind$length$text": missing fields stay 0 or empty; the length never passes the text.
CopyDataRecord parseCopyData(std::string_view value) {
  CopyDataRecord record;
  if (value == "NONE") return record;
  const auto first = value.find('$');
  // Without a '$', find gives npos and substr takes the whole value, so "2" alone yields kind 2
  // with no text.
  record.kind =
      static_cast<uint32_t>(common::decimalValue(value.substr(0, first), kDecimalOverflow));
  if (first == std::string_view::npos) return record;
  const std::string_view rest = value.substr(first + 1);
  const auto second = rest.find('$');
  const int32_t length = common::decimalValue(rest.substr(0, second), kDecimalOverflow);
  // Only the first two '$' separate fields; later ones belong to the text, so "2$3$a$b" has the
  // text "a$b".
  if (second != std::string_view::npos) record.text = std::string(rest.substr(second + 1));
  // A length that is negative or too large becomes the text's own length: "2$3$hello" keeps 3,
  // "2$9$hello" gives 5, and "2$9", which has no text, gives 0.
  record.length = length < 0 || static_cast<std::size_t>(length) > record.text.size()
                      ? static_cast<uint32_t>(record.text.size())
                      : static_cast<uint32_t>(length);
  return record;
}

// MSG and PARAM are only collected; COPYDATA triggers the sending and ends the request. It must
// therefore come last and is needed even for messages that carry no data. Without a MSG line,
// message 0 is sent.
After sendMessage(CommandContext& ctx, Connection& c) {
  UINT message = 0;
  WPARAM param = 0;
  for (std::size_t lines = 0;; ++lines) {
    if (lines == kMaxSendMessageLines) return fail(c, kErrorUnknownField);
    LineBuffer buf;
    auto line = readRequestLine(c, buf);
    if (!line) return fail(c, kErrorRequestEnded);
    auto kv = qz::common::splitKeyLine(*line);
    if (!kv) return fail(c, kErrorUnknownField);
    if (kv->key == "MSG") {
      message = static_cast<UINT>(common::decimalValue(kv->value, kDecimalOverflow));
    } else if (kv->key == "PARAM") {
      // A negative number is widened with its sign, so -1 becomes a WPARAM with all bits set.
      param = static_cast<WPARAM>(
          static_cast<intptr_t>(common::decimalValue(kv->value, kDecimalOverflow)));
    } else if (kv->key == "COPYDATA") {
      const CopyDataRecord record = parseCopyData(kv->value);
      // The copy-data message gets the record and 0 in place of PARAM; other messages get PARAM
      // and no record. The record is a local, so the pointer is good only during the call.
      if (message == kMsgCopyData)
        (void)ctx.main.sendMessage(message, 0, &record);
      else
        (void)ctx.main.sendMessage(message, param, nullptr);
      send(c, "OK\n");
      return After::ReadClosingLine;
    } else {
      return fail(c, kErrorUnknownField);
    }
  }
}

// ---- Connect commands -----------------------------------------------------------------------

After connect(CommandContext& ctx, Connection& c, const ConnectVariant& variant) {
  ConnectRequest request;
  // The request is read in full before the connect lock is taken, so a slow client does not block
  // other connects. From there the lock is held to the end of the procedure, and connects made
  // through here run one at a time.
  if (int rc = readConnectRequest(c.fd(), request); rc != 0) return fail(c, rc);
  SessionTable::Guard connectLock(ctx.table, SessionTable::Lock::Connect);
  const auto fields = sessionNameFields(request.sessionValue);
  // A session value must split into three or four fields; this is the last error answered here.
  // Past this point nothing is sent by this function, and the procedure is given the descriptor to
  // write to.
  if (fields.size() != 3 && fields.size() != 4) return fail(c, kErrorBadKey);
  (void)runConnectProcedure(ctx, variant, request, c.fd());
  return After::ReadClosingLine;
}

struct CommandEntry {
  std::string_view name;
  After (*handler)(CommandContext&, Connection&);
};

// Names match exactly, including case. Connect commands are not listed: serveConnection asks
// findConnectVariant only when this table has no match, so an entry here would hide a connect
// variant of the same name.
constexpr CommandEntry kCommands[] = {
    {"SEARCH", search},
    {"SEARCH_ENC", searchEnc},
    {"FETCH", fetch},
    {"FETCH_ENC", fetchEnc},
    {"GETSID", getSid},
    {"GET_SEQ_NUM_ASYNC", getSeqNumAsync},
    {"SETSESSIONINFO", setSessionInfo},
    {"DELETE", deleteSession},
    {"PROCESSDIE", processDie},
    {"PROCESSDEL", processDel},
    {"SHOWCERTMANAGER", showCertManager},
    {"REQUESTRANDOM", requestRandom},
    {"CSMVISIBLE", csmVisible},
    {"CSMINVISIBLE", csmInvisible},
    {"SENDMESSAGE", sendMessage},
};

}  // namespace

// Generates and encodes outside the mutex, so current() is not held up meanwhile. If either step
// fails, fresh stays empty and the earlier text is kept and returned.
std::string SharedRandom::renew() {
  std::array<unsigned char, kSharedRandomBytes> bytes{};
  std::string fresh;
  if (QKA_CSP_GenerateRandom(static_cast<int>(bytes.size()), bytes.data()) == 0) {
    std::array<char, QZV_KEY_TEXT_SIZE> text{};
    if (EncodeKeyPlain(bytes.data(), bytes.size(), text.data()) == 0)
      fresh = std::string(text.data()).substr(0, kSharedRandomMax);
  }
  qz::plat::secureWipe(bytes.data(), bytes.size());
  std::lock_guard lock(mutex_);
  if (!fresh.empty()) text_ = std::move(fresh);
  return text_;
}

std::string SharedRandom::current() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Connection::Connection(qz::plat::Socket socket, std::function<void(int)> onClose)
    : socket_(std::move(socket)), onClose_(std::move(onClose)) {}

Connection::~Connection() { close(); }

// Does nothing on a socket already closed, so a handler, serveConnection and the destructor may
// each call it. onClose_ runs while the descriptor is still open, and must not call close() on
// this object, because the socket still counts as valid then.
void Connection::close() {
  if (!socket_.valid()) return;
  if (onClose_) onClose_(socket_.fd());
  socket_.close();
}

// Removes the icon when no slot lists a process, or when every slot that lists any also lists pid.
// With pid 10 and slots {10}, {10, 12} and {}, both counts are 2 and the icon goes; a further slot
// {12} makes it 2 against 3 and the icon stays. Ids are compared as text.
void TrayIconCheck(CommandContext& ctx, long long pid) {
  const std::string pidText = std::to_string(pid);
  int withPids = 0;
  int holding = 0;
  {
    SessionTable::Guard location(ctx.table, SessionTable::Lock::Location);
    SessionTable::Guard table(ctx.table, SessionTable::Lock::Table);
    const int n = ctx.table.numSlots();
    for (int i = 0; i < n; ++i) {
      const SessionSlot* s = ctx.table.slot(i);
      if (!s || s->pids.empty()) continue;
      ++withPids;
      for (const auto& p : s->pids) {
        if (p == pidText) {
          // Stops at the first match, so a slot naming the process twice still counts once;
          // otherwise holding could differ from withPids.
          ++holding;
          break;
        }
      }
    }
  }
  // Called after both table locks are released, so work on the icon does not run under them.
  if (withPids == 0 || holding == withPids) ctx.main.removeTrayIcon();
}

// Serves one command per connection: the first line picks the handler, which reads its own further
// lines and replies.
void serveConnection(CommandContext& context, Connection& connection) {
  After after = After::ReadClosingLine;
  LineBuffer buf;
  auto line = readRequestLine(connection, buf);
  if (!line) {
    after = fail(connection, kErrorNoCommand);
  } else {
    const std::string command(*line);
    sesmondLog(kLogRequest, "command %s", qz::common::escapeForLog(command).c_str());
    const CommandEntry* entry = nullptr;
    for (const auto& e : kCommands)
      if (e.name == command) entry = &e;
    if (entry) {
      after = entry->handler(context, connection);
    } else if (const ConnectVariant* variant = findConnectVariant(command)) {
      after = connect(context, connection, *variant);
    } else {
      after = fail(connection, kErrorUnknownCommand);
    }
  }
  // Waits for the client's last line, whose content is ignored, before closing. Closing a TCP
  // socket with input still unread can reset the connection and lose a reply under way. A handler
  // that has closed the connection itself skips this.
  if (after == After::ReadClosingLine && connection.open()) {
    LineBuffer closing;
    (void)qz::common::readProtocolLine(connection.fd(), closing.data(), closing.size());
  }
  connection.close();
}

}  // namespace qz::sesmond
