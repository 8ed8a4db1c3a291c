// Handshakes between the channel client (the functions QzvSSL exports) and the channel's server
// side: directly over a loopback TCP socket (serveDirect in a thread) and over HTTP (the HTTP
// handshake server behind an in-process transport). Both sides must end with the same key sets
// and session id, and every failure path must yield its code.
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "qz/plat/module.h"

namespace {

using namespace qzv::testing::channel;

// Goes into every session as its path, which the tests expect back in the setup request and, over
// HTTP, as the object of each transport call.
constexpr const char* kPath = "/qzv/gate";
constexpr const char* kHost = "127.0.0.1";
constexpr int kHttpPort = 8080;

enum class Way { Direct, Http };
const char* nameOf(Way way) { return way == Way::Direct ? "direct" : "http"; }

// Both results start at 1, which no handshake in these tests is expected to return, so a run that
// gives up before the handshake cannot pass for a success. On the HTTP way serverResult and port 1
// and 0 are no results: only the port is then filled in.
struct Outcome {
  int rc = 1;
  SessionPtr session;
  int serverResult = 1;  // serveDirect's result (direct way)
  uint16_t port = 0;     // the port the client reached
};

// The client's callbacks and the HTTP transport are plain functions without a fixture argument, so
// they find their script through the static current() pointers. SetUp points these at members of
// the fixture, and the tests change those members between handshakes. Sessions are locals of the
// tests and therefore end before the client and the blocks they were made with.
class ChannelHandshake : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    pki = makePki(sandbox());
    std::string reason;
    // The reason text is printed by the assertion below. A fatal failure in SetUp keeps the test
    // body from running with a null context.
    context = ch::ServerContext::create(pki.gatewayCredentials(), &reason);
    ASSERT_TRUE(context) << reason;
    ClientScript::current() = &script;
    HttpHarness::current() = &http;
    client = makeClient();
    ASSERT_TRUE(client);
    // The limits 5 and 4 differ on purpose of the check: the first test expects them as
    // passwordLimit and pinLimit, so a mix-up of the two would show.
    ASSERT_EQ(qzv_CSSLClient_SetConnectOptions(client.get(), 1, 5, 4), 0);
  }
  // The pointers are cleared while the members still exist, so no callback can reach a script that
  // has been destroyed.
  void TearDown() override {
    ClientScript::current() = nullptr;
    HttpHarness::current() = nullptr;
    SandboxTest::TearDown();
  }

  // Fresh callback scripts between the rows of a table.
  void resetScripts() {
    // Assigning new values keeps the addresses of script and http, so the current() pointers set
    // in SetUp stay valid. The context, the client and the blocks are not touched and carry over
    // from row to row.
    script = ClientScript();
    http = HttpHarness();
    gateway.refuse.reset();
    gateway.prefer.reset();
    gateway.userCertAnswer.reset();
    gateway.certRequest = {};
    gateway.certRequestPaths.clear();
    gateway.established.clear();
  }

  // The HTTP way passes -1 as fd, since it has no socket of its own. The result is a raw pointer
  // that the caller must put into a SessionPtr, and it can be null when the input is refused.
  ChannelSession* newSession(int fd, const std::string& host) {
    return qzv_ChannelSession_New(client.get(), nullptr, host.c_str(), kPath, fd,
                                  &blocks.userInfo, &blocks.certContext, &blocks.callbacks);
  }

  // Runs one complete handshake and hands back the session, which outlives the gateway it talked
  // to. The host is only the name given to the session; both ways still connect to kHost, so a
  // test can ask for a name that does not match the certificate.
  Outcome run(Way way, const std::string& host = kHost, int shared = 0,
              ch::HttpHandshakeServer::Options options = {}) {
    Outcome o;
    if (way == Way::Direct) {
      // The gateway has to exist first, because its port is known only once it listens.
      DirectGateway gw(*context, gateway.callbacks());
      o.port = gw.port();
      const int fd = connectLoopback(gw.port());
      o.session.reset(newSession(fd, host));
      EXPECT_TRUE(o.session);
      if (!o.session) return o;
      // Set straight in the inner object, as the constructor function takes no such argument. It
      // must happen before the handshake, whose setup request carries the value to the gateway.
      o.session->inner.shared = shared;
      o.rc = qzv_ChannelSession_HandshakeSocket(o.session.get());
      ::close(fd);
      // Read after the client's socket is closed, so that a server side still waiting for bytes
      // sees the end of the stream.
      o.serverResult = gw.result();
      return o;
    }
    ch::HttpHandshakeServer server(*context, gateway.callbacks(), options);
    // Tests that fill http.answer count on it taking precedence over this server, which is set on
    // every HTTP run.
    http.server = &server;
    o.port = kHttpPort;
    o.session.reset(newSession(-1, host));
    EXPECT_TRUE(o.session);
    if (!o.session) return o;
    o.session->inner.shared = shared;
    o.rc = qzv_ChannelSession_HandshakeHttp(o.session.get(), kHost, kHttpPort,
                                            &HttpHarness::transport);
    // The server ends with this call but http lives on in the fixture, so a later transport call
    // would otherwise reach a dead object.
    http.server = nullptr;
    return o;
  }

  // Makes the gateway ask for a client certificate and name one acceptable issuer. resetScripts
  // takes the request back, so in a table this has to be called after it.
  void requestCertificate() {
    gateway.certRequest = {true, {subjectDer(pki.cert("accreditedCa"))}};
  }

  TestPki pki;
  std::unique_ptr<ch::ServerContext> context;
  GatewayScript gateway;
  ClientScript script;
  HttpHarness http;
  ClientPtr client;
  ConnectBlocks blocks;
};

