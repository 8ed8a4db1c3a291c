// The certificate library: kept certificate contexts, the settings handed over by the session
// manager, and the transfer of the older bank key database into the hard-disk store.
//
// Certificates and keys are made fresh by qz-testpki in each sandbox; the stored keys are
// checked with the openssl command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/module.h"
#include "qz/testing/sandbox.h"
#include "qzv/certmng.h"
#include "qzv/core/certmng.h"
#include "qzv/core/pki.h"
#include "qzv/pki.h"
#include "qzv/records.h"

extern "C" {
int qzv_VRQZ_SetKeyDBDir(const char*);
int qzv_VRQZ_SetPKCS11ModuleName(const char*);
int qzv_VRQZ_SetPhoneServiceData(const char*, int);
int qzv_VRQZ_KeepCertContext(const char*, const CertContext*);
int qzv_VRQZ_ForgetCertContext(const char*);
void qzv_VRQZ_FreeCertKeyDerData(BIN*, BIN*);
void qzv_VRQZ_FreeCertList(BIN_LIST*);
int qzv_VRQZ_ListLegacyDb(const char*, BIN_LIST*);
int qzv_VRQZ_FindLegacyKeyByHash(const char*, const BIN*, BIN*);
int qzv_VRQZ_StoreCertKey(const BIN*, const BIN*, const char*);
}

