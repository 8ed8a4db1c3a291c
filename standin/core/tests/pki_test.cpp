// The test PKI, names, path validation, PKCS#8 and the file stores.
//
// Every test gets a fresh sandbox into which qz-testpki writes and installs a new PKI, so the
// certificates are made now and checked against the `openssl` commands where a standard format
// is involved.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/module.h"
#include "qz/plat/time.h"
#include "qz/testing/sandbox.h"
#include "qzv/core/pki.h"
#include "qzv/pki.h"
#include "qzv/records.h"

extern "C" {
// C linkage carries no parameter types, so a declaration here that differs from the definition
// would still link and then pass wrong arguments. These lists must be kept equal to the core's by
// hand.
int qzv_QKA_ExtractCertInfo(const BIN*, char**, char**, char**, int64_t*, int64_t*);
int qzv_QKA_ExtractRDN(const char*, const char*, char*, int);
int qzv_QKA_VerifyCertPathEx(const BIN*, const char*, const BIN_LIST*, const BIN_LIST*, int);
int qzv_QKA_PKCS8_Decrypt(const BIN*, const char*, QKA_PKEY**);
void qzv_QKA_PKEY_Free(QKA_PKEY*);
int qzv_QKA_ASN_DecodePDU(int, const BIN*, QKA_PDU**);
void qzv_QKA_ASN_FreePDU(QKA_PDU*);
int qzv_QKA_PDU_GetKeyUsage(const QKA_PDU*, uint32_t*);
int qzv_VRQZ_GetIssuerKind(const char*);
int qzv_VRQZ_GetVerifyErrorText(int, char*, int, char*, int);
int qzv_VRQZ_IsAccreditedServerCert(const BIN*);
int qzv_VRQZ_GetStoreRootList(BIN_LIST*);
int qzv_VRQZ_GetTrustRootList(BIN_LIST*);
void qzv_QKA_free(void*);
}

