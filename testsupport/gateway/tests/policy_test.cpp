// The gateway's certificate material and client-certificate policy against a fresh test PKI
// from qz-testpki, and its command line.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "qz/gateway/client_policy.h"
#include "qz/gateway/options.h"
#include "qz/gateway/pki_material.h"
#include "qz/testing/sandbox.h"
#include "support.h"

namespace {

namespace gw = qz::gateway;
namespace channel = qzv::core::channel;

// Exercises certificate loading, client-certificate checks, path policies and command-line parsing
// by calling them directly, with no gateway running. The fixture creates a new PKI for each test,
// loads it into `material` and keeps the manifest, through which file() and cert() turn an entity
// id such as "user1" into a path or a certificate. The tests pass those certificates to the check
// or to a policy and compare result codes, 0 meaning accepted. The parser test needs no PKI, so it
// stands outside the fixture.
class Policy : public qz::testing::SandboxTest {
 protected:
  // The base SetUp comes first because the lines after it already use sandbox().
  void SetUp() override {
    SandboxTest::SetUp();
    pkiDir = sandbox().dir() + "/pki";
    manifest = gwtest::makeTestPki(sandbox(), pkiDir);
    // makeTestPki reports a failed run with EXPECT, which does not stop anything, and returns a
    // discarded value when the manifest does not parse. Stopping here keeps later at() calls off
    // such a value.
    ASSERT_FALSE(HasFailure() || manifest.is_discarded());
    std::string reason;
    ASSERT_EQ(gw::loadPkiMaterial(pkiDir, material, reason), 0) << reason;
  }

  // Manifest paths are relative to pkiDir. at() throws on an unknown id or key, so a misspelt id
  // ends the test instead of giving a wrong path.
  std::string file(const std::string& id, const char* what) const {
    return pkiDir + "/" + manifest.at("entities").at(id).at(what).get<std::string>();
  }
  // Expects exactly one certificate in the file. The check is an EXPECT because a fatal gtest
  // assertion cannot be used in a function that returns a value; an empty file therefore yields
  // null.
  qzv::core::pki::X509Ptr cert(const std::string& id) const {
    auto all = gw::readCertificates(file(id, "cert"));
    EXPECT_EQ(all.size(), 1u) << id;
    return all.empty() ? nullptr : std::move(all.front());
  }

