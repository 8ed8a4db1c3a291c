// The command line of qz-gateway:
//
//   qz-gateway --pki DIR --direct-port N --http-ports P1[,P2...] --upload-root DIR
//              --download-root DIR [--upload-path /upload] [--download-path /download]
//              [--policy PATH=none|optional|required[,ca=FILE]]... [--fault NAME[=ARG]]...
//              [--suites A.B,C.D...] [--suite-order client|gateway] [--download-block N]
//              [--upload-quota BYTES] [--max-body BYTES] [--max-connections N]
//              [--max-sessions N] [--session-idle SECONDS] [--handshake-payload CHARS]
//              [--io-timeout MS] [--allow-test-sessions] [--any-local-user]
//
// Ports may be 0 (the system picks them). "--name=value" is accepted as well.
// Return contract: 0 with `config` filled, kShowHelp for --help, kUsageError with the reason.
#pragma once

#include <string>
#include <vector>

#include "qz/gateway/config.h"

namespace qz::gateway {

inline constexpr int kUsageError = 2;
inline constexpr int kShowHelp = 1;

int parseCommandLine(const std::vector<std::string>& args, GatewayConfig& config,
                     std::string& error);
std::string usageText();

}  // namespace qz::gateway