namespace {

namespace pki = qzv::core::pki;
using pki::Bytes;
using Json = nlohmann::json;

constexpr const char* kSite = "127.0.0.1:443:80,8080:1234";

Bytes readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Borrows the bytes without copying, so the vector must outlive the BIN and must not change size
// meanwhile. That is why the tests first keep the bytes in a named local such as der or p8. The
// cast drops const because BIN has a plain pointer.
BIN binOf(const Bytes& b) { return BIN{static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }

// Builds a whole PKI for each test: SetUp prepares a drive, runs qz-testpki and reads its
// manifest, and the helpers look up files, passwords and install folders there by entity id. Paths
// under "entities" are relative to the output folder, those under "installed" are Windows paths to
// be passed through hostPath.
class PkiTest : public qz::testing::SandboxTest {
 protected:
  std::string out;      // host folder of qz-testpki's output
  std::string usbHost;  // host folder of drive E:
  Json manifest;

  void SetUp() override {
    SandboxTest::SetUp();
    out = sandbox().dir() + "/pki";
    usbHost = sandbox().dir() + "/usb";
    ASSERT_EQ(::mkdir(usbHost.c_str(), 0700), 0);
    // The folder and the drive setting must be there before qz-testpki starts, since it installs a
    // copy of the user certificates on drive E.
    sandbox().setEnv("QZ_DRIVES", "E=" + usbHost + ":removable");
    ASSERT_EQ(run({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out, "--iterations",
                   "1000", "--install", "--removable-drive", "E", "--site", kSite},
                  "testpki"),
              0)
        << sandbox().output("testpki", true);
    std::ifstream in(out + "/manifest.json");
    manifest = Json::parse(in);
  }

  // Returns the exit code, or -1 if the program did not end by itself within 60 seconds, for
  // example because a signal ended it. The name labels the captured output, which
  // sandbox().output(name) reads back afterwards.
  int run(const std::vector<std::string>& argv, const std::string& name) {
    qz::testing::SpawnOptions o;
    o.outputName = name;
    pid_t pid = sandbox().spawn(argv, o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    if (!st || !st->exited) return -1;
    return st->code;
  }

  const Json& entity(const std::string& id) { return manifest.at("entities").at(id); }
  std::string file(const std::string& id, const char* what) {
    return out + "/" + entity(id).at(what).get<std::string>();
  }
  Bytes cert(const std::string& id) { return readHost(file(id, "cert")); }
  std::string password(const std::string& id) { return entity(id).at("password"); }
  // The folder entries end in a backslash, so callers append a file name such as key.p8 directly.
  std::string installed(const char* where, const std::string& id) {
    return manifest.at("installed").at(where).at(id).get<std::string>();
  }
};

// --- Records ---------------------------------------------------------------------------------

TEST(PkiRecords, SizesAndOffsetsAreTheFixedLayout) {
  EXPECT_EQ(sizeof(UserInfo), 8212u);
  // Offset plus size of the last field equals the size of the record, so option7 ends it and no
  // padding follows. A field added behind it would break the sum.
  EXPECT_EQ(offsetof(UserInfo, option7) + QZV_USERINFO_OPTION7, 8212u);
  EXPECT_EQ(sizeof(CertContext), 2232u);
  EXPECT_EQ(offsetof(CertContext, release) + sizeof(void*), 2232u);
  EXPECT_EQ(sizeof(CallbackRecord), 24u);
}

// --- Names -----------------------------------------------------------------------------------

TEST(PkiNames, ExtractRdnTable) {
  struct Case {
    const char* dn;
    const char* attr;
    int rc;
    const char* value;
  };
  // Attribute names match without regard to case, E stands for emailAddress, and an OID finds the
  // same value as its short name. Values come back unescaped: the comma and plus lose their
  // backslash, and the pairs \EC\8B\9C become three raw bytes. If a name occurs twice the first
  // one wins, as "most" does over "least". A missing attribute and an unreadable name are
  // different errors.
  const Case cases[] = {
      {"CN=Test User 2,OU=Personal,O=yessign,C=KR", "CN", 0, "Test User 2"},
      {"CN=Test User 2,OU=Personal,O=yessign,C=KR", "c", 0, "KR"},
      {"emailAddress=u@x.test,CN=n,C=KR", "E", 0, "u@x.test"},
      {"CN=a\\,b\\+c,O=x", "CN", 0, "a,b+c"},
      {"UID=7+CN=multi,O=x", "CN", 0, "multi"},
      {"CN=\\EC\\8B\\9C,C=KR", "CN", 0, "\xEC\x8B\x9C"},
      {"CN=\xEC\x8B\x9C\xED\x97\x98,C=KR", "CN", 0, "\xEC\x8B\x9C\xED\x97\x98"},
      {"CN=most,OU=x,CN=least", "CN", 0, "most"},
      {"CN=n,2.5.4.10=org", "2.5.4.10", 0, "org"},
      {"CN=n,O=org", "2.5.4.10", 0, "org"},
      {"CN=n,C=KR", "OU", QKA_ERR_RDN_NOT_FOUND, ""},
      {"no name here", "CN", QKA_ERR_DECODE, ""},
      {"", "CN", QKA_ERR_DECODE, ""},
      {"CN=trailing\\", "CN", QKA_ERR_DECODE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dn) + " / " + c.attr);
    char buf[64] = "x";
    EXPECT_EQ(qzv_QKA_ExtractRDN(c.dn, c.attr, buf, sizeof buf), c.rc);
    EXPECT_STREQ(buf, c.value);
  }
  char small[4];
  // "four" takes five bytes with its terminator, one more than small has. A value that does not
  // fit is an error and is not cut.
  EXPECT_EQ(qzv_QKA_ExtractRDN("CN=four,C=KR", "CN", small, sizeof small), QKA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(qzv_QKA_ExtractRDN(nullptr, "CN", small, sizeof small), QKA_ERR_ARGUMENT);
  EXPECT_EQ(qzv_QKA_ExtractRDN("CN=a", "CN", small, 0), QKA_ERR_ARGUMENT);
}

TEST_F(PkiTest, CertificateNamesInTheToolkitTextForm) {
  struct Case {
    const char* id;
    const char* subject;
    const char* issuer;
  };
  // The literal for user1 is split before the digit 1 because a hex escape takes in every hex
  // digit that follows, so \x90 and 1 together would be read as one number.
  const Case cases[] = {
      {"user2", "emailAddress=user2@example.test,CN=Test User 2,OU=Personal,O=yessign,C=KR",
       "CN=Test Accredited CA,O=yessign,C=KR"},
      // UTF-8 kept as it is, not escaped.
      {"user1", "CN=\xEC\x8B\x9C\xED\x97\x98\xEC\x82\xAC\xEC\x9A\xA9\xEC\x9E\x90" "1,OU=Personal,O=yessign,C=KR",
       "CN=Test Accredited CA,O=yessign,C=KR"},
      {"root", "CN=Qorvane Test Root,O=Varentis Test,C=KR", "CN=Qorvane Test Root,O=Varentis Test,C=KR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes der = cert(c.id);
    BIN b = binOf(der);
    char* issuer = nullptr;
    char* subject = nullptr;
    char* serial = nullptr;
    int64_t nb = 0, na = 0;
    // The three strings are allocated for the caller and must go back through qzv_QKA_free, as at
    // the end of the loop. An output that is not wanted may be null, as ValidityIsRelativeToNow
    // does for the strings.
    ASSERT_EQ(qzv_QKA_ExtractCertInfo(&b, &issuer, &subject, &serial, &nb, &na), 0);
    EXPECT_STREQ(subject, c.subject);
    EXPECT_STREQ(issuer, c.issuer);
    EXPECT_EQ(entity(c.id).at("subject").get<std::string>(), c.subject);
    EXPECT_EQ(nb, entity(c.id).at("notBefore").get<int64_t>());
    EXPECT_EQ(na, entity(c.id).at("notAfter").get<int64_t>());
    EXPECT_GE(std::strlen(serial), 30u);
    // The openssl command prints the same text with RFC 2253 options and UTF-8 unescaped.
    ASSERT_EQ(run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", file(c.id, "cert"), "-noout",
                   "-subject", "-nameopt", "RFC2253,-esc_msb"},
                  std::string("x509-") + c.id),
              0);
    EXPECT_EQ(sandbox().output(std::string("x509-") + c.id), std::string("subject=") + c.subject + "\n");
    qzv_QKA_free(issuer);
    qzv_QKA_free(subject);
    qzv_QKA_free(serial);
  }
  BIN junk{3, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("abc"))};
  // A made-up non-null address, so the null afterwards shows that a failed call clears its
  // outputs. It must not be read or freed.
  char* s = reinterpret_cast<char*>(1);
  EXPECT_EQ(qzv_QKA_ExtractCertInfo(&junk, nullptr, &s, nullptr, nullptr, nullptr), QKA_ERR_DECODE);
  EXPECT_EQ(s, nullptr);
}

TEST_F(PkiTest, DecodedCertificateReportsKeyUsage) {
  struct Case {
    const char* id;
    uint32_t usage;
  };
  const Case cases[] = {{"user1", QKA_KU_DIGITAL_SIGNATURE | QKA_KU_NON_REPUDIATION},
                        {"gateway", QKA_KU_DIGITAL_SIGNATURE},
                        {"accreditedCa", QKA_KU_KEY_CERT_SIGN | QKA_KU_CRL_SIGN}};
  for (const auto& c : cases) {
    Bytes der = cert(c.id);
    BIN b = binOf(der);
    QKA_PDU* pdu = nullptr;
    ASSERT_EQ(qzv_QKA_ASN_DecodePDU(QKA_PDU_CERTIFICATE, &b, &pdu), 0);
    uint32_t usage = 0;
    EXPECT_EQ(qzv_QKA_PDU_GetKeyUsage(pdu, &usage), 0);
    EXPECT_EQ(usage, c.usage) << c.id;
    qzv_QKA_ASN_FreePDU(pdu);
  }
  Bytes der = cert("user1");
  BIN b = binOf(der);
  QKA_PDU* pdu = nullptr;
  EXPECT_EQ(qzv_QKA_ASN_DecodePDU(99, &b, &pdu), QKA_ERR_ARGUMENT);
  // One byte short: the outer DER length now promises more than the BIN holds, which must be
  // refused and not read past. The bytes themselves stay as they were.
  b.length -= 1;
  EXPECT_EQ(qzv_QKA_ASN_DecodePDU(QKA_PDU_CERTIFICATE, &b, &pdu), QKA_ERR_DECODE);
  EXPECT_EQ(pdu, nullptr);
}

// --- Validity window -------------------------------------------------------------------------

TEST_F(PkiTest, ValidityIsRelativeToNow) {
  const int64_t now = std::time(nullptr);
  constexpr int64_t kDay = 86400;
  for (const auto& [id, e] : manifest.at("entities").items()) {
    SCOPED_TRACE(id);
    Bytes der = cert(id);
    BIN b = binOf(der);
    int64_t nb = 0, na = 0;
    ASSERT_EQ(qzv_QKA_ExtractCertInfo(&b, nullptr, nullptr, nullptr, &nb, &na), 0);
    // The one entity whose validity is over. Its end must lie within the last two days, and the
    // continue skips the limits for the others, which want more than 300 days left.
    if (id == "expiredUser") {
      EXPECT_LT(na, now);
      EXPECT_GT(na, now - 2 * kDay);
      continue;
    }
    EXPECT_LE(nb, now);
    EXPECT_GT(nb, now - 2 * kDay);
    EXPECT_GT(na, now + 300 * kDay);
  }
}

// --- Path validation -------------------------------------------------------------------------

class PkiVerify : public PkiTest {
 protected:
  // Read once in SetUp, before a test changes any setting, and passed along by verify(). A later
  // change of the configured roots therefore does not reach them; AnchorsComeOnlyFromTheListsGiven
  // reads a new list for that.
  BIN_LIST storeRoots{}, trustRoots{};
  void SetUp() override {
    PkiTest::SetUp();
    ASSERT_EQ(qzv_VRQZ_GetStoreRootList(&storeRoots), 0);
    ASSERT_EQ(qzv_VRQZ_GetTrustRootList(&trustRoots), 0);
  }
  void TearDown() override {
    pki::resetList(&storeRoots);
    pki::resetList(&trustRoots);
    PkiTest::TearDown();
  }
  // Passes equal input bytes whenever it is called with the same id, so a repeated question can be
  // answered from what was kept. The tests on the clock, the store and the CRLs rely on that to
  // show that a kept answer does not go stale.
  int verify(const std::string& id, int options, const char* policy = QKA_ANY_POLICY) {
    Bytes der = cert(id);
    BIN b = binOf(der);
    return qzv_QKA_VerifyCertPathEx(&b, policy, &storeRoots, &trustRoots, options);
  }
};

TEST_F(PkiVerify, RootListsHoldTheInstalledRoot) {
  Bytes root = cert("root");
  ASSERT_EQ(storeRoots.count, 1u);
  EXPECT_EQ(Bytes(storeRoots.items[0].data, storeRoots.items[0].data + storeRoots.items[0].length), root);
  ASSERT_EQ(trustRoots.count, 1u);  // the NPKI root file, which is also the accredited root
  EXPECT_EQ(Bytes(trustRoots.items[0].data, trustRoots.items[0].data + trustRoots.items[0].length), root);
}

TEST_F(PkiVerify, OptionTable) {
  const std::string accredited = manifest.at("policies").at("accredited");
  struct Case {
    const char* id;
    int options;
    int expected;
    std::string policy = QKA_ANY_POLICY;
  };
  // Options are bits. 0x0008 asks for the chain, 0x0004 for the validity dates, 0x0020 for the
  // CRLs, 0x0100 narrows the anchors to government roots, 0x4000 to accredited ones, and 0x8000
  // requires an accredited policy. So 0x802C is 0x8000 + 0x0020 + 0x0008 + 0x0004. For expiredUser
  // and revokedUser the second row drops the bit of the failing check, and the same certificate
  // passes.
  const Case cases[] = {
      // Good chains, with the option sets the server-certificate check uses.
      {"user1", 0x000C, 0},
      {"user2", 0x802C, 0},
      {"gateway", 0x400C, 0},
      {"user1", 0x000C, 0, accredited},
      // No chain bit: never valid.
      {"user1", 0x0004, QKA_VERIFY_NOT_REQUESTED},
      // Expired: refused when the validity is checked.
      {"expiredUser", 0x000C, QKA_VERIFY_EXPIRED},
      {"expiredUser", 0x0008, 0},
      // Revoked: refused when the CRLs are checked.
      {"revokedUser", 0x002C, QKA_VERIFY_REVOKED},
      {"revokedUser", 0x000C, 0},
      // Untrusted CA.
      {"untrustedUser", 0x000C, QKA_VERIFY_UNTRUSTED},
      {"untrustedUser", 0x4008, QKA_VERIFY_UNTRUSTED},
      // Policies: the gateway carries the gateway policy, not the accredited one.
      {"gateway", 0x800C, QKA_VERIFY_POLICY},
      {"user1", 0x000C, QKA_VERIFY_POLICY, "1.2.3.4"},
      {"user1", 0x800C, QKA_VERIFY_POLICY, "1.2.3.4"},
      // No government roots are configured.
      {"user1", 0x010C, QKA_VERIFY_UNTRUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " options " + std::to_string(c.options) + " " + c.policy);
    EXPECT_EQ(verify(c.id, c.options, c.policy.c_str()), c.expected);
  }
}

TEST_F(PkiVerify, MissingCrlFailsTheRevocationCheck) {
  // Shows that the check passes with the CRL in place, so that the failure below comes from its
  // removal. Because that success may be kept, it also proves that a kept result does not hide the
  // loss.
  ASSERT_EQ(verify("user1", 0x002C), 0);
  // Only the accredited CA's CRL goes: the root's CRL still covers the CA itself.
  std::string dn = entity("accreditedCa").at("subject");
  // The storage tree names a folder by the hash of the subject, with the CRLs under crl and the CA
  // certificates under ca. A missing CRL is an error of its own and is not taken to mean "not
  // revoked".
  std::filesystem::remove_all(sandbox().hostPath(pki::storageTreeRoot() + "\\crl\\" + pki::dnHashHex(dn)));
  EXPECT_EQ(verify("user1", 0x002C), QKA_VERIFY_CRL_UNAVAILABLE);
  EXPECT_EQ(verify("user1", 0x000C), 0);
}

TEST_F(PkiVerify, AnchorsComeOnlyFromTheListsGiven) {
  Bytes der = cert("user1");
  BIN b = binOf(der);
  // Null lists are accepted and mean no anchors. Even the accredited root installed in the store
  // is then not used as one, so the otherwise good user1 is untrusted.
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&b, QKA_ANY_POLICY, nullptr, nullptr, 0x000C), QKA_VERIFY_UNTRUSTED);
  // Trusting the untrusted root makes its user valid.
  sandbox().setEnv("QZ_UpdateTrustRoots", file("untrustedRoot", "certPem"));
  // The list is read anew because trustRoots was filled before the setting changed. With
  // untrustedRoot now among the anchors, its user passes with 0x000C.
  BIN_LIST more{};
  ASSERT_EQ(qzv_VRQZ_GetTrustRootList(&more), 0);
  Bytes u = cert("untrustedUser");
  BIN ub = binOf(u);
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&ub, QKA_ANY_POLICY, nullptr, &more, 0x000C), 0);
  // ... but not when the anchors are narrowed to the accredited roots.
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&ub, QKA_ANY_POLICY, nullptr, &more, 0x400C), QKA_VERIFY_UNTRUSTED);
  pki::resetList(&more);
  // 30 00 is an empty SEQUENCE: readable DER, but no certificate, so it has to end in a decode
  // error and not in a verdict on trust.
  BIN junk{2, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("\x30\x00"))};
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&junk, nullptr, nullptr, nullptr, 0x000C), QKA_ERR_DECODE);
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(nullptr, nullptr, nullptr, nullptr, 0x000C), QKA_ERR_ARGUMENT);
}

