// Fixtures of the channel tests: the test PKI of qz-testpki, an in-process gateway on a
// loopback listener (serveDirect) and behind an in-process HTTP transport (HttpHandshakeServer),
// and a client whose certificate callbacks follow a script.
//
// The C callbacks of the channel carry no user data, so the script and the HTTP harness are
// reached through one pointer each; a test process runs one test at a time, and every callback
// runs on the test's thread (the HTTP way is synchronous, the direct gateway has its own
// thread but never calls a client callback).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qz/testing/sandbox.h"
#include "qzv/channel.h"
#include "qzv/core/channel.h"
#include "qzv/core/pki.h"
#include "qzv/core/toolkit.h"

extern "C" {
CSSLClient* qzv_CSSLClient_New(const uint8_t*, int, int, uint8_t, uint8_t, ChannelUserCertCallback,
                               ChannelVerifyCertCallback);
int qzv_CSSLClient_SetConnectOptions(CSSLClient*, int, int, int);
void qzv_CSSLClient_Free(CSSLClient*);
ChannelSession* qzv_ChannelSession_New(CSSLClient*, const ChannelSession*, const char*,
                                       const char*, int, UserInfo*, CertContext*,
                                       CallbackRecord*);
int qzv_ChannelSession_HandshakeSocket(ChannelSession*);
int qzv_ChannelSession_HandshakeHttp(ChannelSession*, const char*, int, ChannelHttpTransport);
void qzv_ChannelSession_Free(ChannelSession*);
int qzv_QKA_X509_New(const BIN*, QKA_X509**);
int qzv_QKA_PKCS8_Decrypt(const BIN*, const char*, QKA_PKEY**);
}

namespace qzv::testing::channel {

namespace ch = qzv::core::channel;
namespace pki = qzv::core::pki;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

inline Bytes readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string base64(const Bytes& b) {
  auto s = qzv::core::base64Encode(qzv::core::ByteView(b.data(), b.size()));
  return std::string(s.data(), s.size());
}

inline Bytes subjectDer(const Bytes& certDer) {
  auto cert = pki::decodeCertificate(certDer.data(), certDer.size());
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert.get()), &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// --- Test PKI -------------------------------------------------------------------------------------

struct TestPki {
  std::string dir;  // host folder written by qz-testpki
  Json manifest;

  std::string file(const std::string& id, const char* what) const {
    return dir + "/" + manifest.at("entities").at(id).at(what).get<std::string>();
  }
  std::string text(const std::string& id, const char* what) const {
    return manifest.at("entities").at(id).at(what).get<std::string>();
  }
  Bytes cert(const std::string& id) const { return readHostFile(file(id, "cert")); }