namespace {

namespace cm = qzv::core::certmng;
namespace pki = qzv::core::pki;
using Bytes = qzv::core::Bytes;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kKeyFolder = "C:\\QorixSSL\\Key\\";

Bytes readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeHost(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
BIN binOf(const Bytes& b) { return BIN{static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }
Bytes bytesOf(const BIN& b) { return Bytes(b.data, b.data + b.length); }
cm::CertHash sha256(const Bytes& b) {
  cm::CertHash h{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), h.data(), &n, EVP_sha256(), nullptr), 1);
  return h;
}

// --- Kept certificate contexts -------------------------------------------------------------------

CertContext contextWith(int location, const char* phoneData) {
  CertContext c{};
  c.location = location;
  c.phoneDataLength = static_cast<uint32_t>(std::strlen(phoneData));
  std::memcpy(c.phoneData, phoneData, c.phoneDataLength);
  std::strcpy(c.sessionName, "ignored by the library");
  c.release = [](CertContext*) {};
  return c;
}

class CertMngContexts : public qz::testing::SandboxTest {
 protected:
  void TearDown() override {
    qzv_VRQZ_ForgetCertContext(nullptr);
    SandboxTest::TearDown();
  }
};

TEST_F(CertMngContexts, KeptCopyIsIndependentOfTheCallersRecord) {
  CertContext mine = contextWith(8, "token:softhsm;label=Test;id=01");
  ASSERT_EQ(qzv_VRQZ_KeepCertContext("bank.test:443:80", &mine), 0);
  const CertContext original = mine;
  std::memset(&mine, 0xA5, sizeof mine);  // the caller wipes its record right after the call

  CertContext kept{};
  ASSERT_TRUE(cm::findKeptCertContext("bank.test:443:80", kept));
  EXPECT_EQ(kept.location, 8);
  ASSERT_EQ(kept.phoneDataLength, original.phoneDataLength);
  EXPECT_EQ(std::memcmp(kept.phoneData, original.phoneData, original.phoneDataLength), 0);
  EXPECT_EQ(kept.release, nullptr) << "the caller's entry points are not kept";

  // Keeping again under the same name replaces the copy.
  CertContext second = contextWith(9, "phone");
  ASSERT_EQ(qzv_VRQZ_KeepCertContext("bank.test:443:80", &second), 0);
  ASSERT_TRUE(cm::findKeptCertContext("bank.test:443:80", kept));
  EXPECT_EQ(kept.location, 9);
  EXPECT_EQ(kept.phoneDataLength, 5u);
}

TEST_F(CertMngContexts, ForgetByNameAndAll) {
  const char* names[] = {"a.test:443:80", "&b.test:443:80", "c.test:443:80,8080:42"};
  auto keepAll = [&] {
    for (const char* n : names) {
      CertContext c = contextWith(8, n);
      ASSERT_EQ(qzv_VRQZ_KeepCertContext(n, &c), 0) << n;
    }
  };
  auto keptNames = [&] {
    std::vector<std::string> out;
    CertContext c{};
    for (const char* n : names) {
      if (cm::findKeptCertContext(n, c)) out.push_back(n);
    }
    return out;
  };
  keepAll();
  ASSERT_EQ(qzv_VRQZ_ForgetCertContext("&b.test:443:80"), 0);
  EXPECT_EQ(keptNames(), (std::vector<std::string>{names[0], names[2]}));
  EXPECT_EQ(qzv_VRQZ_ForgetCertContext("never.kept:1:2"), 0);
  EXPECT_EQ(qzv_VRQZ_ForgetCertContext(""), 0);
  EXPECT_TRUE(keptNames().empty());
  keepAll();
  EXPECT_EQ(qzv_VRQZ_ForgetCertContext(nullptr), 0);
  EXPECT_TRUE(keptNames().empty());
}

TEST_F(CertMngContexts, RefusedArguments) {
  CertContext good = contextWith(8, "x");
  CertContext liar = good;
  liar.phoneDataLength = QZV_CERTCTX_PHONE_DATA + 1;
  const std::string longName(QZV_CM_MAX_SESSION_NAME + 1, 'n');
  struct Case {
    const char* name;
    const CertContext* context;
  } cases[] = {{nullptr, &good}, {"", &good}, {"a:1:2", nullptr}, {"a:1:2", &liar},
               {longName.c_str(), &good}, {";;not-an-encoded-value", &good}};
  for (const auto& c : cases) {
    EXPECT_EQ(qzv_VRQZ_KeepCertContext(c.name, c.context), QZV_CM_BAD_ARGUMENT)
        << (c.name ? std::string(c.name).substr(0, 24) : "NULL");
  }
  CertContext none{};
  EXPECT_FALSE(cm::findKeptCertContext("a:1:2", none));
}

// --- Settings ----------------------------------------------------------------------------------

TEST(CertMngSettings, ArgumentTable) {
  const std::string tooLong(QZV_CM_MAX_FOLDER + 1, 'k');
  EXPECT_EQ(qzv_VRQZ_SetKeyDBDir(nullptr), QZV_CM_BAD_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_SetKeyDBDir(""), QZV_CM_BAD_ARGUMENT);
  EXPECT_EQ(qzv_VRQZ_SetKeyDBDir(tooLong.c_str()), QZV_CM_BAD_ARGUMENT);
  ASSERT_EQ(qzv_VRQZ_SetKeyDBDir("D:\\keys\\"), 0);
  EXPECT_EQ(cm::keyDbFolder(), "D:\\keys\\");

  struct Case {
    int kind;
    int rc;
  } kinds[] = {{16, 0}, {32, 0}, {0, QZV_CM_BAD_ARGUMENT}, {1, QZV_CM_BAD_ARGUMENT},
               {48, QZV_CM_BAD_ARGUMENT}};
  for (const auto& c : kinds) {
    EXPECT_EQ(qzv_VRQZ_SetPhoneServiceData("svc", c.kind), c.rc) << c.kind;
  }
  ASSERT_EQ(qzv_VRQZ_SetPhoneServiceData("kind two", 32), 0);
  EXPECT_EQ(cm::phoneServiceData(32), "kind two");
  ASSERT_EQ(qzv_VRQZ_SetPhoneServiceData(nullptr, 32), 0);
  EXPECT_EQ(cm::phoneServiceData(32), std::nullopt);
  EXPECT_EQ(cm::phoneServiceData(16), "svc");
  const std::string longPhone(QZV_CM_MAX_PHONE_SERVICE + 1, 'p');
  EXPECT_EQ(qzv_VRQZ_SetPhoneServiceData(longPhone.c_str(), 16), QZV_CM_BAD_ARGUMENT);
  EXPECT_EQ(cm::phoneServiceData(16), "svc");
}

class CertMngPkcs11 : public qz::testing::SandboxTest {};

TEST_F(CertMngPkcs11, ModuleNameOverridesTheSettingUntilCleared) {
  sandbox().setEnv("QZ_Pkcs11Module", "/usr/lib/configured.so");
  EXPECT_EQ(cm::pkcs11ModuleName(), "/usr/lib/configured.so");
  ASSERT_EQ(qzv_VRQZ_SetPKCS11ModuleName("/usr/lib/softhsm/libsofthsm2.so"), 0);
  EXPECT_EQ(cm::pkcs11ModuleName(), "/usr/lib/softhsm/libsofthsm2.so");
  const std::string tooLong(QZV_CM_MAX_MODULE_NAME + 1, 'm');
  EXPECT_EQ(qzv_VRQZ_SetPKCS11ModuleName(tooLong.c_str()), QZV_CM_BAD_ARGUMENT);
  EXPECT_EQ(cm::pkcs11ModuleName(), "/usr/lib/softhsm/libsofthsm2.so");
  ASSERT_EQ(qzv_VRQZ_SetPKCS11ModuleName(nullptr), 0);
  EXPECT_EQ(cm::pkcs11ModuleName(), "/usr/lib/configured.so");
}

// --- Older database format -------------------------------------------------------------------

TEST(CertMngLegacyFormat, LengthsAreLittleEndian) {
  EXPECT_EQ(cm::encodeLegacyUserDb({Bytes{0xAA, 0xBB, 0xCC}}),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
  std::vector<Bytes> certs;
  ASSERT_EQ(cm::parseLegacyUserDb(Bytes{0x01, 0x01, 0x00, 0x00, 0x00}, certs), QZV_CM_DB_CORRUPT)
      << "a length of 257 read as big-endian would be 0x01010000";
  Bytes big = {0x01, 0x01, 0x00, 0x00};
  big.resize(4 + 257, 0x5A);
  ASSERT_EQ(cm::parseLegacyUserDb(big, certs), 0);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].size(), 257u);
}