// Successes are kept for the same inputs: what is asked again must still follow the clock (each
// validity boundary), the storage tree's intermediates and the policy setting.
TEST_F(PkiVerify, KeptValidationsFollowTheClockTheStoreAndThePolicies) {
  constexpr int64_t kDay = 86400;
  // One fixed base keeps the clock still between calls. Time then moves by offset alone, which the
  // lambda reads by reference whenever it is asked.
  const int64_t base = std::time(nullptr);
  int64_t offset = 0;
  // Resets the clock when the test ends, also when an ASSERT returns early; otherwise the lambda
  // would stay installed with references to dead locals. Being declared after base and offset,
  // guard is destroyed before them.
  struct ClockGuard {
    ~ClockGuard() { qz::plat::setWallClockForTesting({}); }
  } guard;
  qz::plat::setWallClockForTesting([&] { return base + offset; });
  const std::string caDn = entity("accreditedCa").at("subject");
  const std::string caFolder = sandbox().hostPath(pki::storageTreeRoot() + "\\ca\\" + pki::dnHashHex(caDn));
  const std::string aside = sandbox().dir() + "/ca-aside";
  ASSERT_TRUE(std::filesystem::is_directory(caFolder));
  struct Step {
    const char* name;
    int64_t offset;
    bool caStored;
    const char* policies;  // QZ_AccreditedPolicies; nullptr: unset
    int options;
    int expected;
    int caKind;  // VRQZ_GetIssuerKind of the accredited CA
  };
  // The issuer kind follows the clock and the CA's presence, but not the options or the policy
  // setting. "no validity check" leaves out 0x0004 and so passes three days back, while the kind
  // is still OTHER; "another policy configured" fails the path and leaves the kind ACCREDITED.
  // Three days back is before user1's certificate starts, as ValidityIsRelativeToNow allows a
  // start less than two days ago.
  const Step steps[] = {
      {"valid now", 0, true, nullptr, 0x000C, 0, QZV_ISSUER_ACCREDITED},
      {"asked again", 0, true, nullptr, 0x000C, 0, QZV_ISSUER_ACCREDITED},
      {"twenty years on", 20 * 365 * kDay, true, nullptr, 0x000C, QKA_VERIFY_EXPIRED, QZV_ISSUER_OTHER},
      {"back to now", 0, true, nullptr, 0x000C, 0, QZV_ISSUER_ACCREDITED},
      {"three days back", -3 * kDay, true, nullptr, 0x000C, QKA_VERIFY_NOT_YET_VALID, QZV_ISSUER_OTHER},
      {"no validity check", -3 * kDay, true, nullptr, 0x0008, 0, QZV_ISSUER_OTHER},
      {"the CA gone from the store", 0, false, nullptr, 0x000C, QKA_VERIFY_UNTRUSTED, QZV_ISSUER_OTHER},
      {"the CA back", 0, true, nullptr, 0x000C, 0, QZV_ISSUER_ACCREDITED},
      {"an accredited policy required", 0, true, nullptr, 0x800C, 0, QZV_ISSUER_ACCREDITED},
      {"another policy configured", 0, true, "1.2.3.4", 0x800C, QKA_VERIFY_POLICY, QZV_ISSUER_ACCREDITED},
      {"the configured policy back", 0, true, nullptr, 0x800C, 0, QZV_ISSUER_ACCREDITED},
  };
  bool caStored = true;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    offset = s.offset;
    // Rows state whether the CA folder should be in place, so it is moved only when that differs
    // from the row before. Going from false to true renames aside back to caFolder.
    if (s.caStored != caStored) {
      std::filesystem::rename(s.caStored ? aside : caFolder, s.caStored ? caFolder : aside);
      caStored = s.caStored;
    }
    sandbox().setEnv("QZ_AccreditedPolicies", s.policies ? std::optional<std::string>(s.policies) : std::nullopt);
    for (int ask = 0; ask < 2; ++ask) {  // the second answer may come from what was kept
      EXPECT_EQ(verify("user1", s.options), s.expected);
      EXPECT_EQ(qzv_VRQZ_GetIssuerKind(caDn.c_str()), s.caKind);
    }
  }
}