  // The gateway's credentials: its certificate, the accredited CA as chain, its key.
  ch::ServerCredentials gatewayCredentials() const {
    ch::ServerCredentials c;
    const Bytes certDer = cert("gateway");
    const Bytes caDer = cert("accreditedCa");
    c.certificate = pki::decodeCertificate(certDer.data(), certDer.size());
    c.chain.push_back(pki::decodeCertificate(caDer.data(), caDer.size()));
    const Bytes key = readHostFile(file("gateway", "key"));
    EXPECT_EQ(pki::decryptKey(key.data(), key.size(), text("gateway", "password"), c.key), 0);
    return c;
  }
};

// Runs qz-testpki into <sandbox>/pki.
inline TestPki makePki(qz::testing::Sandbox& sandbox) {
  TestPki p;
  p.dir = sandbox.dir() + "/pki";
  qz::testing::SpawnOptions o;
  o.outputName = "testpki";
  const pid_t pid = sandbox.spawn(
      {std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", p.dir, "--iterations", "1000"}, o);
  auto st = sandbox.waitFor(pid, std::chrono::seconds(60));
  EXPECT_TRUE(st && st->exited && st->code == 0) << sandbox.output("testpki", true);
  std::ifstream in(p.dir + "/manifest.json");
  p.manifest = Json::parse(in);
  return p;
}

// --- Loopback sockets ------------------------------------------------------------------------------

inline int listenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "no connection to port " << port;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection within a generous bound, so a failing test never hangs.
inline int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30'000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// --- Gateway side ------------------------------------------------------------------------------------

// What the gateway's sink saw of an established session.
struct Established {
  std::string sid;
  ch::SuitePair suite;
  KeySet client{};
  KeySet server{};
  uint8_t clientRandom[32]{};
  uint8_t serverRandom[32]{};
  ch::SetupRequest request;
  std::string httpPath;
  std::string clientSubject;  // empty without a client certificate
};

// The gateway's decisions for a test: its preferred pair (else the first known pair of the
// client), a refusal, the certificate request, and what it saw.
struct GatewayScript {
  std::optional<ch::SuitePair> prefer;
  std::optional<int> refuse;
  std::optional<bool> userCertAnswer;  // replaces the USERCERT value of the answer
  ch::ClientCertRequest certRequest;
  std::vector<std::string> certRequestPaths;  // the paths the policy was asked about
  std::mutex mutex;
  std::vector<Established> established;

  ch::ServeCallbacks callbacks() {
    ch::ServeCallbacks cb;
    cb.certRequest = [this](std::string_view path) {
      std::lock_guard lock(mutex);
      certRequestPaths.emplace_back(path);
      return certRequest;
    };
    cb.decide = [this](const ch::SetupContext& context) {
      if (refuse) return ch::SetupDecision{std::nullopt, ch::SetupRefusal{*refuse, "refused"}};
      auto decision = ch::acceptFirstKnownSuite(context);
      if (userCertAnswer && decision.answer) decision.answer->userCert = *userCertAnswer;
      if (prefer && decision.answer) {
        for (const auto& pair : context.request.suites) {
          if (pair == *prefer) {
            const ch::SuiteInfo* info = ch::findSuite(pair);
            decision.answer->suite = pair;
            decision.answer->block = info->block;
            decision.answer->hash = info->hash;
          }
        }
      }
      return decision;
    };
    cb.established = [this](const ch::SetupContext& context, const ch::SetupAnswer& answer,
                             const ch::SessionKeys& keys) {
      Established e;
      e.sid = answer.sid;
      e.suite = answer.suite;
      e.client = keys.client;
      e.server = keys.server;
      std::memcpy(e.clientRandom, keys.clientRandom, 32);
      std::memcpy(e.serverRandom, keys.serverRandom, 32);
      e.request = context.request;
      e.httpPath = std::string(context.httpPath);
      if (context.clientCertificate) {
        e.clientSubject = pki::nameText(X509_get_subject_name(context.clientCertificate));
      }
      std::lock_guard lock(mutex);
      established.push_back(std::move(e));
    };
    return cb;
  }
};

// A loopback listener whose thread serves one connection: the channel's server side, or a
// fault (close at once, answer some bytes and close).
class DirectGateway {
 public:
  enum class Mode { Serve, CloseAtOnce, AnswerBytes };

  DirectGateway(ch::ServerContext& context, ch::ServeCallbacks callbacks, Mode mode = Mode::Serve,
                std::string answer = {})
      : listener_(listenLoopback(port_)) {
    thread_ = std::thread([this, &context, callbacks = std::move(callbacks), mode,
                           answer = std::move(answer)] {
      const int fd = acceptOne(listener_);
      if (fd < 0) return;
      switch (mode) {
        case Mode::Serve:
          result_ = ch::serveDirect(context, fd, callbacks, std::chrono::seconds(30),
                                    std::chrono::seconds(60));
          break;
        case Mode::CloseAtOnce:
          break;
        case Mode::AnswerBytes: {
          char buf[4096];
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 30'000) == 1) (void)::recv(fd, buf, sizeof buf, 0);
          (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::close(fd);
    });
  }
  ~DirectGateway() {
    join();
    if (listener_ >= 0) ::close(listener_);
  }
  DirectGateway(const DirectGateway&) = delete;
  DirectGateway& operator=(const DirectGateway&) = delete;

  uint16_t port() const { return port_; }
  // The result of serveDirect, after the connection was served.
  int result() {
    join();
    return result_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<int> result_{1};
};

// The in-process HTTP transport: every POST goes to an HttpHandshakeServer, unless the harness
// answers itself or fails like a transport.
struct HttpHarness {
  ch::HttpHandshakeServer* server = nullptr;
  std::function<std::string(const std::string& request)> answer;  // replaces the server
  int transportResult = 0;                                          // nonzero: fail this way
  bool resend = false;  // every request twice: both answers must be the same
  int calls = 0;
  int resendMismatches = 0;
  std::vector<std::string> objects;
  std::vector<std::size_t> answerSizes;

  static HttpHarness*& current() {
    static HttpHarness* harness = nullptr;
    return harness;
  }

  static int transport(const char* server, int port, const char* object, const char* request,
                       char response[QZV_HTTP_RESPONSE_SIZE]) {
    HttpHarness& h = *current();
    ++h.calls;
    EXPECT_STREQ(server, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    h.objects.emplace_back(object);
    if (h.transportResult != 0) return h.transportResult;
    std::string text = h.answer ? h.answer(request) : h.server->handle(object, request);
    if (h.resend && !h.answer && h.server->handle(object, request) != text) ++h.resendMismatches;
    h.answerSizes.push_back(text.size());
    if (text.size() > QZV_HTTP_RESPONSE_SIZE) return -204;
    std::memcpy(response, text.data(), text.size());
    return 0;
  }
};

// --- Client side -------------------------------------------------------------------------------------

// What the certificate callbacks do and what they were given.
struct ClientScript {
  // user_cert_callback
  int userResult = 1;  // 1 supplies the certificate below
  Bytes certDer;
  Bytes keyP8;
  std::string keyPassword;
  uint8_t location = 1;
  int userCalls = 0;
  std::vector<Bytes> caNames;
  std::string siteId;
  int passwordLimit = 0;
  int pinLimit = 0;
  // verify_cert_callback
  int verifyResult = 1;
  int verifyCalls = 0;
  Bytes verifiedDer;

  static ClientScript*& current() {
    static ClientScript* script = nullptr;
    return script;
  }

  static int userCert(const BIN_LIST* caNames, QKA_X509** cert, QKA_PKEY** key, uint8_t* location,
                      void** providerKey, TokenRecord* token, CertContext* certContext,
                      UserInfo* userInfo, const char* siteId, ChannelDialogHandOver* handOver,
                      int passwordLimit, int pinLimit) {
    ClientScript& s = *current();
    ++s.userCalls;
    EXPECT_TRUE(providerKey && *providerKey == nullptr && token && certContext && handOver);
    for (uint32_t i = 0; caNames && i < caNames->count; ++i) {
      s.caNames.emplace_back(caNames->items[i].data,
                             caNames->items[i].data + caNames->items[i].length);
    }
    s.siteId = siteId ? siteId : "";
    s.passwordLimit = passwordLimit;
    s.pinLimit = pinLimit;
    if (s.userResult != 1) return s.userResult;
    const BIN certBin{static_cast<uint32_t>(s.certDer.size()), s.certDer.data()};
    const BIN keyBin{static_cast<uint32_t>(s.keyP8.size()), s.keyP8.data()};
    EXPECT_EQ(qzv_QKA_X509_New(&certBin, cert), 0);
    EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&keyBin, s.keyPassword.c_str(), key), 0);
    *location = s.location;
    // The owner puts the password of the selection into the request block.
    std::snprintf(userInfo->password, sizeof userInfo->password, "%s", s.keyPassword.c_str());
    return 1;
  }

  static int verifyCert(const BIN* der) {
    ClientScript& s = *current();
    ++s.verifyCalls;
    s.verifiedDer.assign(der->data, der->data + der->length);
    return s.verifyResult;
  }

  void useUser(const TestPki& pki, const std::string& id) {
    certDer = pki.cert(id);
    keyP8 = readHostFile(pki.file(id, "key"));
    keyPassword = pki.text(id, "password");
  }
};

// The session manager's suite list (without the optional cipher modules).
inline std::vector<uint8_t> standardSuites() {
  return {2, 7, 2, 5, 1, 20, 1, 18, 1, 11, 1, 10, 1, 13, 1, 12, 1, 3,
          1, 2, 1, 1, 1, 6,  1, 5,  1, 4,  2, 1,  2, 2,  2, 3,  2, 4};
}

struct ClientDeleter {
  void operator()(CSSLClient* c) const { qzv_CSSLClient_Free(c); }
};
struct SessionDeleter {
  void operator()(ChannelSession* s) const { qzv_ChannelSession_Free(s); }
};
using ClientPtr = std::unique_ptr<CSSLClient, ClientDeleter>;
using SessionPtr = std::unique_ptr<ChannelSession, SessionDeleter>;

inline ClientPtr makeClient(const std::vector<uint8_t>& suites = standardSuites()) {
  return ClientPtr(qzv_CSSLClient_New(suites.data(), static_cast<int>(suites.size() / 2), 300, 3,
                                      1, &ClientScript::userCert, &ClientScript::verifyCert));
}

// The connect's blocks, zeroed as the session manager keeps them.
struct ConnectBlocks {
  UserInfo userInfo{};
  CertContext certContext{};
  CallbackRecord callbacks{};
};

}  // namespace qzv::testing::channel