TEST(CertMngLegacyFormat, CorruptAndTruncatedFilesTable) {
  auto le = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes hash(32, 0x11);
  const Bytes body(10, 0x22);
  Bytes manyUsers;
  for (unsigned i = 0; i <= QZV_CM_MAX_LEGACY_ENTRIES; ++i) manyUsers = cat({manyUsers, le(1), Bytes{0x30}});

  struct Case {
    const char* what;
    bool keyDb;
    Bytes file;
    int rc;
    std::size_t entries;
  } cases[] = {
      {"empty user file", false, {}, 0, 0},
      {"two user entries", false, cat({le(10), body, le(1), Bytes{0x30}}), 0, 2},
      {"length cut short", false, Bytes{0x0A, 0x00, 0x00}, QZV_CM_DB_CORRUPT, 0},
      {"entry runs past the end", false, cat({le(11), body}), QZV_CM_DB_CORRUPT, 0},
      {"good entry then a cut one", false, cat({le(10), body, le(10), Bytes{1, 2}}), QZV_CM_DB_CORRUPT, 0},
      {"zero length", false, le(0), QZV_CM_DB_CORRUPT, 0},
      {"length 0xFFFFFFFF", false, cat({le(0xFFFFFFFFu), body}), QZV_CM_DB_CORRUPT, 0},
      {"certificate over its limit", false, cat({le(64 * 1024 + 1), Bytes(64 * 1024 + 1, 0x30)}),
       QZV_CM_DB_CORRUPT, 0},
      {"too many entries", false, manyUsers, QZV_CM_DB_CORRUPT, 0},
      {"empty key file", true, {}, 0, 0},
      {"one key entry", true, cat({hash, le(10), body}), 0, 1},
      {"hash cut short", true, Bytes(20, 0x11), QZV_CM_DB_CORRUPT, 0},
      {"hash without a length", true, cat({hash, Bytes{0x0A, 0x00}}), QZV_CM_DB_CORRUPT, 0},
      {"key runs past the end", true, cat({hash, le(11), body}), QZV_CM_DB_CORRUPT, 0},
      {"key over its limit", true, cat({hash, le(16 * 1024 + 1), Bytes(16 * 1024 + 1, 0x30)}),
       QZV_CM_DB_CORRUPT, 0},
      {"zero-length key", true, cat({hash, le(0)}), QZV_CM_DB_CORRUPT, 0},
  };
  for (const auto& c : cases) {
    if (c.keyDb) {
      std::vector<cm::LegacyKeyEntry> keys;
      EXPECT_EQ(cm::parseLegacyKeyDb(c.file, keys), c.rc) << c.what;
      EXPECT_EQ(keys.size(), c.entries) << c.what;
    } else {
      std::vector<Bytes> certs;
      EXPECT_EQ(cm::parseLegacyUserDb(c.file, certs), c.rc) << c.what;
      EXPECT_EQ(certs.size(), c.entries) << c.what;
    }
  }
}

// --- Older database with real certificates -------------------------------------------------------

class CertMngLegacy : public qz::testing::SandboxTest {
 protected:
  std::string out;         // qz-testpki output (host)
  std::string keyFolder;   // host folder of kKeyFolder
  Json manifest;