// --- Established sessions ------------------------------------------------------------------------

TEST_F(ChannelHandshake, BothSidesHoldTheSameSessionOnBothWays) {
  // The suite the gateway is told to prefer, and the two algorithm numbers the client's session
  // must then report. For example, pair 2, 7 must give block 8 and hash 3.
  struct Pair {
    ch::SuitePair pair;
    int block, hash;
  };
  // Both tag lengths: hash 1 gives 16-byte tags, the others 20.
  const Pair pairs[] = {{{2, 7}, 8, 3}, {{2, 1}, 8, 1}, {{1, 13}, 6, 2}};
  const std::string gatewayCert = base64(pki.cert("gateway"));
  // Two ways, with and without a certificate, and three suites make twelve handshakes. They share
  // one client and one server context, so this also shows that neither is used up by a handshake.
  for (Way way : {Way::Direct, Way::Http}) {
    for (bool cert : {false, true}) {
      for (const Pair& p : pairs) {
        SCOPED_TRACE(std::string(nameOf(way)) + (cert ? " with" : " without") +
                     " certificate, pair " + ch::suitePairText(p.pair));
        resetScripts();
        // resetScripts leaves the blocks alone, so they are renewed here to keep anything written
        // in one row out of the next.
        blocks = ConnectBlocks();
        gateway.prefer = p.pair;
        if (cert) {
          requestCertificate();
          script.useUser(pki, "user2");
        }
        // Whole seconds only, so the start time may equal either bound; the checks below therefore
        // allow equality.
        const std::time_t before = std::time(nullptr);
        Outcome o = run(way, kHost, cert ? 1 : 0);
        ASSERT_EQ(o.rc, 0);
        ChannelSession& s = *o.session;
        ASSERT_EQ(gateway.established.size(), 1u);
        const Established& e = gateway.established[0];

        // Same session on both sides.
        EXPECT_EQ(s.sidLength, 32);
        EXPECT_EQ(std::string(s.sid), e.sid);
        // Compares the raw bytes of the whole structure, so bytes that a shorter key leaves unused
        // must be equal on both sides as well.
        EXPECT_EQ(std::memcmp(&s.client, &e.client, sizeof(KeySet)), 0);
        EXPECT_EQ(std::memcmp(&s.server, &e.server, sizeof(KeySet)), 0);
        // The two directions must not share their keys. Without this check, a derivation that gave
        // both directions the same set would pass the two comparisons above.
        EXPECT_NE(std::memcmp(&s.client, &s.server, sizeof(KeySet)), 0);
        EXPECT_EQ(std::memcmp(s.clientRandom, e.clientRandom, 32), 0);
        EXPECT_EQ(std::memcmp(s.serverRandom, e.serverRandom, 32), 0);
        EXPECT_EQ(s.blockAlgorithm, p.block);
        EXPECT_EQ(s.hashAlgorithm, p.hash);
        EXPECT_EQ(s.secretAlgorithm, 8);
        EXPECT_GE(s.startTime, before);
        EXPECT_LE(s.startTime, std::time(nullptr));

        // The gateway's certificate went through the owner's callback and into the record.
        EXPECT_EQ(script.verifyCalls, 1);
        // The callback sees the certificate as DER, while the session record keeps the same
        // certificate as base64 text.
        EXPECT_EQ(script.verifiedDer, pki.cert("gateway"));
        EXPECT_EQ(std::string(s.serverCert), gatewayCert);
        EXPECT_EQ(std::string(s.serverSubject), pki.text("gateway", "subject"));

        // What the setup request told the gateway.
        EXPECT_EQ(e.request.path, kPath);
        // The suite list is a flat run of bytes with two bytes for each suite, hence the division.
        EXPECT_EQ(e.request.suites.size(), standardSuites().size() / 2);
        EXPECT_EQ(e.request.shared, cert ? 1 : 0);
        EXPECT_EQ(e.request.macCheck, 1);
        EXPECT_EQ(e.request.version, "3.1");
        EXPECT_EQ(e.httpPath, way == Way::Http ? kPath : "");
        // The gateway decides about a certificate request in its first flight, before it has the
        // setup request. Only the HTTP object name can tell it the path by then, so on the direct
        // way the path is still empty here.
        ASSERT_EQ(gateway.certRequestPaths.size(), 1u);
        EXPECT_EQ(gateway.certRequestPaths[0], way == Way::Http ? kPath : "");
        if (way == Way::Http) {
          EXPECT_EQ(http.calls, 2);  // ClientHello; certificate, Finished and setup request
          for (const auto& object : http.objects) EXPECT_EQ(object, kPath);
        } else {
          EXPECT_EQ(o.serverResult, 0);
        }

        // The client certificate: asked for only when the gateway wants one.
        EXPECT_EQ(s.userInfoFlag, cert ? 1 : 0);
        if (cert) {
          EXPECT_EQ(script.userCalls, 1);
          ASSERT_EQ(script.caNames.size(), 1u);
          EXPECT_EQ(script.caNames[0], subjectDer(pki.cert("accreditedCa")));
          // The port is the one really reached: the gateway's own port on the direct way, and 8080
          // over HTTP.
          EXPECT_EQ(script.siteId, std::string(kHost) + ":" + std::to_string(o.port));
          EXPECT_EQ(script.passwordLimit, 5);
          EXPECT_EQ(script.pinLimit, 4);
          EXPECT_EQ(std::string(s.userCert), base64(pki.cert("user2")));
          EXPECT_EQ(std::string(s.userSubject), pki.text("user2", "subject"));
          EXPECT_EQ(std::string(s.userIssuer), pki.text("user2", "issuer"));
          EXPECT_EQ(std::string(s.password), pki.text("user2", "password"));
          EXPECT_EQ(e.clientSubject, pki.text("user2", "subject"));
        } else {
          // Without a request from the gateway the user must not be asked at all, and the user
          // fields of the session stay empty.
          EXPECT_EQ(script.userCalls, 0);
          EXPECT_STREQ(s.userCert, "");
          EXPECT_STREQ(s.userSubject, "");
          EXPECT_STREQ(s.password, "");
          EXPECT_EQ(e.clientSubject, "");
        }
      }
    }
  }
}