  std::string pkiDir;
  nlohmann::json manifest;
  gw::PkiMaterial material;
};

TEST_F(Policy, MaterialHoldsTheGatewaysCredentialsAndTheTrustAnchors) {
  ASSERT_TRUE(material.gatewayCert && material.gatewayKey && material.root);
  // OpenSSL returns 1 when the private key belongs to the certificate's public key, so this proves
  // that the two files form a pair.
  EXPECT_EQ(X509_check_private_key(material.gatewayCert.get(), material.gatewayKey.get()), 1);
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(material.gatewayChain.size(), 1u) << "the accredited CA follows the leaf";
  EXPECT_EQ(X509_cmp(material.gatewayChain[0].get(), cert("accreditedCa").get()), 0);
  EXPECT_EQ(material.intermediates.size(), 1u);
  EXPECT_EQ(material.crls.size(), 2u);

  std::string reason;
  // A separate object, so the failing load does not work on the fixture's loaded material.
  gw::PkiMaterial none;
  EXPECT_EQ(gw::loadPkiMaterial(sandbox().dir() + "/nowhere", none, reason), -1);
  EXPECT_FALSE(reason.empty());
}

TEST_F(Policy, ClientCertificatesAreCheckedAgainstTheTestPki) {
  const struct {
    const char* id;
    // The expected result. In the last row the CA presents its own certificate, and that is
    // accepted like a user's.
    int code;
  } cases[] = {
      {"user1", 0},
      {"user2", 0},
      {"expiredUser", channel::kCertificateExpired},
      {"revokedUser", channel::kCertificateRevoked},
      {"untrustedUser", channel::kCertificateUntrusted},
      {"accreditedCa", 0},
  };
  for (const auto& tc : cases) {
    auto c = cert(tc.id);
    EXPECT_EQ(gw::checkClientCertificate(material, c.get(), nullptr), tc.code) << tc.id;
  }
}

TEST_F(Policy, PathPoliciesDecide) {
  const std::string accredited = file("accreditedCa", "certPem");
  const std::string untrusted = file("untrustedRoot", "certPem");
  gw::ClientCertPolicy policy;
  std::string reason;
  // Each line is a path, a rule word and optionally a CA file. The CA paths lie in the sandbox and
  // are known only at run time, hence std::string.
  const std::string lines[] = {"/req=required", "/opt=optional", "/acc=required,ca=" + accredited,
                               "/other=required,ca=" + untrusted, "/off=none"};
  for (const std::string& line : lines) {
    // Fatal, since the table below relies on every one of these lines being in force.
    ASSERT_EQ(policy.add(line, reason), 0) << reason;
  }
  const struct {
    const char* path;
    const char* id;  // nullptr: no certificate
    int code;
    // Whether the certificate counted towards the decision. It is false on a refusal, but also
    // when the path does not look at certificates: "/off" with untrustedUser gives code 0 and
    // false. "/opt" lets a client in without a certificate yet refuses an expired one. Naming
    // untrustedRoot for "/other" does not make it a trust anchor: untrustedUser stays untrusted
    // there, while user1 is trusted but not allowed.
    bool used;
  } cases[] = {
      {"/req", nullptr, channel::kCertificateRequired, false},
      {"/req", "user1", 0, true},
      {"/req", "revokedUser", channel::kCertificateRevoked, false},
      {"/opt", nullptr, 0, false},
      {"/opt", "expiredUser", channel::kCertificateExpired, false},
      {"/opt", "user2", 0, true},
      {"/acc", "user1", 0, true},
      {"/other", "user1", channel::kCertificateNotAllowed, false},
      {"/other", "untrustedUser", channel::kCertificateUntrusted, false},
      {"/off", "untrustedUser", 0, false},
      {"/unlisted", "user1", 0, false},
  };
  for (const auto& tc : cases) {
    auto c = tc.id ? cert(tc.id) : nullptr;
    // Starts as true so that a row expecting false fails if decide() leaves the output untouched.
    bool used = true;
    EXPECT_EQ(policy.decide(material, tc.path, c.get(), nullptr, used), tc.code)
        << tc.path << " " << (tc.id ? tc.id : "none");
    EXPECT_EQ(used, tc.used) << tc.path << " " << (tc.id ? tc.id : "none");
  }

  // What the certificate request carries.
  EXPECT_TRUE(policy.requestFor("").request) << "the direct way asks when any path does";
  EXPECT_FALSE(policy.requestFor("/off").request);
  // Holds only until the "*" line is added further down, so this check has to stay above it.
  EXPECT_FALSE(policy.requestFor("/unlisted").request);
  const auto acc = policy.requestFor("/acc");
  ASSERT_TRUE(acc.request);
  ASSERT_EQ(acc.caNames.size(), 1u);
  // d2i_X509_NAME advances the pointer it is given past the bytes it reads, so it gets this copy.
  // It allocates the name, which the unique_ptr then frees, and returns null on malformed DER.
  const unsigned char* p = acc.caNames[0].data();
  std::unique_ptr<X509_NAME, qzv::core::pki::OsslDeleter<&X509_NAME_free>> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(acc.caNames[0].size())));
  ASSERT_TRUE(name);
  EXPECT_EQ(X509_NAME_cmp(name.get(), X509_get_subject_name(cert("accreditedCa").get())), 0);

  // "*" applies to every path without its own line.
  ASSERT_EQ(policy.add("*=required", reason), 0);
  // The same path without a listed rule gave 0 in the table above; with the "*" line a missing
  // certificate is now refused.
  bool used = false;
  EXPECT_EQ(policy.decide(material, "/unlisted", nullptr, nullptr, used),
            channel::kCertificateRequired);
  // A policy without lines asks for no certificate on the direct way either, the counterpart of
  // the first request check.
  gw::ClientCertPolicy quiet;
  EXPECT_FALSE(quiet.requestFor("").request);

  // In order: no leading slash, an unknown rule word, no rule at all, an unknown key after the
  // comma, and a CA file that does not exist.
  for (const char* bad :
       {"req=required", "/x=sometimes", "/x", "/x=required,cb=a", "/x=required,ca=/nowhere.pem"}) {
    EXPECT_EQ(policy.add(bad, reason), -1) << bad;
  }
}