  void SetUp() override {
    SandboxTest::SetUp();
    out = sandbox().dir() + "/pki";
    ASSERT_EQ(run({std::string(QZ_BINARY_DIR) + "/bin/qz-testpki", "--out", out, "--iterations", "1000"},
                  "testpki"),
              0)
        << sandbox().output("testpki", true);
    std::ifstream in(out + "/manifest.json");
    manifest = Json::parse(in);
    keyFolder = sandbox().hostPath(kKeyFolder);
    fs::create_directories(keyFolder);
  }

  int run(const std::vector<std::string>& argv, const std::string& name) {
    qz::testing::SpawnOptions o;
    o.outputName = name;
    pid_t pid = sandbox().spawn(argv, o);
    auto st = sandbox().waitFor(pid, std::chrono::seconds(60));
    if (!st || !st->exited) return -1;
    return st->code;
  }
  std::string file(const std::string& id, const char* what) {
    return out + "/" + manifest.at("entities").at(id).at(what).get<std::string>();
  }
  Bytes cert(const std::string& id) { return readHost(file(id, "cert")); }
  Bytes key(const std::string& id) { return readHost(file(id, "key")); }
  std::string password(const std::string& id) {
    return manifest.at("entities").at(id).at("password").get<std::string>();
  }
  // The older database: certificates in order, keys filed under the hash of a certificate.
  void writeDb(const std::vector<std::string>& users,
               const std::vector<std::pair<std::string, std::string>>& keyOfCert) {
    std::vector<Bytes> certs;
    for (const auto& u : users) certs.push_back(cert(u));
    std::vector<cm::LegacyKeyEntry> keys;
    for (const auto& [certId, keyId] : keyOfCert) keys.push_back({sha256(cert(certId)), key(keyId)});
    writeHost(keyFolder + "/" QZV_LEGACY_USER_DB, cm::encodeLegacyUserDb(certs));
    writeHost(keyFolder + "/" QZV_LEGACY_KEY_DB, cm::encodeLegacyKeyDb(keys));
  }
  // The host path of the stored key of a certificate in the hard-disk store.
  std::string storedKey(const Bytes& certDer) {
    pki::X509Ptr x = pki::decodeCertificate(certDer.data(), certDer.size());
    return sandbox().hostPath(pki::userFolder(pki::certRoot(), x.get()) + "key.p8");
  }
  bool opensWithOpenssl(const std::string& keyPath, const std::string& pass) {
    return run({"/usr/bin/openssl", "pkcs8", "-inform", "DER", "-in", keyPath, "-passin", "pass:" + pass,
                "-out", sandbox().dir() + "/plain.pem"},
               "pkcs8") == 0;
  }
};

TEST_F(CertMngLegacy, ListAndFindByHash) {
  writeDb({"user1", "user2", "expiredUser"}, {{"user2", "user2"}, {"user1", "user1"}});
  BIN_LIST list{};
  ASSERT_EQ(qzv_VRQZ_ListLegacyDb(kKeyFolder, &list), 0);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(bytesOf(list.items[0]), cert("user1"));
  EXPECT_EQ(bytesOf(list.items[2]), cert("expiredUser"));
  qzv_VRQZ_FreeCertList(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.items, nullptr);

  // The folder is taken with or without its final "\".
  struct Case {
    const char* certId;
    const char* folder;
    int rc;
    const char* keyId;
  } cases[] = {{"user1", kKeyFolder, 0, "user1"},
               {"user2", "C:\\QorixSSL\\Key", 0, "user2"},
               {"expiredUser", kKeyFolder, QZV_CM_NOT_FOUND, nullptr}};
  for (const auto& c : cases) {
    const cm::CertHash h = sha256(cert(c.certId));
    BIN hash{static_cast<uint32_t>(h.size()), const_cast<uint8_t*>(h.data())};
    BIN found{};
    EXPECT_EQ(qzv_VRQZ_FindLegacyKeyByHash(c.folder, &hash, &found), c.rc) << c.certId;
    if (c.keyId) {
      EXPECT_EQ(bytesOf(found), key(c.keyId)) << c.certId;
    } else {
      EXPECT_EQ(found.data, nullptr);
    }
    qzv_VRQZ_FreeCertKeyDerData(nullptr, &found);
    EXPECT_EQ(found.data, nullptr);
  }
  BIN shortHash{31, const_cast<uint8_t*>(cert("user1").data())};
  BIN found{};
  EXPECT_EQ(qzv_VRQZ_FindLegacyKeyByHash(kKeyFolder, &shortHash, &found), QZV_CM_BAD_ARGUMENT);
}

