// Connects through the gateway with the channel client (the functions QzvSSL exports), directly
// and over real HTTP POSTs to its ports: both sides hold the same session, the session carries an
// upload and a download, and the gateway's refusals, certificate policy, suite preference and
// direct-port modes reach the client as their codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "qz/gateway/channel_service.h"

extern "C" {
CSSLClient* qzv_CSSLClient_New(const uint8_t*, int, int, uint8_t, uint8_t, ChannelUserCertCallback,
                               ChannelVerifyCertCallback);
void qzv_CSSLClient_Free(CSSLClient*);
ChannelSession* qzv_ChannelSession_New(CSSLClient*, const ChannelSession*, const char*, const char*,
                                       int, UserInfo*, CertContext*, CallbackRecord*);
int qzv_ChannelSession_HandshakeSocket(ChannelSession*);
int qzv_ChannelSession_HandshakeHttp(ChannelSession*, const char*, int, ChannelHttpTransport);
void qzv_ChannelSession_Free(ChannelSession*);
int qzv_QKA_X509_New(const BIN*, QKA_X509**);
int qzv_QKA_PKCS8_Decrypt(const BIN*, const char*, QKA_PKEY**);
}

namespace {

namespace gw = qz::gateway;
using gwtest::request;
using gwtest::roundTrip;

enum class Way { Direct, Http };

// The client's side of a connect. The C callbacks carry no user data: one client at a time.
struct ClientSide {
  std::vector<std::uint8_t> certDer, keyP8;  // empty: the user cancels the dialog
  std::string password;
  int userCalls = 0;
  std::uint16_t httpPort = 0;

  static ClientSide*& current() {
    static ClientSide* side = nullptr;
    return side;
  }
  static int userCert(const BIN_LIST*, QKA_X509** cert, QKA_PKEY** key, uint8_t* location, void**,
                      TokenRecord*, CertContext*, UserInfo*, const char*, ChannelDialogHandOver*,
                      int, int) {
    ClientSide& c = *current();
    ++c.userCalls;
    if (c.certDer.empty()) return 2;
    const BIN certBin{static_cast<uint32_t>(c.certDer.size()), c.certDer.data()};
    const BIN keyBin{static_cast<uint32_t>(c.keyP8.size()), c.keyP8.data()};
    EXPECT_EQ(qzv_QKA_X509_New(&certBin, cert), 0);
    EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&keyBin, c.password.c_str(), key), 0);
    *location = 1;
    return 1;
  }
  static int verifyCert(const BIN*) { return 1; }
  // The HTTP way: a real POST to the gateway's port.
  static int transport(const char*, int, const char* object, const char* body,
                       char response[QZV_HTTP_RESPONSE_SIZE]) {
    auto r = roundTrip(current()->httpPort, request("POST", object, body));
    if (!r) return -201;
    if (r->status != 200 || r->body.size() >= QZV_HTTP_RESPONSE_SIZE) return -204;
    std::memcpy(response, r->body.data(), r->body.size());
    return 0;
  }
};

struct SessionFree {
  void operator()(ChannelSession* s) const { qzv_ChannelSession_Free(s); }
};
struct ClientFree {
  void operator()(CSSLClient* c) const { qzv_CSSLClient_Free(c); }
};