// The flag needs two things: a certificate that was sent, and a gateway that says it took it. The
// rows cover a normal acceptance (1), a certificate sent but answered with no (0), and a yes
// although none was sent (0).
TEST_F(ChannelHandshake, UserInfoFlagNeedsACertificateTheGatewayAccepted) {
  struct Case {
    bool requested;
    std::optional<bool> answered;  // USERCERT of the answer (default: whether one came)
    int flag;
  };
  const Case cases[] = {{true, std::nullopt, 1}, {true, false, 0}, {false, true, 0}};
  for (Way way : {Way::Direct, Way::Http}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(way)) + (c.requested ? " requested" : " not requested"));
      resetScripts();
      if (c.requested) requestCertificate();
      // A user is ready in every row, so an empty subject in the last row shows that the
      // certificate was not asked for, not that there was none.
      script.useUser(pki, "user1");
      gateway.userCertAnswer = c.answered;
      Outcome o = run(way);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.session->userInfoFlag, c.flag);
      // The subject follows what was sent, not what was accepted: in the second row the flag is 0
      // but user1's subject is still recorded.
      EXPECT_EQ(std::string(o.session->userSubject),
                c.requested ? pki.text("user1", "subject") : "");
    }
  }
}

TEST_F(ChannelHandshake, HelloRetryRequestWhenTheGatewayLacksTheFirstGroup) {
  // The client sends a key share for its first group only; a gateway without that group asks
  // for the second one, which costs one more exchange on the HTTP way.
  ASSERT_EQ(SSL_CTX_set1_groups_list(context->native(), "P-256"), 1);
  for (Way way : {Way::Direct, Way::Http}) {
    SCOPED_TRACE(nameOf(way));
    resetScripts();
    Outcome o = run(way);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(gateway.established.size(), 1u);
    EXPECT_EQ(std::memcmp(&o.session->client, &gateway.established[0].client, sizeof(KeySet)), 0);
    // One call more than the usual two: the first ClientHello, the second one with the other
    // group's key share, then the client's last flight.
    if (way == Way::Http) {
      EXPECT_EQ(http.calls, 3);
    }
  }
}