TEST_F(PkiVerify, IssuerKinds) {
  const std::string caDn = entity("accreditedCa").at("subject");
  const std::string rootDn = entity("root").at("subject");
  const std::string untrustedDn = entity("untrustedRoot").at("subject");
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind(caDn.c_str()), QZV_ISSUER_ACCREDITED);
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind(rootDn.c_str()), QZV_ISSUER_ACCREDITED);
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind(untrustedDn.c_str()), QZV_ISSUER_OTHER);
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind("CN=Nobody,C=KR"), QZV_ISSUER_OTHER);
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind(nullptr), QKA_ERR_ARGUMENT);
  // The same root changes kind once a setting names its file, within one process, so the kind must
  // be worked out from the current setting.
  sandbox().setEnv("QZ_GovernmentRoots2", file("untrustedRoot", "cert"));
  EXPECT_EQ(qzv_VRQZ_GetIssuerKind(untrustedDn.c_str()), QZV_ISSUER_GOVERNMENT2);
  // Anchors narrowed to the government roots accept that root's users (0x010C of the callback).
  Bytes u = cert("untrustedUser");
  BIN ub = binOf(u);
  BIN_LIST roots{};
  ASSERT_EQ(pki::appendToList(&roots, {cert("untrustedRoot")}), 0);
  // Two conditions are met here: the root is in the list given, and the setting above names it as
  // a government root. In OptionTable no such root is configured, and 0x010C gives
  // QKA_VERIFY_UNTRUSTED.
  EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&ub, QKA_ANY_POLICY, nullptr, &roots, 0x010C), 0);
  pki::resetList(&roots);
}