class ChannelThroughGateway : public gwtest::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    pkiDir = sandbox().dir() + "/pki";
    manifest = gwtest::makeTestPki(sandbox(), pkiDir);
    ASSERT_FALSE(HasFailure() || manifest.is_discarded());
    ClientSide::current() = &client;
  }
  void TearDown() override {
    ClientSide::current() = nullptr;
    GatewayTest::TearDown();
  }

  void startWithChannel(gw::GatewayConfig c) {
    c.pkiDir = pkiDir;
    if (gateway) gateway->stop();
    gateway.reset();
    std::string reason;
    gateway = gw::Gateway::start(std::move(c), gw::makeChannelService, nullptr, reason);
    ASSERT_TRUE(gateway) << reason;
    client.httpPort = port();
  }

  std::string file(const std::string& id, const char* what) const {
    return pkiDir + "/" + manifest.at("entities").at(id).at(what).get<std::string>();
  }
  void useCertificate(const std::string& id) {
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>());
    };
    client.certDer = read(file(id, "cert"));
    client.keyP8 = read(file(id, "key"));
    client.password = manifest.at("entities").at(id).at("password").get<std::string>();
  }

  struct Connect {
    int rc = 1;
    std::unique_ptr<ChannelSession, SessionFree> session;
  };
  Connect connect(Way way, const std::string& path,
                  const std::vector<std::uint8_t>& suites = {2, 7, 2, 5, 1, 20, 1, 13, 2, 1}) {
    Connect out;
    std::unique_ptr<CSSLClient, ClientFree> ctx(
        qzv_CSSLClient_New(suites.data(), static_cast<int>(suites.size() / 2), 300, 3, 1,
                           &ClientSide::userCert, &ClientSide::verifyCert));
    EXPECT_TRUE(ctx);
    if (!ctx) return out;
    gw::Fd fd;
    if (way == Way::Direct) {
      EXPECT_EQ(gw::connectLoopback(gateway->directPort(), gwtest::kWait, fd), 0);
    }
    out.session.reset(qzv_ChannelSession_New(ctx.get(), nullptr, "localhost", path.c_str(),
                                             way == Way::Direct ? fd.get() : -1, &blocks.userInfo,
                                             &blocks.certContext, &blocks.callbacks));
    EXPECT_TRUE(out.session);
    if (!out.session) return out;
    out.rc = way == Way::Direct ? qzv_ChannelSession_HandshakeSocket(out.session.get())
                                : qzv_ChannelSession_HandshakeHttp(out.session.get(), "127.0.0.1",
                                                                   port(), &ClientSide::transport);
    return out;
  }

  std::string pkiDir;
  nlohmann::json manifest;
  ClientSide client;
  struct {
    UserInfo userInfo{};
    CertContext certContext{};
    CallbackRecord callbacks{};
  } blocks;
};

const char* nameOf(Way w) { return w == Way::Direct ? "direct" : "http"; }

TEST_F(ChannelThroughGateway, BothSidesHoldTheSessionAndItCarriesFiles) {
  const struct {
    const char* policy;  // nullptr: no certificate anywhere
    const char* user;
    std::size_t payload;  // HTTP answer size; small values split the flights
  } cases[] = {
      {nullptr, nullptr, qzv::core::channel::kMaxPayloadChars},
      {nullptr, nullptr, 400},
      {"/gate=required", "user1", qzv::core::channel::kMaxPayloadChars},
  };
  for (const auto& tc : cases) {
    auto c = config();
    if (tc.policy) c.policies.push_back(tc.policy);
    c.handshakePayloadChars = tc.payload;
    startWithChannel(c);
    client.certDer.clear();
    if (tc.user) useCertificate(tc.user);
    for (Way way : {Way::Direct, Way::Http}) {
      SCOPED_TRACE(testing::Message() << nameOf(way) << " " << (tc.user ? tc.user : "no cert")
                                      << " payload " << tc.payload);
      auto r = connect(way, "/gate");
      ASSERT_EQ(r.rc, 0);
      const ChannelSession& s = *r.session;
      auto stored = gateway->sessions().peek(s.sid);
      ASSERT_TRUE(stored);
      EXPECT_EQ(std::memcmp(&stored->client, &s.client, sizeof(KeySet)), 0);
      EXPECT_EQ(std::memcmp(&stored->server, &s.server, sizeof(KeySet)), 0);
      EXPECT_EQ(stored->block, s.blockAlgorithm);
      EXPECT_EQ(stored->hash, s.hashAlgorithm);
      EXPECT_EQ(stored->suite, "2.7");
      EXPECT_EQ(stored->path, "/gate");
      EXPECT_EQ(s.userInfoFlag, tc.user ? 1 : 0);
      EXPECT_EQ(stored->clientSubject,
                tc.user ? manifest.at("entities").at(tc.user).at("subject").get<std::string>()
                        : std::string());

      // The client's key sets as the file transfers use them.
      KeySet clientKeys = s.client, serverKeys = s.server;
      const CipherSpec clientSpec{static_cast<uint8_t>(s.blockAlgorithm),
                                  static_cast<uint8_t>(s.hashAlgorithm), clientKeys.mac,
                                  clientKeys.key, clientKeys.iv};
      const CipherSpec serverSpec{static_cast<uint8_t>(s.blockAlgorithm),
                                  static_cast<uint8_t>(s.hashAlgorithm), serverKeys.mac,
                                  serverKeys.key, serverKeys.iv};
      const std::string data = gwtest::content(5000);
      auto up = roundTrip(port(), request("POST", gwtest::sessionTarget("/upload", s.sid),
                                          gwtest::uploadBody(s.sid, clientSpec, "c.bin", data)));
      ASSERT_TRUE(up);
      EXPECT_TRUE(up->body.starts_with("OK\n")) << up->body;
      writeDownload("c.bin", data);
      auto down =
          roundTrip(port(), request("POST", gwtest::sessionTarget("/download", s.sid, &clientSpec,
                                                                  "filename=c.bin")));
      ASSERT_TRUE(down);
      const auto reading = gwtest::readLikeClient(down->body, serverSpec);
      EXPECT_EQ(reading.code, 0);
      EXPECT_EQ(reading.data, data);
    }
  }
}

