// Interoperability of the channel's TLS layer with an independent implementation: the client
// against `openssl s_server` (which demands and verifies a client certificate), the server side
// against `openssl s_client` (which verifies the gateway's chain and name). The setup exchange
// on top is covered by the handshake tests.
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace qzv::testing::channel;

// The two ends only derive the same bytes if label and length agree, so ServerAgainstOpensslClient
// passes these two constants both to s_client's -keymatexport options and to its own export call.
constexpr const char* kExportLabel = "EXPORTER-qzv-interop";
constexpr int kExportLength = 32;

class ChannelInterop : public qz::testing::ProcessSandboxTest {
 protected:
  // The base class has to run first, because makePki writes into the sandbox's folder and spawns
  // its tool there. Both tests rely on pki and cas being filled here.
  void SetUp() override {
    ProcessSandboxTest::SetUp();
    pki = makePki(sandbox());
    // The trust the openssl commands need: the root and the accredited CA.
    const std::string bundle = readText(pki.file("root", "certPem")) +
                               readText(pki.file("accreditedCa", "certPem"));
    cas = sandbox().dir() + "/cas.pem";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // bundle is complete on disk before an openssl child opens it.
    std::ofstream(cas) << bundle;
  }

  static std::string readText(const std::string& path) {
    Bytes b = readHostFile(path);
    return std::string(b.begin(), b.end());
  }

