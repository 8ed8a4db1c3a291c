// The secure channel's server side for the gateway, on the stand-in core's channel
// (qzv/core/channel.h): one TLS server context from the gateway's credentials, the direct way
// (serveDirect) and one shared HTTP handshake table for every HTTP port.
//
// What the gateway decides about a setup request, in this order:
//   1. a refusal set by fault ("refuse=CODE") is sent as it is;
//   2. a protocol version whose major number is not 3: -147;
//   3. the client-certificate policy of the path (the HTTP path, or the setup's PATH on the direct
//      way): -141..-145;
//   4. the suite pair (config.suiteOrder over config.suites, default the whole table): -148 when
//      none is common;
//   5. the session store is full: -151.
// An accepted setup gets a fresh session id; its key sets go into the session store.
//
// Ownership: the service keeps references into the gateway's environment, which outlives it.
// Thread safety: both calls run on connection threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz/gateway/handshake.h"
#include "qzv/core/channel.h"

namespace qz::gateway {

// The factory the program hands to Gateway::start.
std::unique_ptr<HandshakeService> makeChannelService(const HandshakeEnvironment& environment,
                                                     std::string& reason);

// The pair a setup agrees on (nothing: no common pair).
std::optional<qzv::core::channel::SuiteInfo> chooseSuite(
    const std::vector<qzv::core::channel::SuitePair>& offered,
    const std::vector<qzv::core::channel::SuitePair>& supported, SuiteOrder order);

}  // namespace qz::gateway
