// The secure channel's server side for the gateway (see qz/gateway/channel_service.h).
#include "qz/gateway/channel_service.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

namespace qz::gateway {
namespace {

namespace channel = qzv::core::channel;
namespace pki = qzv::core::pki;

// Compared with the part of the request's version before its first dot, so "3.1" and a bare "3"
// pass, while "30.1" and an empty version do not.
constexpr std::string_view kSupportedMajorVersion = "3";

// Shares the certificate by raising its OpenSSL reference count instead of duplicating it. The
// returned pointer owns that one reference; a null input or a failed increment gives an empty
// pointer.
pki::X509Ptr copyOf(X509* cert) {
  return pki::X509Ptr(cert && X509_up_ref(cert) == 1 ? cert : nullptr);
}

// Connects the channel library to the gateway's policy, faults and session store. init() must
// succeed before handleHttp() or serveDirect() runs, because it creates the context_ and http_
// they dereference. Both transports use the same callbacks_: decide() accepts or refuses a setup,
// and established() later stores the session. The callbacks capture this, so the object has to
// stay at one address.
class ChannelService final : public HandshakeService {
 public:
  explicit ChannelService(const HandshakeEnvironment& environment) : env_(environment) {}

  int init(std::string& reason) {
    // An empty configured list means the library's whole table, in table order. The order matters
    // because chooseSuite() may rank by the supported list.
    if (env_.config.suites.empty()) {
      for (const auto& info : channel::suiteTable()) supported_.push_back(info.pair);
    } else {
      for (const auto& pair : env_.config.suites) {
        // A configured pair the library does not know stops the start here, instead of leaving an
        // entry that chooseSuite() would have to skip.
        if (!channel::findSuite(pair)) {
          reason = "unknown suite pair " + channel::suitePairText(pair);
          return -1;
        }
        supported_.push_back(pair);
      }
    }
    channel::ServerCredentials credentials;
    credentials.certificate = copyOf(env_.pki.gatewayCert.get());
    for (const auto& c : env_.pki.gatewayChain) credentials.chain.push_back(copyOf(c.get()));
    // credentials.key frees its key when destroyed, and so does the material's own pointer. The
    // extra reference gives each owner one to release; without it the key would be freed twice.
    if (env_.pki.gatewayKey && EVP_PKEY_up_ref(env_.pki.gatewayKey.get()) == 1)
      credentials.key.reset(env_.pki.gatewayKey.get());
    context_ = channel::ServerContext::create(std::move(credentials), &reason);
    if (!context_) return -1;
    callbacks_.certRequest = [this](std::string_view path) { return env_.policy.requestFor(path); };
    callbacks_.decide = [this](const channel::SetupContext& c) { return decide(c); };
    callbacks_.established = [this](const channel::SetupContext& c, const channel::SetupAnswer& a,
                                    const channel::SessionKeys& k) { established(c, a, k); };
    channel::HttpHandshakeServer::Options options;
    options.maxPayloadChars = env_.config.handshakePayloadChars;
    options.maxPending = env_.config.maxPendingHandshakes;
    options.idleLimit = env_.config.handshakeIdle;
    http_ = std::make_unique<channel::HttpHandshakeServer>(*context_, callbacks_, options);
    return 0;
  }

  std::string handleHttp(std::string_view path, std::string_view body) override {
    return http_->handle(path, body);
  }

  int serveDirect(int fd) override {
    return channel::serveDirect(*context_, fd, callbacks_, env_.config.directIoTimeout,
                                env_.config.directTotal);
  }