  // Waits (bounded) until a child's output matches; the last output either way.
  std::string waitForOutput(const std::string& name, const std::regex& pattern) {
    std::string out;
    // 600 rounds with pauses of 50 ms give the child about 30 seconds. Both captures are joined
    // before the search, so a caller need not know which one openssl writes to.
    for (int i = 0; i < 600; ++i) {
      out = sandbox().output(name) + sandbox().output(name, true);
      if (std::regex_search(out, pattern)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A timeout is not reported here: the caller has to match the returned text again and can
    // print it when that fails.
    return out;
  }

  TestPki pki;
  std::string cas;
};

// Writes the high half of each byte first, so 0x3A becomes "3A". Upper case matters, because the
// result is searched for literally in the keying material line that s_client prints.
std::string hexUpper(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

TEST_F(ChannelInterop, ClientAgainstOpensslServer) {
  qz::testing::SpawnOptions o;
  o.outputName = "s_server";
  // Port 0 lets the system pick a free port, which the ACCEPT line then reveals. With -naccept 1
  // the server exits after one connection, and the waitFor below depends on that. -rev supplies
  // the reversing echo.
  const pid_t server = sandbox().spawn(
      {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_3", "-rev",
       "-Verify", "2", "-verify_return_error", "-CAfile", cas, "-groups", ch::kTlsGroups,
       "-cert", pki.file("gateway", "certPem"), "-cert_chain", pki.file("accreditedCa", "certPem"),
       "-key", pki.file("gateway", "key"), "-keyform", "DER", "-pass",
       "pass:" + pki.text("gateway", "password")},
      o);
  ASSERT_GT(server, 0);
  std::smatch m;
  const std::string banner = waitForOutput("s_server", std::regex("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
  // The match made inside waitForOutput is gone, so the port is captured by a second search. The
  // smatch points into banner, which therefore has to be a named string that outlives m.
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("ACCEPT 127\\.0\\.0\\.1:(\\d+)"))) << banner;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));

  ClientScript script;
  // The certificate callbacks dereference this pointer without a check, so it has to be set before
  // the handshake. It is reset afterwards because script lives on this test's stack.
  ClientScript::current() = &script;
  script.useUser(pki, "user2");
  // Locals are destroyed in reverse order, so the session is freed before the blocks and the
  // client whose pointers it was given.
  ClientPtr client = makeClient();
  ASSERT_TRUE(client);
  ConnectBlocks blocks;
  const int fd = connectLoopback(port);
  SessionPtr session(qzv_ChannelSession_New(client.get(), nullptr, "localhost", "/", fd,
                                            &blocks.userInfo, &blocks.certContext,
                                            &blocks.callbacks));
  ASSERT_TRUE(session);
  std::string answer;
  // The probe ends with a newline because the echo works line by line and keeps the newline last:
  // "abc\n" would come back as "cba\n".
  EXPECT_EQ(ch::tlsOnlyHandshakeForTesting(session.get(), "qzv interop probe\n", answer), 0);
  ::close(fd);
  ClientScript::current() = nullptr;

  // The server echoes the line reversed: application data went both ways under TLS 1.3.
  EXPECT_EQ(answer, "eborp poretni vzq\n");
  EXPECT_EQ(script.userCalls, 1);
  EXPECT_EQ(script.verifyCalls, 1);
  EXPECT_EQ(std::string(session->serverCert), base64(pki.cert("gateway")));
  EXPECT_EQ(std::string(session->userSubject), pki.text("user2", "subject"));
  // Waiting for the exit before reading the output means that the log checks below see everything
  // the server wrote.
  auto st = sandbox().waitFor(server, std::chrono::seconds(30));
  ASSERT_TRUE(st);
  const std::string log = sandbox().output("s_server") + sandbox().output("s_server", true);
  EXPECT_NE(log.find("Protocol version: TLSv1.3"), std::string::npos) << log;
  EXPECT_NE(log.find("Verification: OK"), std::string::npos) << log;  // our client certificate
  EXPECT_NE(log.find("CN = Test User 2"), std::string::npos) << log;
}

TEST_F(ChannelInterop, ServerAgainstOpensslClient) {
  std::string reason;
  auto context = ch::ServerContext::create(pki.gatewayCredentials(), &reason);
  ASSERT_TRUE(context) << reason;
  uint16_t port = 0;
  // The socket listens before s_client starts, so an early connection waits in the backlog until
  // acceptOne takes it.
  const int listener = listenLoopback(port);
  ASSERT_GE(listener, 0);

  qz::testing::SpawnOptions o;
  o.outputName = "s_client";
  const pid_t clientPid = sandbox().spawn(
      {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
       "-CAfile", cas, "-verify_return_error", "-verify_hostname", "localhost",
       "-cert", pki.file("user2", "certPem"), "-key", pki.file("user2", "key"), "-keyform",
       "DER", "-pass", "pass:" + pki.text("user2", "password"), "-keymatexport", kExportLabel,
       "-keymatexportlen", std::to_string(kExportLength)},
      o);
  ASSERT_GT(clientPid, 0);

  const int fd = acceptOne(listener);
  ASSERT_GE(fd, 0);
  // The CA's subject is passed as DER, the form in which TLS carries CA names. s_client prints the
  // names it receives, and the check for "Test Accredited CA" at the end finds this one.
  auto handshake =
      context->startHandshake({true, {subjectDer(pki.cert("accreditedCa"))}});
  ASSERT_TRUE(handshake);
  // s_client ends its side once TLS is up (its input is empty): drive the handshake until the
  // connection closes, keeping what TLS reached.
  Bytes out;
  std::string exported;
  uint8_t buf[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const auto state = handshake->feed(buf, static_cast<std::size_t>(n), out);
    // Sending comes before the state check below, so output produced by a failing step still
    // reaches the client. Clearing the buffer afterwards keeps a later round from sending the same
    // bytes again.
    if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    out.clear();
    // The loop goes on after TLS is up, so the empty check limits the export to one run.
    if (handshake->tlsEstablished() && exported.empty()) {
      unsigned char material[kExportLength];
      ASSERT_EQ(SSL_export_keying_material(handshake->native(), material, sizeof material,
                                           kExportLabel, std::strlen(kExportLabel), nullptr, 0,
                                           0),
                1);
      exported = hexUpper(material, sizeof material);
    }
    if (state == ch::ServerHandshake::State::Failed) break;
  }
  // Timeout, closed connection and failed handshake all leave the loop the same way, so this check
  // decides which of them counts as success.
  ASSERT_TRUE(handshake->tlsEstablished()) << handshake->lastError();
  X509* peer = handshake->clientCertificate();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(pki::nameText(X509_get_subject_name(peer)), pki.text("user2", "subject"));
  ::close(fd);
  ::close(listener);

  auto st = sandbox().waitFor(clientPid, std::chrono::seconds(30));
  ASSERT_TRUE(st);
  const std::string log = sandbox().output("s_client");
  EXPECT_NE(log.find("Verify return code: 0 (ok)"), std::string::npos) << log;
  EXPECT_NE(log.find("TLSv1.3"), std::string::npos) << log;
  EXPECT_NE(log.find("Test Accredited CA"), std::string::npos) << log;  // our CA-name list
  // Equal exporter output shows that both ends hold the same session secrets, which a completed
  // handshake seen from one side would not prove.
  EXPECT_NE(log.find("Keying material: " + exported), std::string::npos)
      << "ours " << exported << "\n" << log;
}

}  // namespace
