// Serving handshakes: the default decision, the decision step both ways share, and the direct
// way on a connected socket.
#include "channel/serve.h"

#include <array>

#include "channel/socket_io.h"
#include "qz/plat/time.h"

namespace qzv::core::channel {

// Runs the server's part of a handshake after TLS has delivered a setup request, and drives the
// whole exchange on a connected socket. serveDirect feeds received bytes to the handshake and
// sends what it produces until a request is complete; decide then asks the callback, or this
// default, and accepts or refuses. The default follows the client's order of preference: if the
// first pair is unknown and the second known, the second is chosen. It refuses when no pair is
// known or no session id can be made.
SetupDecision acceptFirstKnownSuite(const SetupContext& context) {
  SetupDecision decision;
  for (const SuitePair& pair : context.request.suites) {
    const SuiteInfo* info = findSuite(pair);
    if (!info) continue;
    SetupAnswer answer;
    answer.sid = newSessionId();
    if (answer.sid.empty()) {
      decision.refusal = SetupRefusal{kGatewayInternal, "no random session id"};
      return decision;
    }
    answer.suite = pair;
    answer.block = info->block;
    answer.hash = info->hash;
    answer.time = qz::plat::wallClockSeconds();
    answer.userCert = context.clientCertificate != nullptr;
    decision.answer = std::move(answer);
    return decision;
  }
  decision.refusal = SetupRefusal{kNoCommonSuite, "no common suite pair"};
  return decision;
}

namespace serve {

ClientCertRequest certRequestFor(const ServeCallbacks& callbacks, std::string_view httpPath) {
  return callbacks.certRequest ? callbacks.certRequest(httpPath) : ClientCertRequest{};
}

Outcome decide(ServerHandshake& handshake, const ServeCallbacks& callbacks,
               std::string_view httpPath, Bytes& out) {
  const SetupContext context{handshake.setupRequest(), handshake.clientCertificate(),
                             handshake.clientChain(), httpPath};
  SetupDecision decision =
      callbacks.decide ? callbacks.decide(context) : acceptFirstKnownSuite(context);
  Outcome outcome;
  // An answer counts only when no refusal is set beside it; both together, or neither, end in the
  // kGatewayInternal refusal below.
  if (decision.answer && !decision.refusal) {
    SessionKeys keys;
    outcome.state = handshake.accept(*decision.answer, keys, out);
    if (outcome.state != ServerHandshake::State::Finished) {
      outcome.code = kLocalFailure;
      return outcome;
    }
    // Called only after accept() has finished, so keys of a failed handshake are not reported. The
    // answer is still in out at this point, not yet sent. The keys are destroyed on return, so the
    // callback must copy what it wants to keep.
    if (callbacks.established) callbacks.established(context, *decision.answer, keys);
    outcome.code = kEstablished;
    return outcome;
  }
  // Exactly one of the two must be set; anything else is the gateway's own fault.
  const SetupRefusal refusal = decision.refusal && !decision.answer
                                   ? *decision.refusal
                                   : SetupRefusal{kGatewayInternal, "no decision"};
  outcome.state = handshake.refuse(refusal, out);
  outcome.code = outcome.state == ServerHandshake::State::Finished ? handshake.refusedWith()
                                                                   : kProtocolFailure;
  return outcome;
}

}  // namespace serve

namespace {
constexpr std::size_t kReceiveChunk = 16 * 1024;
}

int serveDirect(ServerContext& context, int fd, const ServeCallbacks& callbacks,
                std::chrono::milliseconds ioTimeout, std::chrono::milliseconds total) {
  // One deadline covers the whole exchange, so a client that sends a byte at a time cannot renew
  // it; ioTimeout is applied to the single waits.
  const auto deadline = io::Clock::now() + total;
  auto handshake = context.startHandshake(serve::certRequestFor(callbacks, {}));
  if (!handshake) return kLocalFailure;
  std::array<std::uint8_t, kReceiveChunk> buf;
  Bytes out;
  const auto flush = [&] {
    const bool sent = out.empty() || io::sendAll(fd, out.data(), out.size(),
                                                 io::limitTo(ioTimeout, deadline));
    out.clear();
    return sent;
  };
  for (;;) {
    std::size_t n = 0;
    switch (io::receiveSome(fd, buf.data(), buf.size(), io::limitTo(ioTimeout, deadline), n)) {
      case io::Received::Data:
        break;
      case io::Received::TimedOut:
        return kGatewayTimeout;
      case io::Received::End:
      case io::Received::Failed:
        return kProtocolFailure;
    }
    const auto state = handshake->feed(buf.data(), n, out);
    // Sent before the state is looked at, so that a TLS alert from a failed handshake or a refusal
    // still reaches the client.
    if (!flush()) return kProtocolFailure;
    switch (state) {
      case ServerHandshake::State::NeedMore:
        // Continues the for loop, to receive more bytes.
        continue;
      case ServerHandshake::State::Failed:
        return kProtocolFailure;
      case ServerHandshake::State::Finished:  // a setup request that did not parse
        return handshake->refusedWith();
      case ServerHandshake::State::SetupReceived: {
        const serve::Outcome outcome = serve::decide(*handshake, callbacks, {}, out);
        if (!flush()) return kProtocolFailure;
        // The code is returned only once the answer has been sent; a failed send yields
        // kProtocolFailure even after an accept.
        return outcome.code;
      }
    }
  }
}

}  // namespace qzv::core::channel
