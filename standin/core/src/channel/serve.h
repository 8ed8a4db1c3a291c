// What serveDirect and the HTTP handshake server share once a setup request has arrived: ask
// the decider, then accept (exporting the keys and telling the sink) or refuse.
#pragma once

#include "qzv/core/channel.h"

namespace qzv::core::channel::serve {

struct Outcome {
  ServerHandshake::State state = ServerHandshake::State::Failed;
  int code = kProtocolFailure;  // kEstablished, the refusal code sent, or a failure code
};

// Appends the answer (QZOK or QZERR inside TLS) to out.
Outcome decide(ServerHandshake& handshake, const ServeCallbacks& callbacks,
               std::string_view httpPath, Bytes& out);

// The certificate request of a handshake under the callbacks (none without a policy).
ClientCertRequest certRequestFor(const ServeCallbacks& callbacks, std::string_view httpPath);

}  // namespace qzv::core::channel::serve