TEST(CommandLine, ParsesEveryOptionAndRefusesMistakes) {
  gw::GatewayConfig c;
  std::string error;
  // Covers both spellings, "--name value" and "--name=value" (the download root), and an option
  // given twice, where both policies are kept.
  ASSERT_EQ(gw::parseCommandLine({"--pki",
                                  "/p",
                                  "--direct-port",
                                  "0",
                                  "--http-ports",
                                  "0,8080",
                                  "--upload-root",
                                  "/u",
                                  "--download-root=/d",
                                  "--upload-path",
                                  "/up",
                                  "--download-path",
                                  "/down",
                                  "--policy",
                                  "/a=required",
                                  "--policy",
                                  "/b=optional",
                                  "--fault",
                                  "http-401",
                                  "--suites",
                                  "2.7,1.1",
                                  "--suite-order",
                                  "gateway",
                                  "--download-block",
                                  "16",
                                  "--upload-quota",
                                  "5",
                                  "--max-body",
                                  "100",
                                  "--max-sessions",
                                  "3",
                                  "--session-idle",
                                  "9",
                                  "--handshake-payload",
                                  "100",
                                  "--io-timeout",
                                  "500",
                                  "--allow-test-sessions",
                                  "--any-local-user",
                                  "--max-connections",
                                  "7"},
                                 c, error),
            0)
      << error;
  EXPECT_EQ(c.pkiDir, "/p");
  EXPECT_EQ(c.httpPorts, (std::vector<std::uint16_t>{0, 8080}));
  EXPECT_EQ(c.transfer.downloadRoot, "/d");
  EXPECT_EQ(c.uploadPath, "/up");
  EXPECT_EQ(c.downloadPath, "/down");
  EXPECT_EQ(c.policies.size(), 2u);
  EXPECT_EQ(c.faults, std::vector<std::string>{"http-401"});
  ASSERT_EQ(c.suites.size(), 2u);
  // "2.7,1.1" is split at the comma into pairs and at the dot into two numbers, so the second pair
  // is {1, 1}.
  EXPECT_EQ(c.suites[1], (channel::SuitePair{1, 1}));
  EXPECT_EQ(c.suiteOrder, gw::SuiteOrder::Gateway);
  EXPECT_EQ(c.transfer.downloadBlockBytes, 16u);
  EXPECT_EQ(c.transfer.uploadQuotaBytes, 5u);
  EXPECT_EQ(c.http.maxBodyBytes, 100u);
  EXPECT_EQ(c.maxSessions, 3u);
  // The idle time is given in seconds, whereas the I/O timeout below is in milliseconds.
  EXPECT_EQ(c.sessionIdle, std::chrono::seconds(9));
  EXPECT_EQ(c.handshakePayloadChars, 100u);
  EXPECT_EQ(c.http.ioTimeout, std::chrono::milliseconds(500));
  EXPECT_TRUE(c.testSessions);
  EXPECT_FALSE(c.http.listener.sameUserOnly);
  EXPECT_EQ(c.http.listener.maxConnections, 7u);

  // A full set of the options that must be present. The mistakes are appended to it, so a refusal
  // comes from the added words and not from a missing option.
  const std::vector<std::string> required = {"--pki",           "/p", "--direct-port", "1",
                                             "--http-ports",    "2",  "--upload-root", "/u",
                                             "--download-root", "/d"};
  // Among these, 65536 is one above the largest port, "1,,2" has an empty element, "2-7" uses the
  // wrong separator, and "--fault" lacks its value.
  const std::vector<std::vector<std::string>> mistakes = {
      {"--direct-port", "65536"},
      {"--http-ports", "1,,2"},
      {"--http-ports", "x"},
      {"--suites", "2-7"},
      {"--suite-order", "any"},
      {"--download-block", "0"},
      {"--download-block", "4432"},
      {"--bogus", "1"},
      {"stray"},
      {"--fault"},
  };
  for (const auto& extra : mistakes) {
    auto args = required;
    args.insert(args.end(), extra.begin(), extra.end());
    gw::GatewayConfig cfg;
    EXPECT_EQ(gw::parseCommandLine(args, cfg, error), gw::kUsageError) << extra[0];
  }
  // Steps by two to remove an option together with its value: drop = 0 takes out "--pki" and "/p",
  // drop = 8 the download root. Each of the five must be missed.
  for (std::size_t drop = 0; drop < required.size(); drop += 2) {
    auto args = required;
    args.erase(args.begin() + static_cast<long>(drop), args.begin() + static_cast<long>(drop) + 2);
    gw::GatewayConfig cfg;
    EXPECT_EQ(gw::parseCommandLine(args, cfg, error), gw::kUsageError) << required[drop];
  }
  gw::GatewayConfig cfg;
  // Help is granted although every required option is absent.
  EXPECT_EQ(gw::parseCommandLine({"--help"}, cfg, error), gw::kShowHelp);
}

}  // namespace