TEST_F(ChannelHandshake, HttpAnswersAreIdempotentAndSplitFlightsArrive) {
  // The limit applies to the payload of one answer. With 400 characters the gateway's first flight
  // no longer fits into one answer, and the client has to fetch the rest with further requests.
  struct Case {
    const char* name;
    bool resend;
    std::size_t maxPayloadChars;
    bool split;
  };
  const Case cases[] = {
      {"resend of every request", true, ch::kMaxPayloadChars, false},
      {"flight split over answers", false, 400, true},
      {"split flight, every request resent", true, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetScripts();
    requestCertificate();
    script.useUser(pki, "user1");
    // Makes the harness repeat each request. The server must give the same answer again instead of
    // feeding the bytes to TLS twice, and resendMismatches counts the answers that differ.
    http.resend = c.resend;
    ch::HttpHandshakeServer::Options options;
    options.maxPayloadChars = c.maxPayloadChars;
    Outcome o = run(Way::Http, kHost, 0, options);
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(gateway.established.size(), 1u);
    EXPECT_EQ(std::memcmp(&o.session->server, &gateway.established[0].server, sizeof(KeySet)), 0);
    EXPECT_EQ(o.session->userInfoFlag, 1);
    EXPECT_EQ(http.resendMismatches, 0);
    if (c.split) {
      EXPECT_GT(http.calls, 3);  // the gateway's first flight needed several answers
    } else {
      // The repeats are not counted as calls, so the number is the same as without them.
      EXPECT_EQ(http.calls, 2);
    }
    for (std::size_t size : http.answerSizes) {
      EXPECT_GT(size, 9u);  // never dropped as too short by the transport
      // The start of the answer takes 8 characters and the id 32, and 24 are allowed for the
      // numbers and separators. With a limit of 400, no answer may be longer than 464.
      EXPECT_LE(size, std::string("QZV1 OK ").size() + 32 + 24 + c.maxPayloadChars);
    }
  }
}

// --- Refusals and failures -------------------------------------------------------------------------

TEST_F(ChannelHandshake, EveryRefusalArrivesUnchangedOnBothWays) {
  // The two codes here and the twelve from -141 down to -152 make fourteen. Each is sent in three
  // forms: through a direct handshake, through an HTTP handshake, and as a bare ER answer.
  std::vector<int> codes = {-20, -21};
  for (int code = -141; code >= -152; --code) codes.push_back(code);
  for (int code : codes) {
    for (Way way : {Way::Direct, Way::Http}) {
      SCOPED_TRACE(std::string(nameOf(way)) + " refusal " + std::to_string(code));
      resetScripts();
      gateway.refuse = code;
      Outcome o = run(way);
      EXPECT_EQ(o.rc, code);
      EXPECT_TRUE(gateway.established.empty());
      if (way == Way::Direct) {
        // The server side must report the refusal it sent as its own result too.
        EXPECT_EQ(o.serverResult, code);
      }
    }
    // The HTTP way also carries a refusal in the framing, before any TLS.
    SCOPED_TRACE("ER answer " + std::to_string(code));
    resetScripts();
    // The lambda copies the code, and the "-" stands where an answer would otherwise carry the
    // session id. The 1 is the number of the request being answered.
    http.answer = [code](const std::string&) { return "QZV1 ER - 1 0 " + std::to_string(code); };
    EXPECT_EQ(run(Way::Http).rc, code);
  }
}

TEST_F(ChannelHandshake, DirectWayTellsUnusableFromFailed) {
  // Three outcomes are told apart. -90 means the connection ended before the bytes ruled TLS out,
  // even after 16 03. -91 means the first bytes cannot begin a TLS record, for which a single "H"
  // is enough. -130 means a plausible record arrived but the handshake failed, as with an alert.
  struct Case {
    const char* name;
    DirectGateway::Mode mode;
    // The rows with binary bytes give their length explicitly, because a plain literal would be
    // cut at the first zero byte, for example after 15 03 03.
    std::string answer;
    int expected;
  };
  const Case cases[] = {
      {"listener closes at once", DirectGateway::Mode::CloseAtOnce, "", -90},
      {"an HTTP server answers", DirectGateway::Mode::AnswerBytes,
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", -91},
      {"a proxy's single byte", DirectGateway::Mode::AnswerBytes, "H", -91},
      {"record type not TLS", DirectGateway::Mode::AnswerBytes, std::string("\x17\x03\x03", 3),
       -91},
      {"version not TLS", DirectGateway::Mode::AnswerBytes, std::string("\x16\x03\x05", 3), -91},
      {"half a record header, then the end", DirectGateway::Mode::AnswerBytes,
       std::string("\x16\x03", 2), -90},
      {"an alert record", DirectGateway::Mode::AnswerBytes,
       std::string("\x15\x03\x03\x00\x02\x02\x28", 7), -130},
      {"a record of garbage", DirectGateway::Mode::AnswerBytes,
       std::string("\x16\x03\x03\x00\x05hello", 10), -130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetScripts();
    // Built here instead of through run(), which offers no way to choose the mode or the bytes to
    // answer with.
    DirectGateway gw(*context, gateway.callbacks(), c.mode, c.answer);
    const int fd = connectLoopback(gw.port());
    SessionPtr session(newSession(fd, kHost));
    ASSERT_TRUE(session);
    EXPECT_EQ(qzv_ChannelSession_HandshakeSocket(session.get()), c.expected);
    // None of these peers presents a certificate, so the owner's callback must stay out of it.
    EXPECT_EQ(script.verifyCalls, 0);
    ::close(fd);
  }
}

TEST_F(ChannelHandshake, HttpWayFailuresAreNeverPositive) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // A transport result of 0 means the answer text decides, and text that is no valid answer to
  // request 1 gives -130. The results -201 and -204 pass through unchanged, while 7 and -3 both
  // become -204, so a caller never mistakes a failure for a positive value.
  struct Case {
    const char* name;
    int transportResult;
    std::string answer;
    int expected;
  };
  const Case cases[] = {
      {"proxy error page", 0, "<html><body>Proxy Error</body></html>", -130},
      {"ER with a code that is not a refusal", 0, "QZV1 ER - 1 0 -5", -130},
      {"OK for another request", 0, "QZV1 OK " + id + " 7 0 -", -130},
      {"OK without TLS bytes", 0, "QZV1 OK " + id + " 1 0 AAAA", -130},
      {"no connection", -201, "", -201},
      {"no usable answer", -204, "", -204},
      {"a transport's positive result", 7, "", -204},
      {"an unknown negative result", -3, "", -204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetScripts();
    http.transportResult = c.transportResult;
    // The answer is captured by reference, which holds because the table outlives the loop. Rows
    // without text leave the harness without a scripted answer, and the transport's result alone
    // decides.
    if (!c.answer.empty()) http.answer = [&c](const std::string&) { return c.answer; };
    EXPECT_EQ(run(Way::Http).rc, c.expected);
  }
}

TEST_F(ChannelHandshake, CertificateCallbacksDecideBeforeTheGateway) {
  // The two call counts prove the order: the name check comes first, then the verify callback,
  // then the user callback. A name mismatch therefore leaves both counts at 0, and a rejected
  // server certificate leaves the user unasked. The codes are -120 for the server's certificate,
  // -110 for a cancelled dialog and -140 for a key that cannot be used.
  struct Case {
    const char* name;
    std::string host;
    int userResult;
    int verifyResult;
    uint8_t location;
    const char* keyOf;  // the user whose key is handed back with user1's certificate
    int expected;
    int verifyCalls;
    int userCalls;
  };
  const Case cases[] = {
      {"dialog cancelled", kHost, 2, 1, 1, "user1", -110, 1, 1},
      {"server certificate rejected", kHost, 1, -1, 1, "user1", -120, 1, 0},
      {"verify callback's other answer", kHost, 1, 0, 1, "user1", -120, 1, 0},
      {"gateway name mismatch", "gateway.example.test", 1, 1, 1, "user1", -120, 0, 0},
      {"address mismatch", "127.0.0.2", 1, 1, 1, "user1", -120, 0, 0},
      {"host name matches", "localhost", 1, 1, 1, "user1", 0, 1, 1},
      {"token key (held outside)", kHost, 1, 1, 4, "user1", -140, 1, 1},
      {"key of another certificate", kHost, 1, 1, 1, "user2", -140, 1, 1},
  };
  for (Way way : {Way::Direct, Way::Http}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(way)) + ": " + c.name);
      resetScripts();
      requestCertificate();
      script.useUser(pki, c.keyOf);
      // Has to follow useUser. When keyOf is user1 this changes nothing; when it is user2, user1's
      // certificate ends up beside user2's key, and the client must notice that they do not belong
      // together.
      script.certDer = pki.cert("user1");
      script.userResult = c.userResult;
      script.verifyResult = c.verifyResult;
      script.location = c.location;
      // The mismatching names still connect, because run() uses the host only as the session's
      // name. That way the certificate arrives and the name check is what fails.
      Outcome o = run(way, c.host);
      EXPECT_EQ(o.rc, c.expected);
      EXPECT_EQ(script.verifyCalls, c.verifyCalls);
      EXPECT_EQ(script.userCalls, c.userCalls);
      EXPECT_EQ(gateway.established.size(), c.expected == 0 ? 1u : 0u);
    }
  }
}