TEST_F(CertMngLegacy, DamagedOrMissingFilesGiveCodesAndNoEntries) {
  const std::string userDb = keyFolder + "/" QZV_LEGACY_USER_DB;
  BIN_LIST list{};
  EXPECT_EQ(qzv_VRQZ_ListLegacyDb(kKeyFolder, &list), QZV_CM_NOT_FOUND);
  EXPECT_EQ(qzv_VRQZ_ListLegacyDb(kKeyFolder, nullptr), QZV_CM_BAD_ARGUMENT);

  // A certificate entry whose announced length runs past the end of the file.
  Bytes cut = cm::encodeLegacyUserDb({cert("user1")});
  cut.resize(cut.size() - 1);
  writeHost(userDb, cut);
  EXPECT_EQ(qzv_VRQZ_ListLegacyDb(kKeyFolder, &list), QZV_CM_DB_CORRUPT);
  EXPECT_EQ(list.count, 0u);

  // A file over the size limit is refused before it is read.
  writeHost(userDb, {});
  ASSERT_EQ(::truncate(userDb.c_str(), QZV_CM_MAX_LEGACY_DB + 1), 0);
  EXPECT_EQ(qzv_VRQZ_ListLegacyDb(kKeyFolder, &list), QZV_CM_DB_CORRUPT);
  EXPECT_EQ(list.count, 0u);

  writeHost(keyFolder + "/" QZV_LEGACY_KEY_DB, Bytes(40, 0x11));
  const cm::CertHash h = sha256(cert("user1"));
  BIN hash{static_cast<uint32_t>(h.size()), const_cast<uint8_t*>(h.data())};
  BIN found{};
  EXPECT_EQ(qzv_VRQZ_FindLegacyKeyByHash(kKeyFolder, &hash, &found), QZV_CM_DB_CORRUPT);
  EXPECT_EQ(found.data, nullptr);
}

