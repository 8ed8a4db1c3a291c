// The reference gateway: a test and demo program of the project that speaks the secure channel's
// server side and the encrypted file transfers, for in-process tests (this class) and as the
// program qz-gateway.
//
// What it serves:
//   - the direct port: raw TLS handshakes (or, by fault, a closed port, a close at once, an HTTP
//     "400" answer);
//   - every HTTP port: a POST whose body begins with "QZV1 HS " on any path is a handshake step;
//     uploadPath and downloadPath are the file transfers (transfer.h);
//   - /_test/ endpoints (never touched by the http-* faults):
//       POST /_test/fault    lines "NAME[=ARG]", "-NAME", "clear" (faults.h); answers the faults
//                            now set, or 400 with the reason
//       GET  /_test/fault    the faults now set, one per line
//       GET  /_test/sessions "<sid> <path> <suite> <block> <hash> <shared> <subject>" per line
//       GET  /_test/uploads  "<receipt> <size> <name>" per line
//       GET  /_test/agents   the distinct User-Agent values of the requests received (not those
//                            of /_test/ requests), one per line in first-seen order: at most
//                            kMaxRecordedAgents, each cut to kMaxRecordedAgentBytes, control
//                            characters as "?"
//       POST /_test/session  (with testSessions only) key lines SID=, BLOCK=, HASH=, CLIENT=,
//                            SERVER= (200 hexadecimal digits each: MAC 20, key 40, IV 40),
//                            PATH=, SHARED=, SUBJECT=; answers "OK\n<sid>\n"
//
// Ownership: the gateway owns its listeners, threads, store, faults and the handshake service.
// stop() (also the destructor) ends every thread. Thread safety: faults(), sessions() and the
// inspection calls may be used from any thread while it runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/gateway/client_policy.h"
#include "qz/gateway/config.h"
#include "qz/gateway/faults.h"
#include "qz/gateway/handshake.h"
#include "qz/gateway/http.h"
#include "qz/gateway/listener.h"
#include "qz/gateway/log.h"
#include "qz/gateway/pki_material.h"
#include "qz/gateway/sessions.h"
#include "qz/gateway/transfer.h"

namespace qz::gateway {

// Largest body of a /_test/ request.
inline constexpr std::size_t kMaxTestRequestBytes = 16384;
// The User-Agent record: distinct values kept, and bytes kept of each.
inline constexpr std::size_t kMaxRecordedAgents = 64;
inline constexpr std::size_t kMaxRecordedAgentBytes = 256;

class Gateway {
 public:
  // Binds every port, reads the material, applies the configured faults and starts serving.
  // nullptr with the reason on failure. Without a factory (or without pkiDir) the channel is
  // absent: handshake requests are answered 404 and the direct port closes connections.
  static std::unique_ptr<Gateway> start(GatewayConfig config,
                                        const HandshakeServiceFactory& factory, Logger log,
                                        std::string& reason);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void stop();

  std::uint16_t directPort() const;
  std::vector<std::uint16_t> httpPorts() const;
  // "READY direct=<port> http=<p1>[,<p2>...]"
  std::string readyLine() const;
  bool hasChannel() const { return handshake_ != nullptr; }

  FaultSet& faults() { return faults_; }
  SessionStore& sessions() { return sessions_; }
  std::vector<UploadRecord> uploads() const { return transfers_->uploads(); }
  // The User-Agent values seen, as GET /_test/agents lists them.
  std::vector<std::string> agents() const;
  // The most body bytes one request or answer held in memory at once so far (transfers stream,
  // so this stays near a read chunk plus a line, or a write chunk, whatever the file size).
  std::size_t peakBufferedBodyBytes() const { return http_ ? http_->peakBufferedBodyBytes() : 0; }
  const GatewayConfig& config() const { return config_; }

 private:
  Gateway(GatewayConfig config, Logger log);
  int init(const HandshakeServiceFactory& factory, std::string& reason);

  HttpResponse handle(HttpRequest& request);
  HttpResponse handleTest(HttpRequest& request);
  HttpResponse addTestSession(const HttpRequest& request);
  void serveDirect(int fd);
  void followDirectMode();
  void recordAgent(const HttpRequest& request);

  GatewayConfig config_;
  Logger log_;
  FaultSet faults_;
  SessionStore sessions_;
  PkiMaterial pki_;
  ClientCertPolicy policy_;
  std::unique_ptr<TransferEndpoints> transfers_;
  std::unique_ptr<HandshakeEnvironment> environment_;
  std::unique_ptr<HandshakeService> handshake_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Listener> direct_;
  mutable std::mutex agentsMutex_;
  std::vector<std::string> agents_;  // guarded by agentsMutex_
};

}  // namespace qz::gateway