TEST_F(PkiTest, GatewayCertificatePolicyCheck) {
  Bytes g = cert("gateway"), u = cert("user1");
  BIN gb = binOf(g), ub = binOf(u);
  EXPECT_EQ(qzv_VRQZ_IsAccreditedServerCert(&gb), 1);
  EXPECT_EQ(qzv_VRQZ_IsAccreditedServerCert(&ub), 0);
  EXPECT_EQ(qzv_VRQZ_IsAccreditedServerCert(nullptr), 0);
  // The setting is a list split at semicolons and replaces the choice used before: the gateway's
  // own policy is no longer in it, so the two answers swap.
  sandbox().setEnv("QZ_GatewayCertPolicies", "1.2.3.4;" + manifest.at("policies").at("accredited").get<std::string>());
  EXPECT_EQ(qzv_VRQZ_IsAccreditedServerCert(&gb), 0);
  EXPECT_EQ(qzv_VRQZ_IsAccreditedServerCert(&ub), 1);
}

TEST(PkiErrorText, EveryCodeHasATextAndOnlyValidityCodesATime) {
  const int codes[] = {QKA_VERIFY_NOT_REQUESTED, QKA_VERIFY_UNTRUSTED,   QKA_VERIFY_EXPIRED,
                       QKA_VERIFY_NOT_YET_VALID, QKA_VERIFY_REVOKED,     QKA_VERIFY_CRL_UNAVAILABLE,
                       QKA_VERIFY_POLICY,        QKA_VERIFY_SIGNATURE,   QKA_VERIFY_CHAIN_INVALID};
  for (int code : codes) {
    SCOPED_TRACE(code);
    char text[256] = "x", time[64] = "x";
    ASSERT_EQ(qzv_VRQZ_GetVerifyErrorText(code, text, sizeof text, time, sizeof time), 0);
    EXPECT_GT(std::strlen(text), 10u);
    bool validity = code == QKA_VERIFY_EXPIRED || code == QKA_VERIFY_NOT_YET_VALID;
    // Two codes carry a time; for the others the buffer must be emptied, which the "x" put in
    // before makes visible. Nineteen characters is the length of a date and time such as
    // "2030-01-02 03:04:05", but nothing beyond the length is checked.
    EXPECT_EQ(std::strlen(time), validity ? 19u : 0u) << time;
  }
  char text[256] = "x";
  // Code 0 means success and has no text. It is refused as unknown, and the text buffer is
  // emptied. The time buffer may be null with size 0.
  EXPECT_EQ(qzv_VRQZ_GetVerifyErrorText(0, text, sizeof text, nullptr, 0), QKA_ERR_UNKNOWN_CODE);
  EXPECT_STREQ(text, "");
  char tiny[4];
  EXPECT_EQ(qzv_VRQZ_GetVerifyErrorText(QKA_VERIFY_REVOKED, tiny, sizeof tiny, nullptr, 0),
            QKA_ERR_BUFFER_TOO_SMALL);
}

// --- PKCS#8 and the stores -------------------------------------------------------------------

TEST_F(PkiTest, StoredKeysOpenWithOpensslAndWithTheToolkit) {
  struct Case {
    std::string id;
    std::string keyFile;   // Windows form
    std::string certFile;
  };
  // The loop gives 6 users in 2 places, 12 cases; five more follow for the site files, the
  // key-management pair, the private folder, the phone and the key database, 17 in all.
  std::vector<Case> cases;
  for (const char* id : {"user1", "user2", "expiredUser", "revokedUser", "untrustedUser", "rsaUser"}) {
    for (const char* where : {"hardDisk", "removable"}) {
      cases.push_back({id, installed(where, id) + "key.p8", installed(where, id) + "cert.der"});
    }
  }
  const std::string site = manifest.at("installed").at("siteData");
  cases.push_back({"user1", site + "_qzvck_.dat", site + "_qzvcc_.dat"});
  const std::string km = installed("keyManagement", "user1Km");
  cases.push_back({"user1Km", km + "kmKey.p8", km + "kmCert.der"});
  const std::string pri = installed("hardDiskPrivate", "privateUser");
  cases.push_back({"privateUser", pri + "key.p8", pri + "cert.der"});
  const std::string phone = installed("phone", "phoneUser");
  cases.push_back({"phoneUser", phone + "key.p8", phone + "cert.der"});
  const Json& db = manifest.at("installed").at("keyDb").at("keyDbUser");
  const std::string dbFolder = manifest.at("installed").at("keyDbFolder");
  // The key database names a key file by the certificate's hash and a certificate file by a
  // nickname, so both entries of the manifest are needed to find a pair.
  cases.push_back({"keyDbUser", dbFolder + "\\keys\\" + db.at("hash").get<std::string>() + ".p8",
                   dbFolder + "\\certs\\user\\" + db.at("nickname").get<std::string>() + ".der"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    std::string key = sandbox().hostPath(c.keyFile);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run({"/usr/bin/openssl", "pkcs8", "-in", key, "-inform", "DER", "-passin",
                   "pass:" + password(c.id), "-out", sandbox().dir() + "/plain.pem"},
                  "pkcs8"),
              0)
        << sandbox().output("pkcs8", true);
    EXPECT_NE(run({"/usr/bin/openssl", "pkcs8", "-in", key, "-inform", "DER", "-passin", "pass:wrong",
                   "-out", sandbox().dir() + "/plain.pem"},
                  "pkcs8"),
              0);
    // The toolkit opens it too, and the key belongs to the stored certificate.
    Bytes p8 = readHost(key);
    BIN kb = binOf(p8);
    QKA_PKEY* pkey = nullptr;
    ASSERT_EQ(qzv_QKA_PKCS8_Decrypt(&kb, password(c.id).c_str(), &pkey), 0);
    Bytes certDer = readHost(sandbox().hostPath(c.certFile));
    pki::X509Ptr x = pki::decodeCertificate(certDer.data(), certDer.size());
    ASSERT_TRUE(x);
    // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, so the result is
    // compared with 1 and not just tested for non-zero.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), pkey->key.get()), 1);
    qzv_QKA_PKEY_Free(pkey);
    // pkey still holds the freed address at this point. The null checked next shows that a failed
    // call overwrites it, which keeps callers from freeing the old key twice.
    EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&kb, "wrong", &pkey), QKA_ERR_PKCS8_PASSWORD);
    EXPECT_EQ(pkey, nullptr);
  }
}