TEST_F(CertMngLegacy, PairCheckAndStoreTable) {
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  struct Case {
    const char* what;
    const char* certId;
    Bytes keyBytes;
    std::string pass;  // "" = none
    int rc;
  } cases[] = {
      {"someone else's key", "user2", key("user1"), password("user1"), QZV_CM_KEY_MISMATCH},
      {"wrong password", "user1", key("user1"), "not-the-password", QKA_ERR_PKCS8_PASSWORD},
      {"not a key structure", "user1", garbage, "", QKA_ERR_DECODE},
      {"not a key structure, with a password", "user1", garbage, password("user1"), QKA_ERR_DECODE},
      {"matching pair", "user1", key("user1"), password("user1"), 0},
      {"the same pair again", "user1", key("user1"), password("user1"), 0},
      {"matching pair without a password", "user2", key("user2"), "", 0},
  };
  for (const auto& c : cases) {
    const Bytes certDer = cert(c.certId);
    BIN cb = binOf(certDer);
    BIN kb = binOf(c.keyBytes);
    EXPECT_EQ(qzv_VRQZ_StoreCertKey(&cb, &kb, c.pass.empty() ? nullptr : c.pass.c_str()), c.rc) << c.what;
  }
  // The refused pair left nothing behind for user2 before its own pair was stored; the stored
  // keys are the standard form.
  EXPECT_TRUE(opensWithOpenssl(storedKey(cert("user1")), password("user1")));
  EXPECT_TRUE(opensWithOpenssl(storedKey(cert("user2")), password("user2")));
  struct stat st {};
  ASSERT_EQ(::stat(storedKey(cert("user1")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A different certificate already in the subject's folder is never replaced.
  const std::string certPath = fs::path(storedKey(cert("user1"))).parent_path() / "cert.der";
  writeHost(certPath, cert("expiredUser"));
  const Bytes c1 = cert("user1");
  BIN cb = binOf(c1);
  const Bytes k1 = key("user1");
  BIN kb = binOf(k1);
  EXPECT_EQ(qzv_VRQZ_StoreCertKey(&cb, &kb, password("user1").c_str()), QZV_CM_EXISTS);
  EXPECT_EQ(readHost(certPath), cert("expiredUser"));
}

// --- Through QzvCertMng.dll ------------------------------------------------------------------------

class CertMngModule : public CertMngLegacy {
 protected:
  std::string folder;
  void SetUp() override {
    CertMngLegacy::SetUp();
    folder = sandbox().stagePackage();
  }
  qz::plat::Module load(const char* name) {
    auto m = qz::plat::Module::load(folder + name);
    EXPECT_TRUE(m.ok()) << name << ": error " << m.error();
    return m.ok() ? std::move(*m) : qz::plat::Module{};
  }
};

TEST_F(CertMngModule, OrdinalsReachTheirFunctions) {
  auto lib = load("QzvCertMng.dll");
  EXPECT_EQ(*lib.ordinalName(123), "VRQZ_SetPKCS11ModuleName");
  EXPECT_EQ(*lib.ordinalName(159), "VRQZ_SetPhoneServiceData");
  auto setModule = lib.function<int(const char*)>(uint16_t{123});
  auto setPhone = lib.function<int(const char*, int)>(uint16_t{159});
  ASSERT_TRUE(setModule && setPhone);
  ASSERT_EQ((*setModule)("/opt/token/module.so"), 0);
  EXPECT_EQ(cm::pkcs11ModuleName(), "/opt/token/module.so");
  ASSERT_EQ((*setPhone)("service-16", 16), 0);
  EXPECT_EQ(cm::phoneServiceData(16), "service-16");
  EXPECT_EQ((*setPhone)("service-8", 8), QZV_CM_BAD_ARGUMENT);
  EXPECT_EQ((*setModule)(nullptr), 0);
}

// The session manager's start-up transfer: key folder, list, hash, find, store; a certificate
// without a key is skipped.
TEST_F(CertMngModule, StartUpTransferStoresEveryPairItFinds) {
  writeDb({"user1", "revokedUser", "user2"}, {{"user1", "user1"}, {"user2", "user2"}});
  auto lib = load("QzvCertMng.dll");
  auto crypto = load("QorixCrypto_v20.dll");
  auto setDir = lib.function<int(const char*)>("VRQZ_SetKeyDBDir");
  auto list = lib.function<int(const char*, BIN_LIST*)>("VRQZ_ListLegacyDb");
  auto find = lib.function<int(const char*, const BIN*, BIN*)>("VRQZ_FindLegacyKeyByHash");
  auto store = lib.function<int(const BIN*, const BIN*, const char*)>("VRQZ_StoreCertKey");
  auto freeDer = lib.function<void(BIN*, BIN*)>("VRQZ_FreeCertKeyDerData");
  auto freeList = lib.function<void(BIN_LIST*)>("VRQZ_FreeCertList");
  auto keep = lib.function<int(const char*, const CertContext*)>("VRQZ_KeepCertContext");
  auto forget = lib.function<int(const char*)>("VRQZ_ForgetCertContext");
  auto hash = crypto.function<int(int, const BIN*, BIN*)>("QKA_Hash");
  ASSERT_TRUE(setDir && list && find && store && freeDer && freeList && keep && forget && hash);

  ASSERT_EQ((*setDir)(kKeyFolder), 0);
  BIN_LIST certs{};
  ASSERT_EQ((*list)(nullptr, &certs), 0);
  ASSERT_EQ(certs.count, 3u);
  std::vector<int> results;
  for (uint32_t i = 0; i < certs.count; ++i) {
    BIN digest{};
    ASSERT_EQ((*hash)(3, &certs.items[i], &digest), 0);
    BIN encKey{};
    int rc = (*find)(nullptr, &digest, &encKey);
    if (rc == 0) rc = (*store)(&certs.items[i], &encKey, nullptr);
    results.push_back(rc);
    (*freeDer)(&digest, &encKey);
  }
  (*freeList)(&certs);
  EXPECT_EQ(results, (std::vector<int>{0, QZV_CM_NOT_FOUND, 0}));
  EXPECT_TRUE(opensWithOpenssl(storedKey(cert("user1")), password("user1")));
  EXPECT_TRUE(opensWithOpenssl(storedKey(cert("user2")), password("user2")));
  EXPECT_FALSE(fs::exists(storedKey(cert("revokedUser"))));

  // The kept contexts by name through the module as well.
  CertContext c = contextWith(8, "ref");
  ASSERT_EQ((*keep)("site.test:443:80", &c), 0);
  CertContext kept{};
  EXPECT_TRUE(cm::findKeptCertContext("site.test:443:80", kept));
  ASSERT_EQ((*forget)(""), 0);
  EXPECT_FALSE(cm::findKeptCertContext("site.test:443:80", kept));
}

}  // namespace
