// The secure channel's server side as the gateway sees it: an interface, so the HTTP core, the
// session store and the file transfers build and run without it (tests give none), and the
// program plugs in the real one (channel_service.h).
//
// Ownership: the environment's references point into the gateway, which outlives the service.
// Thread safety: both calls run on connection threads, many at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qz/gateway/client_policy.h"
#include "qz/gateway/config.h"
#include "qz/gateway/faults.h"
#include "qz/gateway/log.h"
#include "qz/gateway/pki_material.h"
#include "qz/gateway/sessions.h"

namespace qz::gateway {

struct HandshakeEnvironment {
  const GatewayConfig& config;
  const PkiMaterial& pki;
  const ClientCertPolicy& policy;
  SessionStore& sessions;
  FaultSet& faults;
  Logger log;
};

class HandshakeService {
 public:
  virtual ~HandshakeService() = default;
  // The answer text to a POST body that begins with "QZV1 HS ", sent to `path`.
  virtual std::string handleHttp(std::string_view path, std::string_view body) = 0;
  // The direct way on a connected socket (left open); the channel's result code.
  virtual int serveDirect(int fd) = 0;
};

// Makes the service; nullptr with the reason when the material or the settings do not fit.
using HandshakeServiceFactory = std::function<std::unique_ptr<HandshakeService>(
    const HandshakeEnvironment& environment, std::string& reason)>;

}  // namespace qz::gateway