TEST_F(ChannelHandshake, NameCheckSettingTurnsTheCheckOff) {
  // The client already exists from SetUp, so the setting has to take effect on handshakes of a
  // client made before it was changed.
  sandbox().setEnv("QZ_GatewayNameCheck", "0");
  for (Way way : {Way::Direct, Way::Http}) {
    SCOPED_TRACE(nameOf(way));
    resetScripts();
    EXPECT_EQ(run(way, "gateway.example.test").rc, 0);
    // Only the name check is switched off; the owner's callback still decides about the
    // certificate.
    EXPECT_EQ(script.verifyCalls, 1);
  }
}

TEST_F(ChannelHandshake, SessionObjectsRefuseUnusableInput) {
  // Null blocks and an fd of -1 are acceptable at this point, as the valid session below shows, so
  // each refusal comes from the host or path under test.
  const auto make = [&](const char* host, const char* path) {
    return SessionPtr(qzv_ChannelSession_New(client.get(), nullptr, host, path, -1, nullptr,
                                             nullptr, nullptr));
  };
  EXPECT_FALSE(make(nullptr, kPath));
  EXPECT_FALSE(make("", kPath));
  EXPECT_FALSE(make("host\r\nX: y", kPath));
  // One 256-character host is enough to pass the length limit; the path below goes one byte over
  // its own limit.
  EXPECT_FALSE(make(std::string(256, 'h').c_str(), kPath));
  EXPECT_FALSE(make(kHost, nullptr));
  EXPECT_FALSE(make(kHost, "/a\nb"));
  EXPECT_FALSE(make(kHost, std::string(ch::kMaxPathBytes + 1, 'p').c_str()));
  EXPECT_FALSE(SessionPtr(qzv_ChannelSession_New(nullptr, nullptr, kHost, kPath, -1, nullptr,
                                                 nullptr, nullptr)));

  // A session handshakes once, needs a socket for the direct way and a transport for HTTP.
  SessionPtr session = make(kHost, kPath);
  ASSERT_TRUE(session);
  // This call and the next two lack a socket, a port or a transport. They are refused without
  // using up the session's one handshake, which is why the attempt after them still reaches the
  // gateway's answer, -21.
  EXPECT_EQ(qzv_ChannelSession_HandshakeSocket(session.get()), -140);
  EXPECT_EQ(qzv_ChannelSession_HandshakeHttp(session.get(), kHost, 0, &HttpHarness::transport),
            -140);
  EXPECT_EQ(qzv_ChannelSession_HandshakeHttp(session.get(), kHost, kHttpPort, nullptr), -140);
  http.answer = [](const std::string&) { return std::string("QZV1 ER - 1 0 -21"); };
  EXPECT_EQ(qzv_ChannelSession_HandshakeHttp(session.get(), kHost, kHttpPort,
                                             &HttpHarness::transport),
            -21);
  // The first attempt failed, yet the session is spent all the same: a retry needs a new session.
  EXPECT_EQ(qzv_ChannelSession_HandshakeHttp(session.get(), kHost, kHttpPort,
                                             &HttpHarness::transport),
            -140);
  EXPECT_EQ(qzv_ChannelSession_HandshakeSocket(nullptr), -140);
  qzv_ChannelSession_Free(nullptr);

  // One suite in two bytes, so that a count of 1 is correct. Each call below then spoils one
  // argument: no list, a count of 0, a count of 65, and a zero where the others pass 300.
  const std::vector<uint8_t> one = {2, 7};
  EXPECT_EQ(qzv_CSSLClient_New(nullptr, 1, 300, 3, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(qzv_CSSLClient_New(one.data(), 0, 300, 3, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(qzv_CSSLClient_New(one.data(), 65, 300, 3, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(qzv_CSSLClient_New(one.data(), 1, 0, 3, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(qzv_CSSLClient_SetConnectOptions(nullptr, 0, 3, 3), -140);
  qzv_CSSLClient_Free(nullptr);
}

// --- The HTTP handshake server's table ---------------------------------------------------------------

TEST_F(ChannelHandshake, HttpServerAnswersStrayRequestsWithRefusals) {
  ch::HttpHandshakeServer server(*context, gateway.callbacks(), {});
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string request;
    std::string answer;
  };
  // The answer repeats the id and number of the request, or "-" and 0 when the text cannot be
  // read. A request numbered 2 without an id and a first request with an id the server never gave
  // out are both refused with -152.
  const Case cases[] = {
      {"garbage", "QZV1 ER - 0 0 -152"},
      {"QZV1 HS - 2 -", "QZV1 ER - 2 0 -152"},
      {"QZV1 HS " + id + " 1 -", "QZV1 ER " + id + " 1 0 -152"},
  };
  for (const Case& c : cases) EXPECT_EQ(server.handle(kPath, c.request), c.answer) << c.request;
  // Stray requests must not take up places in the table of unfinished handshakes.
  EXPECT_EQ(server.pending(), 0u);
}

TEST_F(ChannelHandshake, HttpServerBoundsAndExpiresHalfDoneHandshakes) {
  // A client that stops after its first exchange leaves one half-done handshake.
  ch::HttpHandshakeServer::Options options;
  options.maxPending = 1;
  ch::HttpHandshakeServer server(*context, gateway.callbacks(), options);
  // The first request goes to this test's own server and not to the one run() creates, so its
  // state survives the run. The second gets "stop", which is no valid answer, and the client gives
  // up with -130.
  http.answer = [&](const std::string& request) {
    return http.calls == 1 ? server.handle(kPath, request) : std::string("stop");
  };
  EXPECT_EQ(run(Way::Http).rc, -130);
  EXPECT_EQ(server.pending(), 1u);
  // The next new handshake finds the table full.
  http = HttpHarness();
  http.server = &server;
  // Still the same server, whose single place is held by the handshake left behind above.
  http.answer = [&](const std::string& request) { return server.handle(kPath, request); };
  EXPECT_EQ(run(Way::Http).rc, -21);

  // With no idle time allowed, a handshake is gone by its second request.
  options.maxPending = 4;
  // The larger maxPending keeps the full table from being the cause of the failure. The first
  // request is stored, has expired when the second arrives, and its id is then as unknown as one
  // never given out.
  options.idleLimit = std::chrono::seconds(0);
  ch::HttpHandshakeServer forgetful(*context, gateway.callbacks(), options);
  http = HttpHarness();
  http.answer = [&](const std::string& request) { return forgetful.handle(kPath, request); };
  EXPECT_EQ(run(Way::Http).rc, -152);
}

// --- Through the module ---------------------------------------------------------------------------

TEST_F(ChannelHandshake, QzvSslExportsTheChannel) {
  const std::string folder = sandbox().stagePackage();
  auto module = qz::plat::Module::load(folder + "QzvSSL.dll");
  ASSERT_TRUE(module.ok()) << module.error();
  // The function types are taken from the declarations through decltype, so each looked-up pointer
  // is called with the signature the header declares.
  auto clientNew = module->function<decltype(CSSLClient_New)>("CSSLClient_New");
  auto options = module->function<decltype(CSSLClient_SetConnectOptions)>(
      "CSSLClient_SetConnectOptions");
  auto clientFree = module->function<decltype(CSSLClient_Free)>("CSSLClient_Free");
  auto sessionNew = module->function<decltype(ChannelSession_New)>("ChannelSession_New");
  auto direct = module->function<decltype(ChannelSession_HandshakeSocket)>(
      "ChannelSession_HandshakeSocket");
  auto viaHttp = module->function<decltype(ChannelSession_HandshakeHttp)>(
      "ChannelSession_HandshakeHttp");
  auto sessionFree = module->function<decltype(ChannelSession_Free)>("ChannelSession_Free");
  // Each lookup is checked before the first one is dereferenced below.
  ASSERT_TRUE(clientNew.ok() && options.ok() && clientFree.ok() && sessionNew.ok() &&
              direct.ok() && viaHttp.ok() && sessionFree.ok());

  const std::vector<uint8_t> suites = standardSuites();
  // This client and the session below are raw pointers made inside the module, so they are
  // released at the end by the module's own functions, the session before the client it was made
  // with.
  CSSLClient* c = (*clientNew)(suites.data(), static_cast<int>(suites.size() / 2), 300, 3, 1,
                               &ClientScript::userCert, &ClientScript::verifyCert);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*options)(c, 0, 3, 3), 0);
  // The gateway side runs in the test itself, outside the loaded module, so its record can be
  // compared with the session that the module fills in.
  DirectGateway gw(*context, gateway.callbacks());
  const int fd = connectLoopback(gw.port());
  ChannelSession* s = (*sessionNew)(c, nullptr, kHost, kPath, fd, &blocks.userInfo,
                                    &blocks.certContext, &blocks.callbacks);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*direct)(s), 0);
  EXPECT_EQ(gw.result(), 0);
  ASSERT_EQ(gateway.established.size(), 1u);
  EXPECT_EQ(std::string(s->sid), gateway.established[0].sid);
  ::close(fd);
  (*sessionFree)(s);
  (*clientFree)(c);
}

}  // namespace