TEST_F(PkiTest, KeyFormatIsPbes2WithSha256AndAes256) {
  ASSERT_EQ(run({"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", file("user1", "key")}, "asn1"), 0);
  const std::string dump = sandbox().output("asn1");
  // asn1parse prints integers in hex: 03E8 is the 1000 that SetUp passes as --iterations, and the
  // two must be changed together. The spaces are part of openssl's column layout.
  for (const char* part : {":PBES2", ":PBKDF2", ":hmacWithSHA256", ":aes-256-cbc", "INTEGER           :03E8"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
  }
}

TEST_F(PkiTest, KeysMadeByOpensslOpenAndLegacyFormsAreRefused) {
  const std::string plain = sandbox().dir() + "/plain.pem";
  ASSERT_EQ(run({"/usr/bin/openssl", "pkcs8", "-in", file("user2", "key"), "-inform", "DER", "-passin",
                 "pass:" + password("user2"), "-out", plain},
                "pkcs8"),
            0);
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  // The first row has the form qz-testpki writes, the second another key size, hash and count;
  // both are PBES2 and open. The older PKCS#12 scheme is refused as unsupported and not reported
  // as a wrong password.
  const Case cases[] = {
      {{"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-iter", "1000"}, 0},
      {{"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1", "-iter", "2048"}, 0},
      {{"-v1", "PBE-SHA1-3DES"}, QKA_ERR_PKCS8_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {"/usr/bin/openssl", "pkcs8", "-topk8", "-in", plain, "-outform", "DER",
                                     "-out", sandbox().dir() + "/k.p8", "-passout", "pass:secret-1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(run(argv, "topk8"), 0) << sandbox().output("topk8", true);
    Bytes p8 = readHost(sandbox().dir() + "/k.p8");
    BIN kb = binOf(p8);
    QKA_PKEY* pkey = nullptr;
    EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&kb, "secret-1", &pkey), c.expected);
    qzv_QKA_PKEY_Free(pkey);
  }
  // A SEQUENCE that holds just a NULL: well-formed DER without the fields of an encrypted key, so
  // it is a decode error and the password is not blamed.
  BIN junk{4, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("\x30\x02\x05\x00"))};
  QKA_PKEY* pkey = nullptr;
  EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&junk, "x", &pkey), QKA_ERR_DECODE);
  EXPECT_EQ(qzv_QKA_PKCS8_Decrypt(&junk, nullptr, &pkey), QKA_ERR_ARGUMENT);
}

TEST_F(PkiTest, StoreLayout) {
  // User folders: "<base>\<issuer O>\USER\<hex of the first 16 bytes of SHA-256(subject)>\".
  const std::string subject = entity("user2").at("subject");
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(subject.data(), subject.size(), md, &n, EVP_sha256(), nullptr), 1);
  char hex[33];
  // Uses the first 16 of the 32 digest bytes. Each snprintf writes two digits and a terminator,
  // which the next round overwrites; the last one, at offset 30, leaves its terminator at 32, the
  // end of hex.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(installed("hardDisk", "user2"), pki::certRoot() + "\\yessign\\USER\\" + hex + "\\");
  EXPECT_EQ(pki::accreditedKeyFolder(), pki::certRoot() + "\\yessign\\");
  EXPECT_EQ(installed("removable", "user2"), std::string("E:\\NPKI\\yessign\\USER\\") + hex + "\\");
  // rfind with start 0 can match only at the beginning, so this is a prefix test: the Windows path
  // on E: must map into the host folder given in QZ_DRIVES.
  EXPECT_EQ(sandbox().hostPath(installed("removable", "user2")).rfind(usbHost + "/NPKI/yessign/USER/", 0), 0u);
  EXPECT_NE(installed("hardDisk", "untrustedUser").find("\\Nowhere_Test_CA\\USER\\"), std::string::npos);
  // Certificates in the stores and the storage tree read with the openssl command.
  std::vector<std::string> certFiles = {
      sandbox().hostPath(installed("hardDisk", "user1") + "cert.der"),
      sandbox().hostPath(installed("removable", "revokedUser") + "cert.der"),
      sandbox().hostPath(manifest.at("installed").at("siteData").get<std::string>() + "_qzvcc_.dat"),
      sandbox().hostPath(manifest.at("installed").at("npkiRoot").get<std::string>()),
      sandbox().hostPath(pki::storageTreeRoot() + "\\ca\\" + pki::dnHashHex(entity("accreditedCa").at("subject").get<std::string>()) + "\\cert.der"),
  };
  for (const auto& f : certFiles) {
    EXPECT_EQ(run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", f, "-noout"}, "x509"), 0) << f;
  }
  std::string crl = sandbox().hostPath(pki::storageTreeRoot() + "\\crl\\" +
                                       pki::dnHashHex(entity("accreditedCa").at("subject").get<std::string>()) + "\\cert.der");
  ASSERT_EQ(run({"/usr/bin/openssl", "crl", "-inform", "DER", "-in", crl, "-noout", "-text"}, "crl"), 0);
  // openssl prints "Serial Number" for a revoked entry, so this shows that the CRL lists at least
  // one certificate and is not empty.
  EXPECT_NE(sandbox().output("crl").find("Serial Number"), std::string::npos);
  EXPECT_EQ(pki::siteFolderName(kSite), "127.0.0.1_443_80_8080");
}

