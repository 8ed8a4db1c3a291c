// The connect commands' request frame; see qz/sesmond/connect_request.h.
#include "qz/sesmond/connect_request.h"

#include <vector>

#include "qz/common/line.h"
#include "qz/plat/secret.h"
#include "qz/sesmond/commands.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/secure_connect.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

// Maps a connect command to its variant, reads the request lines that follow from the socket and
// passes both to the secure connect. The table drives the first step, readConnectRequest fills a
// ConnectRequest key by key, and runConnectProcedure hands it to the context's secureConnect
// object or answers with an error. The request wipes its texts when it is destroyed.
constexpr ConnectVariant kVariants[] = {
    {"CONNECT", false, false, KeyText::Plain, InfoForm::Connect},
    {"CONNECT_ENC", false, false, KeyText::Protected, InfoForm::Connect},
    {"CONNECT_ENC_ASYNC", false, false, KeyText::Protected, InfoForm::Async},
    {"CONNECTDIRECT", false, true, KeyText::Plain, InfoForm::Connect},
    {"CONNECTDIRECT_ENC", false, true, KeyText::Protected, InfoForm::Connect},
    {"CONNECTDIRECT_ENC_ASYNC", false, true, KeyText::Protected, InfoForm::Async},
    {"CONNECT_2", true, false, KeyText::Plain, InfoForm::Connect},
    {"CONNECT_ENC_2", true, false, KeyText::Protected, InfoForm::Connect},
    {"CONNECTDIRECT_2", true, true, KeyText::Plain, InfoForm::Connect},
    {"CONNECTDIRECT_ENC_2", true, true, KeyText::Protected, InfoForm::Connect},
};

// Stores a value within its limit; false when it is longer.
bool store(std::string& field, std::string_view value, std::size_t max) {
  // Too long a value is refused, not cut, and the field keeps what it had.
  if (value.size() > max) return false;
  field = std::string(value);
  return true;
}

}  // namespace

// The whole name must match, so "CONNECT" does not find "CONNECT_2". The pointer leads into the
// static table and must not be freed.
const ConnectVariant* findConnectVariant(std::string_view command) {
  for (const auto& v : kVariants)
    if (v.command == command) return &v;
  return nullptr;
}

ConnectRequest::~ConnectRequest() {
  // A new text field has to be added to this list, or it would not be wiped.
  for (std::string* s : {&path, &sessionValue, &pid, &limitPwd, &secOption}) qz::plat::secureWipe(*s);
}

// SECOPTION ends the request and is the only way to a result of 0. The other keys may come in any
// order before it or be absent, and a repeated one overwrites the earlier value.
int readConnectRequest(int sock, ConnectRequest& request) {
  std::vector<char> buf(qz::common::kConnectLineBufferSize);
  for (;;) {
    if (common::readProtocolLine(sock, buf.data(), buf.size()) <= 0) return kErrorRequestEnded;
    // This view is overwritten by the next read, so values are copied into the request at once.
    const std::string_view line(buf.data());
    auto kv = qz::common::splitKeyLine(line);
    if (!kv) return kErrorBadKey;
    bool fits = true;
    if (kv->key == "PATH") {
      fits = store(request.path, kv->value, kConnectPathMax);
    } else if (kv->key == "SESSIONINFO") {
      // Two leading semicolons mark an encoded value, which is passed to the decoder with the
      // marker still on it.
      if (kv->value.starts_with(";;")) {
        std::vector<char> decoded(kConnectSessionMax + 1);
        const std::string encoded(kv->value);
        if (GetDecPidStr(encoded.c_str(), decoded.data(), decoded.size()) != 0)
          return kErrorBadKey;
        fits = store(request.sessionValue, decoded.data(), kConnectSessionMax);
      } else {
        fits = store(request.sessionValue, kv->value, kConnectSessionMax);
      }
    } else if (kv->key == "PID") {
      fits = store(request.pid, kv->value, kConnectPidMax);
    } else if (kv->key == "LIMITPWD") {
      fits = store(request.limitPwd, kv->value, kConnectLimitPwdMax);
    } else if (kv->key == "SECOPTION") {
      fits = store(request.secOption, kv->value, kConnectSecOptionMax);
      // Wiped only after the value has been stored, since it was read from this buffer.
      qz::plat::secureWipe(buf.data(), buf.size());
      return fits ? 0 : kErrorBadKey;
    } else {
      return kErrorBadKey;
    }
    if (!fits) return kErrorBadKey;
  }
}

// ---- The secure connect ------------------------------------------------------------------

int runConnectProcedure(CommandContext& context, const ConnectVariant& variant,
                        ConnectRequest& request, int sock) {
  // Without a secure connect object the client still gets an error reply, and the result is -1
  // whether or not it could be sent.
  if (context.secureConnect) return context.secureConnect->run(context, variant, request, sock);
  sesmondLog(kLogRequest, "%.*s: no secure channel in this process",
             static_cast<int>(variant.command.size()), variant.command.data());
  const std::string reply = common::errorReply(kConnectUnavailable);
  (void)qz::common::sendAll(sock, reply);
  return -1;
}

}  // namespace qz::sesmond