 private:
  // The checks run in a fixed order and the first failure picks the code: fault, version, client
  // certificate, suite, session limit, session id. A refusal set by fault therefore hides the
  // others. No session is stored yet; that waits for established().
  channel::SetupDecision decide(const channel::SetupContext& c) {
    // A setup without an HTTP path is judged by the path named in the request itself.
    const std::string path = c.httpPath.empty() ? c.request.path : std::string(c.httpPath);
    channel::SetupDecision d;
    auto refuse = [&](int code, const char* why) {
      d.refusal = channel::SetupRefusal{code, why};
      logLine(env_.log,
              "setup on " + path + " refused: " + std::to_string(code) + " (" + why + ")");
      return d;
    };
    if (auto code = env_.faults.refusal()) return refuse(*code, "refusal set by fault");
    const std::string_view version = c.request.version;
    if (version.substr(0, version.find('.')) != kSupportedMajorVersion)
      return refuse(channel::kVersionNotSupported, "protocol version not supported");
    bool used = false;
    // Zero does not mean a certificate was verified: an optional policy also returns it when none
    // was presented. used tells the two cases apart.
    if (int rc = env_.policy.decide(env_.pki, path, c.clientCertificate, c.clientChain, used);
        rc != 0)
      return refuse(rc, "client certificate not accepted");
    const auto suite = chooseSuite(c.request.suites, supported_, env_.config.suiteOrder);
    if (!suite) return refuse(channel::kNoCommonSuite, "no common suite pair");
    // Other setups can still fill the store before established() runs, which is why add() there
    // has its own failure branch.
    if (env_.sessions.full()) return refuse(channel::kSessionLimit, "session limit reached");
    channel::SetupAnswer answer;
    answer.sid = env_.sessions.newSid();
    if (answer.sid.empty()) return refuse(channel::kGatewayInternal, "no session id");
    answer.suite = suite->pair;
    answer.block = suite->block;
    answer.hash = suite->hash;
    answer.secret = channel::kSecretAlgorithm;
    answer.time = static_cast<std::int64_t>(std::time(nullptr));
    answer.userCert = used;
    d.answer = std::move(answer);
    return d;
  }

  void established(const channel::SetupContext& c, const channel::SetupAnswer& a,
                   const channel::SessionKeys& keys) {
    Session s;
    s.sid = a.sid;
    s.client = keys.client;
    s.server = keys.server;
    s.block = a.block;
    s.hash = a.hash;
    s.suite = channel::suitePairText(a.suite);
    // The subject is recorded when the policy really verified the certificate, not merely because
    // the client presented one.
    if (a.userCert && c.clientCertificate)
      s.clientSubject = pki::nameText(X509_get_subject_name(c.clientCertificate));
    s.shared = c.request.shared != 0;
    // This is the path from the request, whereas decide() looks up the policy by the HTTP path
    // when there is one.
    s.path = c.request.path;
    // Built before the move below hands over the contents of s.
    const std::string line = "session " + a.sid + " on " + s.path + ": suite " + s.suite +
                             (a.userCert ? ", with client certificate" : "");
    if (int rc = env_.sessions.add(std::move(s)); rc != 0) {
      logLine(env_.log, "session " + a.sid + " not stored (" + std::to_string(rc) + ")");
      return;
    }
    logLine(env_.log, line);
  }

  // A reference, so the environment must outlive the service.
  const HandshakeEnvironment& env_;
  std::vector<channel::SuitePair> supported_;
  std::unique_ptr<channel::ServerContext> context_;
  channel::ServeCallbacks callbacks_;
  // Declared after context_ and callbacks_, from which it is built, so it is destroyed before
  // them.
  std::unique_ptr<channel::HttpHandshakeServer> http_;
};

}  // namespace

// Walks the preferred side's list and takes the first pair the other side also has. With offered
// {A, B} and supported {B, A}, client order gives A and the other order gives B. Lists with
// nothing in common, or an empty one, give no value.
std::optional<channel::SuiteInfo> chooseSuite(const std::vector<channel::SuitePair>& offered,
                                              const std::vector<channel::SuitePair>& supported,
                                              SuiteOrder order) {
  const auto& first = order == SuiteOrder::Client ? offered : supported;
  const auto& second = order == SuiteOrder::Client ? supported : offered;
  for (const auto& pair : first) {
    if (std::find(second.begin(), second.end(), pair) == second.end()) continue;
    // A shared pair that the table does not know is passed over and the search goes on.
    if (const channel::SuiteInfo* info = channel::findSuite(pair)) return *info;
  }
  return std::nullopt;
}

std::unique_ptr<HandshakeService> makeChannelService(const HandshakeEnvironment& environment,
                                                     std::string& reason) {
  auto service = std::make_unique<ChannelService>(environment);
  if (service->init(reason) != 0) return nullptr;
  return service;
}

}  // namespace qz::gateway