TEST_F(PkiTest, PrivateCaKeyManagementRsaAndStoreUsersAreMade) {
  struct Case {
    const char* id;
    const char* keyType;
    int keyId;
    int bits;
    uint32_t usage;
  };
  const Case cases[] = {
      {"privateUser", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_DIGITAL_SIGNATURE | QKA_KU_NON_REPUDIATION},
      {"user1Km", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_KEY_ENCIPHERMENT | QKA_KU_KEY_AGREEMENT},
      {"rsaUser", "RSA-2048", EVP_PKEY_RSA, 2048, QKA_KU_DIGITAL_SIGNATURE | QKA_KU_NON_REPUDIATION},
      {"keyDbUser", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_DIGITAL_SIGNATURE | QKA_KU_NON_REPUDIATION},
      {"phoneUser", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_DIGITAL_SIGNATURE | QKA_KU_NON_REPUDIATION},
      {"privateCa", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_KEY_CERT_SIGN | QKA_KU_CRL_SIGN},
      {"privateRoot", "EC-P256", EVP_PKEY_EC, 256, QKA_KU_KEY_CERT_SIGN | QKA_KU_CRL_SIGN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(entity(c.id).at("keyType"), c.keyType);
    Bytes der = cert(c.id), p8 = readHost(file(c.id, "key"));
    BIN cb = binOf(der), kb = binOf(p8);
    QKA_PKEY* pkey = nullptr;
    ASSERT_EQ(qzv_QKA_PKCS8_Decrypt(&kb, password(c.id).c_str(), &pkey), 0);
    // The kind and size of the key are read from the decrypted key itself, so a manifest whose
    // keyType text does not fit the real key would fail here.
    EXPECT_EQ(EVP_PKEY_get_base_id(pkey->key.get()), c.keyId);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey->key.get()), c.bits);
    pki::X509Ptr x = pki::decodeCertificate(der.data(), der.size());
    ASSERT_TRUE(x);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), pkey->key.get()), 1);
    qzv_QKA_PKEY_Free(pkey);
    QKA_PDU* pdu = nullptr;
    ASSERT_EQ(qzv_QKA_ASN_DecodePDU(QKA_PDU_CERTIFICATE, &cb, &pdu), 0);
    uint32_t usage = 0;
    EXPECT_EQ(qzv_QKA_PDU_GetKeyUsage(pdu, &usage), 0);
    EXPECT_EQ(usage, c.usage);
    qzv_QKA_ASN_FreePDU(pdu);
  }
  // The key-management pair: user1's subject and password, beside user1's signing pair.
  EXPECT_EQ(entity("user1Km").at("subject"), entity("user1").at("subject"));
  EXPECT_EQ(entity("user1Km").at("cert"), "users/user1/kmCert.der");
  // Both pairs share one folder and are told apart by file name: key.p8 and cert.der for signing,
  // kmKey.p8 and kmCert.der for key management.
  EXPECT_EQ(installed("keyManagement", "user1Km"), installed("hardDisk", "user1"));
  EXPECT_EQ(readHost(sandbox().hostPath(installed("removable", "user1") + "kmCert.der")), cert("user1Km"));
  // The private CA's user sits in the private folders and carries no accredited policy.
  EXPECT_EQ(installed("hardDiskPrivate", "privateUser").rfind(pki::certRoot() + "\\PRI\\Varentis_Private_Test\\USER\\", 0), 0u);
  EXPECT_EQ(entity("privateUser").at("issuer"), entity("privateCa").at("subject"));
  EXPECT_EQ(entity("privateCa").at("issuer"), entity("privateRoot").at("subject"));
  // The store users and the phone data.
  EXPECT_EQ(manifest.at("installed").at("keyDbFolder"), pki::keyDbFolder());
  EXPECT_EQ(manifest.at("installed").at("keyDb").at("keyDbUser").at("hash"),
            pki::certificateHashHex(cert("keyDbUser").data(), cert("keyDbUser").size()));
  EXPECT_EQ(readHost(sandbox().hostPath(installed("phone", "phoneUser") + "phone.dat")),
            readHost(file("phoneUser", "phoneData")));
  EXPECT_EQ(readHost(file("phoneUser", "phoneData")).size(), 32u);
}

TEST_F(PkiVerify, PrivateCaUserVerifiesAgainstItsOwnRootOnly) {
  BIN_LIST privateRoot{};
  ASSERT_EQ(pki::appendToList(&privateRoot, {cert("privateRoot")}), 0);
  BIN_LIST accreditedRoot{};
  ASSERT_EQ(pki::appendToList(&accreditedRoot, {cert("root")}), 0);
  Bytes der = cert("privateUser");
  BIN b = binOf(der);
  struct Case {
    const char* name;
    const BIN_LIST* anchors;
    int options;
    int expected;
  };
  // The intermediate CA is not passed in; it has to come from the storage tree. The first row
  // proves that the chain itself is sound, so the UNTRUSTED of the last two rows comes from the
  // anchors and not from a broken certificate. The 0x800C row fails on the policy although its
  // root is accepted.
  const Case cases[] = {
      {"own root", &privateRoot, 0x000C, 0},
      {"own root, CRLs checked", &privateRoot, 0x002C, 0},
      {"own root, accredited policy required", &privateRoot, 0x800C, QKA_VERIFY_POLICY},
      {"accredited root", &accreditedRoot, 0x000C, QKA_VERIFY_UNTRUSTED},
      {"the machine's trust roots", &trustRoots, 0x000C, QKA_VERIFY_UNTRUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qzv_QKA_VerifyCertPathEx(&b, QKA_ANY_POLICY, &storeRoots, c.anchors, c.options), c.expected);
  }
  pki::resetList(&privateRoot);
  pki::resetList(&accreditedRoot);
}

// --- Through the modules ---------------------------------------------------------------------

class PkiModules : public PkiTest {
 protected:
  std::string folder;
  void SetUp() override {
    PkiTest::SetUp();
    folder = sandbox().stagePackage();
  }
  // Records a failed load and returns an empty Module. ASSERT_TRUE cannot be used here because it
  // returns without a value, which a function with a result does not allow.
  qz::plat::Module load(const char* file) {
    auto m = qz::plat::Module::load(folder + file);
    EXPECT_TRUE(m.ok()) << file << ": error " << m.error();
    return m.ok() ? std::move(*m) : qz::plat::Module{};
  }
};