TEST_F(ChannelThroughGateway, RefusalsAndCertificateChecksArriveAsTheirCodes) {
  auto c = config();
  c.policies = {"/gate=required", "/narrow=required,ca=" + file("untrustedRoot", "certPem")};
  startWithChannel(c);
  useCertificate("user1");
  std::vector<int> codes = {-20, -21};
  for (int code = -152; code <= -141; ++code) codes.push_back(code);
  std::string error;
  for (int code : codes) {
    ASSERT_EQ(gateway->faults().apply("refuse=" + std::to_string(code), error), 0);
    for (Way way : {Way::Direct, Way::Http})
      EXPECT_EQ(connect(way, "/gate").rc, code) << nameOf(way) << " refuse=" << code;
  }
  ASSERT_EQ(gateway->faults().apply("-refuse", error), 0);

  const struct {
    const char* user;
    const char* path;
    int code;
  } cases[] = {
      {"expiredUser", "/gate", -143},
      {"revokedUser", "/gate", -144},
      {"untrustedUser", "/gate", -142},
      {"user1", "/narrow", -145},
      {"user2", "/gate", 0},
  };
  for (const auto& tc : cases) {
    useCertificate(tc.user);
    for (Way way : {Way::Direct, Way::Http})
      EXPECT_EQ(connect(way, tc.path).rc, tc.code) << nameOf(way) << " " << tc.user;
  }
  EXPECT_EQ(gateway->sessions().size(), 2u) << "only the accepted connects left sessions";
}

TEST_F(ChannelThroughGateway, SuitePreferenceDecidesBlockAndTagLength) {
  using Pair = qzv::core::channel::SuitePair;
  const struct {
    std::vector<Pair> gatewaySuites;
    gw::SuiteOrder order;
    int rc, block, hash;
  } cases[] = {
      {{{2, 1}}, gw::SuiteOrder::Client, 0, 8, 1},
      {{{1, 13}, {2, 7}}, gw::SuiteOrder::Client, 0, 8, 3},
      {{{1, 13}, {2, 7}}, gw::SuiteOrder::Gateway, 0, 6, 2},
      {{{1, 1}}, gw::SuiteOrder::Client, -148, 0, 0},
  };
  for (const auto& tc : cases) {
    auto c = config();
    c.suites = tc.gatewaySuites;
    c.suiteOrder = tc.order;
    startWithChannel(c);
    for (Way way : {Way::Direct, Way::Http}) {
      auto r = connect(way, "/");
      ASSERT_EQ(r.rc, tc.rc) << nameOf(way);
      if (tc.rc != 0) continue;
      EXPECT_EQ(r.session->blockAlgorithm, tc.block) << nameOf(way);
      EXPECT_EQ(r.session->hashAlgorithm, tc.hash) << nameOf(way);
    }
  }
  auto c = config();
  c.suites = {{9, 9}};
  c.pkiDir = pkiDir;
  std::string reason;
  EXPECT_FALSE(gw::Gateway::start(c, gw::makeChannelService, nullptr, reason));
  EXPECT_NE(reason.find("9.9"), std::string::npos) << reason;
}

TEST_F(ChannelThroughGateway, DirectPortModesGiveTheUnusableCodes) {
  startWithChannel(config());
  std::string error;
  ASSERT_EQ(gateway->faults().apply("direct=close", error), 0);
  EXPECT_EQ(connect(Way::Direct, "/").rc, -90);
  ASSERT_EQ(gateway->faults().apply("direct=http400", error), 0);
  EXPECT_EQ(connect(Way::Direct, "/").rc, -91);
  // The HTTP way is not touched by the direct port's mode.
  EXPECT_EQ(connect(Way::Http, "/").rc, 0);
  ASSERT_EQ(gateway->faults().apply("direct=serve", error), 0);
  EXPECT_EQ(connect(Way::Direct, "/").rc, 0);
}

}  // namespace
