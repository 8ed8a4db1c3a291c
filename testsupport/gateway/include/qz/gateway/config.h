// The settings of one reference gateway: ports, folders, paths, policies, faults, limits.
//
// Every built-in value is a field with its default here, so the command line and the tests set
// them alike (see options.h for the command line).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qz/gateway/http.h"
#include "qz/gateway/sessions.h"
#include "qz/gateway/transfer.h"
#include "qzv/core/channel.h"

namespace qz::gateway {

// Which side's order picks the suite pair: the first pair of the client's list that the gateway
// supports, or the first pair of the gateway's list that the client offers.
enum class SuiteOrder { Client, Gateway };

struct GatewayConfig {
  std::filesystem::path pkiDir;  // qz-testpki output; empty: no channel (transfer-only tests)
  std::uint16_t directPort = 0;
  std::vector<std::uint16_t> httpPorts{0};
  std::string uploadPath = "/upload";
  std::string downloadPath = "/download";
  TransferSettings transfer;
  std::vector<std::string> policies;  // "PATH=none|optional|required[,ca=FILE]"
  std::vector<std::string> faults;    // "NAME[=ARG]"
  // The pairs the gateway supports, in its order of preference; empty: the whole suite table.
  std::vector<qzv::core::channel::SuitePair> suites;
  SuiteOrder suiteOrder = SuiteOrder::Client;
  HttpServerOptions http;
  std::size_t maxSessions = kDefaultMaxSessions;
  std::chrono::seconds sessionIdle = kDefaultSessionIdle;
  std::function<std::int64_t()> clock;  // the session store's clock; default: the system clock
  // The HTTP way of the handshake.
  std::size_t handshakePayloadChars = qzv::core::channel::kMaxPayloadChars;
  std::size_t maxPendingHandshakes = 256;
  std::chrono::seconds handshakeIdle{60};
  // The direct way: each wait for the client, and the whole handshake.
  std::chrono::milliseconds directIoTimeout{30000};
  std::chrono::milliseconds directTotal{120000};
  // POST /_test/session adds sessions with given keys (tests and demos without a handshake).
  bool testSessions = false;
};

}  // namespace qz::gateway