TEST_F(PkiModules, ServerCertificateCheckAsTheCallbackMakesIt) {
  using DecodeFn = int(int, const BIN*, QKA_PDU**);
  using FreePduFn = void(QKA_PDU*);
  using CertInfoFn = int(const BIN*, char**, char**, char**, int64_t*, int64_t*);
  using RdnFn = int(const char*, const char*, char*, int);
  using VerifyFn = int(const BIN*, const char*, const BIN_LIST*, const BIN_LIST*, int);
  using KindFn = int(const char*);
  using AccreditedFn = int(const BIN*);
  using TextFn = int(int, char*, int, char*, int);
  using ListFn = int(BIN_LIST*);
  using FreeFn = void(void*);
  using ListResetFn = void(BIN_LIST*);

  auto asn = load("QorixASN_v20.dll");
  auto pkc = load("QorixPKC_v20.dll");
  auto util = load("QzvUtil.dll");
  auto io = load("QorixIO_v20.dll");
  auto decode = asn.function<DecodeFn>("QKA_ASN_DecodePDU");
  auto freePdu = asn.function<FreePduFn>("QKA_ASN_FreePDU");
  auto certInfo = pkc.function<CertInfoFn>("QKA_ExtractCertInfo");
  auto rdn = pkc.function<RdnFn>("QKA_ExtractRDN");
  auto verifyPath = pkc.function<VerifyFn>("QKA_VerifyCertPathEx");
  // A uint16_t argument looks the function up by ordinal, a string by name. The checks further
  // down tie ordinals 8, 150 and 169 to their names, so a renumbered export fails there.
  auto kind = util.function<KindFn>(uint16_t{8});
  auto accredited = util.function<AccreditedFn>(uint16_t{169});
  auto text = util.function<TextFn>(uint16_t{150});
  auto storeList = util.function<ListFn>("VRQZ_GetStoreRootList");
  auto trustList = util.function<ListFn>("VRQZ_GetTrustRootList");
  auto qkaFree = io.function<FreeFn>("QKA_free");
  auto listReset = io.function<ListResetFn>("QKA_BIN_LIST_Reset");
  ASSERT_TRUE(decode && freePdu && certInfo && rdn && verifyPath && kind && accredited && text &&
              storeList && trustList && qkaFree && listReset);
  EXPECT_EQ(*util.ordinalName(8), "VRQZ_GetIssuerKind");
  EXPECT_EQ(*util.ordinalName(150), "VRQZ_GetVerifyErrorText");
  EXPECT_EQ(*util.ordinalName(169), "VRQZ_IsAccreditedServerCert");

  struct Case {
    const char* id;
    int expected;
  };
  const Case cases[] = {{"gateway", 0}, {"untrustedUser", QKA_VERIFY_UNTRUSTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes der = cert(c.id);
    BIN b = binOf(der);
    QKA_PDU* pdu = nullptr;
    ASSERT_EQ((*decode)(QKA_PDU_CERTIFICATE, &b, &pdu), 0);
    // Both strings are allocated by the call in QorixPKC_v20.dll and released through QKA_free of
    // QorixIO_v20.dll at the end of the loop, so the modules must agree on one allocator.
    char* issuer = nullptr;
    char* subject = nullptr;
    ASSERT_EQ((*certInfo)(&b, &issuer, &subject, nullptr, nullptr, nullptr), 0);
    char cn[128];
    ASSERT_EQ((*rdn)(subject, "CN", cn, sizeof cn), 0);
    int k = (*kind)(issuer);
    // Kind 0 is the accredited issuer: a certificate that passes the gateway policy check gets
    // 0x400C, another one 0x802C with the CRLs and an accredited policy required. Kinds 6 and 7
    // get 0x010C, which narrows the anchors to government roots, and the rest get the plain chain
    // and date check. For gateway k is 0 and accredited gives 1, hence the 0x400C checked below.
    int options = k == 0 ? ((*accredited)(&b) ? 0x400C : 0x802C) : (k == 6 || k == 7) ? 0x010C : 0x000C;
    BIN_LIST roots{}, trust{};
    ASSERT_EQ((*storeList)(&roots), 0);
    ASSERT_EQ((*trustList)(&trust), 0);
    int rc = (*verifyPath)(&b, QKA_ANY_POLICY, &roots, &trust, options);
    EXPECT_EQ(rc, c.expected);
    if (rc != 0) {
      char msg[256], pc[64];
      EXPECT_EQ((*text)(rc, msg, sizeof msg, pc, sizeof pc), 0);
      EXPECT_GT(std::strlen(msg), 0u);
    } else {
      EXPECT_EQ(options, 0x400C);
      EXPECT_STREQ(cn, "localhost");
    }
    (*listReset)(&roots);
    (*listReset)(&trust);
    (*qkaFree)(issuer);
    (*qkaFree)(subject);
    (*freePdu)(pdu);
  }
}

TEST_F(PkiModules, SavedSiteCertificateOpensThroughThePkcs8Module) {
  auto p8mod = load("QorixPKCS8_v20.dll");
  auto pkc = load("QorixPKC_v20.dll");
  auto decrypt = p8mod.function<int(const BIN*, const char*, QKA_PKEY**)>("QKA_PKCS8_Decrypt");
  auto freeKey = p8mod.function<void(QKA_PKEY*)>("QKA_PKEY_Free");
  auto x509New = pkc.function<int(const BIN*, QKA_X509**)>("QKA_X509_New");
  auto x509Free = pkc.function<void(QKA_X509*)>("QKA_X509_Free");
  ASSERT_TRUE(decrypt && freeKey && x509New && x509Free);
  const std::string site = manifest.at("installed").at("siteData");
  Bytes key = readHost(sandbox().hostPath(site + "_qzvck_.dat"));
  Bytes der = readHost(sandbox().hostPath(site + "_qzvcc_.dat"));
  BIN kb = binOf(key), cb = binOf(der);
  QKA_PKEY* pkey = nullptr;
  QKA_X509* x = nullptr;
  ASSERT_EQ((*decrypt)(&kb, password("user1").c_str(), &pkey), 0);
  ASSERT_EQ((*x509New)(&cb, &x), 0);
  // Reads the members of structs that the modules made, so test and modules must agree on their
  // layout. Equality shows that the saved key belongs to the saved certificate.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x->cert.get()), pkey->key.get()), 1);
  (*freeKey)(pkey);
  (*x509Free)(x);
  // The key was released just before, and pkey serves here only to receive the result.
  EXPECT_EQ((*decrypt)(&kb, "wrong", &pkey), QKA_ERR_PKCS8_PASSWORD);
}

}  // namespace
