// qz-testpki: makes the test PKI afresh, with every validity period relative to now, so the
// fixtures never expire and no key is ever committed.
//
//   qz-testpki --out DIR [--iterations N] [--install] [--removable-drive X] [--site NAME]
//
// DIR receives, per entity, cert.der, cert.pem, key.p8 (encrypted PKCS#8, PBES2 with
// PBKDF2-HMAC-SHA-256 and AES-256-CBC; N iterations, default the "Pbkdf2Iterations" setting) and
// for CAs crl.der, plus manifest.json naming every file, subject and password. Keys are ECDSA
// P-256 except the RSA-2048 user's. user1's key-management pair sits beside its signing pair as
// kmCert.der/kmKey.p8 (same password); the phone user has a phone.dat as well.
// --install writes the output into the stores of the emulated machine of the environment
// (QZ_ROOT): the NPKI root folder, the storage tree (root, the CAs, crl), the hard-disk store
// under the certificate root (accredited users, with user1's key-management pair; the private
// CA's user under "PRI"), one user in the key database "KeyDBDir30" and one in the phone store;
// --removable-drive adds the accredited users to "X:\NPKI"; --site stores user1 as the saved
// site certificate of that session name. The private root is in no trust list: whoever trusts
// it names it. The gateway's certificate names "localhost", "gateway.qorvane.test" (a name no
// resolver knows, for tests that reach the gateway only through an HTTP proxy) and 127.0.0.1.
//
// Exit status: 0 done, 2 usage, 1 any failure (with a message on stderr).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qzv/core/pki.h"

namespace {

namespace fs = std::filesystem;
namespace pki = qzv::core::pki;
using pki::Bytes;
using pki::EvpPkeyPtr;
using pki::OsslDeleter;
using pki::X509CrlPtr;
using pki::X509Ptr;
using Json = nlohmann::ordered_json;

constexpr long kDay = 24 * 60 * 60;
constexpr long kCaDays = 3650;
constexpr long kLeafDays = 365;
constexpr long kCrlDays = 30;

// What one entity is.
enum class Kind { Root, IntermediateCa, Gateway, User, KeyManagement };

// Where --install puts a user.
enum class Store { HardDisk, PrivateFolder, KeyDb, Phone, WithUser1 };

enum class KeyType { EcP256, Rsa2048 };

struct Plan {
  std::string id;          // manifest key and folder
  std::string folder;      // below --out
  Kind kind;
  std::vector<std::pair<std::string, std::string>> name;  // encoding order: C first
  std::string issuerId;    // empty: self-signed
  std::string password;
  long notBeforeOffset;    // seconds relative to now
  long notAfterOffset;
  bool revoked = false;
  Store store = Store::HardDisk;  // users only
  KeyType keyType = KeyType::EcP256;
  std::string certName = "cert";  // file names in the folder, without extension
  std::string keyName = "key";
};

struct Entity {
  const Plan* plan = nullptr;
  EvpPkeyPtr key;
  X509Ptr cert;
  Bytes certDer;
  Bytes keyP8;
  std::vector<X509*> revokedCerts;  // for CAs: what their CRL lists
  Bytes crlDer;
  Bytes phoneData;                  // the phone user's
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "qz-testpki: %s\n", why.c_str());
  std::exit(1);
}

constexpr unsigned kRsaBits = 2048;
constexpr std::size_t kPhoneDataBytes = 32;  // the phone data of the phone user: random bytes
constexpr const char* kKeyDbNickname = "keydb-user";
constexpr const char* kPhoneEntryName = "entry1";

EvpPkeyPtr newKey(KeyType type) {
  EvpPkeyPtr key(type == KeyType::Rsa2048 ? EVP_RSA_gen(kRsaBits) : EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

const char* keyTypeName(KeyType type) { return type == KeyType::Rsa2048 ? "RSA-2048" : "EC-P256"; }

void addExtension(X509* cert, X509* issuer, const char* name, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, OsslDeleter<&X509_EXTENSION_free>> ext(
      X509V3_EXT_nconf(nullptr, &ctx, name, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("extension ") + name);
}

// certificatePolicies with one policy OID (the config-string form needs a config database).
void addPolicy(X509* cert, const std::string& oid) {
  std::unique_ptr<CERTIFICATEPOLICIES, OsslDeleter<&CERTIFICATEPOLICIES_free>> policies(
      CERTIFICATEPOLICIES_new());
  POLICYINFO* info = POLICYINFO_new();
  if (!policies || !info) fail("policy");
  if (!sk_POLICYINFO_push(policies.get(), info)) {
    POLICYINFO_free(info);
    fail("policy");
  }
  ASN1_OBJECT_free(info->policyid);
  info->policyid = OBJ_txt2obj(oid.c_str(), 1);
  if (!info->policyid || X509_add1_ext_i2d(cert, NID_certificate_policies, policies.get(), 0, 0) != 1) {
    fail("policy " + oid);
  }
}

void setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, OsslDeleter<&BN_free>> bn(BN_new());
  // 127 random bits with the top bit clear: positive and never shorter than 15 bytes.
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    fail("serial number");
  }
}

X509Ptr makeCertificate(const Plan& plan, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey,
                        std::time_t now) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("certificate");
  setRandomSerial(cert.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : plan.name) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      fail("name of " + plan.id);
    }
  }
  X509* issuer = issuerCert ? issuerCert : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + plan.notBeforeOffset) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + plan.notAfterOffset) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    fail("fields of " + plan.id);
  }
  addExtension(cert.get(), issuer, "subjectKeyIdentifier", "hash");
  addExtension(cert.get(), issuer, "authorityKeyIdentifier", "keyid:always");
  const std::string accredited(pki::kDefaultAccreditedPolicy);
  const std::string gateway(pki::kDefaultGatewayPolicy);
  switch (plan.kind) {
    case Kind::Root:
    case Kind::IntermediateCa:
      addExtension(cert.get(), issuer, "basicConstraints", "critical,CA:TRUE");
      addExtension(cert.get(), issuer, "keyUsage", "critical,keyCertSign,cRLSign");
      // anyPolicy lets the policy of the leaf through the CAs of the path.
      if (plan.kind == Kind::IntermediateCa) {
        addPolicy(cert.get(), "2.5.29.32.0");
      }
      break;
    case Kind::Gateway:
      addExtension(cert.get(), issuer, "basicConstraints", "critical,CA:FALSE");
      addExtension(cert.get(), issuer, "keyUsage", "critical,digitalSignature");
      addExtension(cert.get(), issuer, "extendedKeyUsage", "serverAuth");
      addExtension(cert.get(), issuer, "subjectAltName", "DNS:localhost,DNS:gateway.qorvane.test,IP:127.0.0.1");
      addPolicy(cert.get(), gateway);
      break;
    case Kind::User:
      addExtension(cert.get(), issuer, "basicConstraints", "critical,CA:FALSE");
      addExtension(cert.get(), issuer, "keyUsage", "critical,digitalSignature,nonRepudiation");
      addExtension(cert.get(), issuer, "extendedKeyUsage", "clientAuth");
      // A private CA's user is not an accredited certificate.
      if (plan.store != Store::PrivateFolder) addPolicy(cert.get(), accredited);
      break;
    case Kind::KeyManagement:
      // keyEncipherment marks the key-management certificate for searches by usage; an EC key
      // serves it by key agreement.
      addExtension(cert.get(), issuer, "basicConstraints", "critical,CA:FALSE");
      addExtension(cert.get(), issuer, "keyUsage", "critical,keyEncipherment,keyAgreement");
      addPolicy(cert.get(), accredited);
      break;
  }
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
    fail("signature of " + plan.id);
  }
  return cert;
}

Bytes makeCrl(X509* caCert, EVP_PKEY* caKey, const std::vector<X509*>& revoked,
              std::time_t now) {
  X509CrlPtr crl(X509_CRL_new());
  std::unique_ptr<ASN1_TIME, OsslDeleter<&ASN1_TIME_free>> last(ASN1_TIME_set(nullptr, now - 3600));
  std::unique_ptr<ASN1_TIME, OsslDeleter<&ASN1_TIME_free>> next(
      ASN1_TIME_set(nullptr, now + kCrlDays * kDay));
  if (!crl || !last || !next || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert)) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
    fail("CRL fields");
  }
  for (X509* r : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    std::unique_ptr<ASN1_TIME, OsslDeleter<&ASN1_TIME_free>> when(ASN1_TIME_set(nullptr, now - 1800));
    if (!entry || !when ||
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r)) != 1 ||
        X509_REVOKED_set_revocationDate(entry, when.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      X509_REVOKED_free(entry);
      fail("CRL entry");
    }
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, caCert, nullptr, nullptr, crl.get(), 0);
  std::unique_ptr<X509_EXTENSION, OsslDeleter<&X509_EXTENSION_free>> aki(
      X509V3_EXT_nconf(nullptr, &ctx, "authorityKeyIdentifier", "keyid:always"));
  std::unique_ptr<ASN1_INTEGER, OsslDeleter<&ASN1_INTEGER_free>> number(ASN1_INTEGER_new());
  if (!aki || X509_CRL_add_ext(crl.get(), aki.get(), -1) != 1 || !number ||
      ASN1_INTEGER_set(number.get(), 1) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) != 1 ||
      X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), caKey, EVP_sha256()) <= 0) {
    fail("CRL signature");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) fail("CRL encoding");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, OsslDeleter<&BIO_free>> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void writeHostFile(const fs::path& path, const void* data, std::size_t n, bool secret) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  secret ? 0600 : 0644);
  if (fd < 0) fail("cannot write " + path.string());
  // An existing file keeps its old mode under O_CREAT: make sure keys are private.
  if (secret) ::fchmod(fd, 0600);
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w <= 0) {
      ::close(fd);
      fail("cannot write " + path.string());
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) fail("cannot write " + path.string());
}

std::string sha1Hex(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr) != 1) fail("digest");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(kDigits[md[i] >> 4]);
    s.push_back(kDigits[md[i] & 15]);
  }
  return s;
}

std::vector<Plan> plans() {
  const std::string org = "yessign";  // the accredited CA's folder name in the stores
  return {
      {"root", "root", Kind::Root,
       {{"C", "KR"}, {"O", "Varentis Test"}, {"CN", "Qorvane Test Root"}}, "", "root-Pass-1",
       -kDay, kCaDays * kDay},
      {"accreditedCa", "accredited-ca", Kind::IntermediateCa,
       {{"C", "KR"}, {"O", org}, {"CN", "Test Accredited CA"}}, "root", "ca-Pass-1", -kDay,
       (kCaDays - 1) * kDay},
      {"gateway", "gateway", Kind::Gateway,
       {{"C", "KR"}, {"O", org}, {"OU", "Gateway"}, {"CN", "localhost"}}, "accreditedCa",
       "gateway-Pass-1", -kDay, kLeafDays * kDay},
      {"user1", "users/user1", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "시험사용자1"}}, "accreditedCa",
       "user1-Pass-1", -kDay, kLeafDays * kDay},
      {"user2", "users/user2", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "Test User 2"},
        {"emailAddress", "user2@example.test"}},
       "accreditedCa", "user2-Pass-2", -kDay, kLeafDays * kDay},
      {"expiredUser", "users/expired", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "Expired User"}}, "accreditedCa",
       "expired-Pass-3", -30 * kDay, -kDay},
      {"revokedUser", "users/revoked", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "Revoked User"}}, "accreditedCa",
       "revoked-Pass-4", -kDay, kLeafDays * kDay, true},
      {"untrustedRoot", "untrusted-root", Kind::Root,
       {{"C", "KR"}, {"O", "Nowhere Test CA"}, {"CN", "Untrusted Test Root"}}, "",
       "untrusted-Pass-5", -kDay, kCaDays * kDay},
      {"untrustedUser", "users/untrusted", Kind::User,
       {{"C", "KR"}, {"O", "Nowhere Test CA"}, {"CN", "Untrusted User"}}, "untrustedRoot",
       "untrusted-Pass-6", -kDay, kLeafDays * kDay},
      // A private CA under its own root; its users go to the private folders.
      {"privateRoot", "private-root", Kind::Root,
       {{"C", "KR"}, {"O", "Varentis Private Test"}, {"CN", "Qorvane Private Root"}}, "",
       "private-root-Pass-7", -kDay, kCaDays * kDay},
      {"privateCa", "private-ca", Kind::IntermediateCa,
       {{"C", "KR"}, {"O", "Varentis Private Test"}, {"CN", "Private Test CA"}}, "privateRoot",
       "private-ca-Pass-8", -kDay, (kCaDays - 1) * kDay},
      {"privateUser", "users/private", Kind::User,
       {{"C", "KR"}, {"O", "Varentis Private Test"}, {"OU", "Personal"}, {"CN", "Private User"}},
       "privateCa", "private-Pass-9", -kDay, kLeafDays * kDay, false, Store::PrivateFolder},
      // user1's key-management pair: beside its signing pair, under the same password.
      {"user1Km", "users/user1", Kind::KeyManagement,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "시험사용자1"}}, "accreditedCa",
       "user1-Pass-1", -kDay, kLeafDays * kDay, false, Store::WithUser1, KeyType::EcP256,
       "kmCert", "kmKey"},
      {"rsaUser", "users/rsa", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "RSA Test User"}}, "accreditedCa",
       "rsa-Pass-10", -kDay, kLeafDays * kDay, false, Store::HardDisk, KeyType::Rsa2048},
      {"keyDbUser", "users/keydb", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "Key Database User"}}, "accreditedCa",
       "keydb-Pass-11", -kDay, kLeafDays * kDay, false, Store::KeyDb},
      {"phoneUser", "users/phone", Kind::User,
       {{"C", "KR"}, {"O", org}, {"OU", "Personal"}, {"CN", "Phone User"}}, "accreditedCa",
       "phone-Pass-12", -kDay, kLeafDays * kDay, false, Store::Phone},
  };
}

struct Options {
  fs::path out;
  int iterations = 0;
  bool install = false;
  std::optional<char> removableDrive;
  std::optional<std::string> site;
};

int usage() {
  std::fprintf(stderr,
               "usage: qz-testpki --out DIR [--iterations N] [--install] "
               "[--removable-drive X] [--site SESSION]\n");
  return 2;
}

std::string dnOf(const Entity& e) { return pki::nameText(X509_get_subject_name(e.cert.get())); }

// A user's signing pair into a folder store; user1's key-management pair goes with it.
std::string putUser(const std::string& base, const Entity& e, const Entity* km) {
  std::string folder;
  if (pki::putUserCertKey(base, e.certDer, e.keyP8, &folder) != 0) {
    fail("cannot install " + e.plan->id + " into " + base);
  }
  if (km && (pki::writeFile(folder + "kmCert.der", km->certDer, false) != 0 ||
             pki::writeFile(folder + "kmKey.p8", km->keyP8, true) != 0)) {
    fail("cannot install the key-management pair of " + e.plan->id);
  }
  return folder;
}

void install(const Options& opt, const std::map<std::string, Entity>& all,
             const std::vector<Plan>& list, Json& manifest) {
  Json installed = Json::object();
  const Entity& root = all.at("root");
  const Entity& ca = all.at("accreditedCa");
  // The root is an NPKI root file (so it is a trust root and, by default, an accredited root)
  // and a "root" entry of the storage tree; the CAs are intermediates of the storage tree.
  std::string npkiFile = pki::npkiRoot() + "\\KISA\\" + sha1Hex(root.certDer) + "_1.der";
  if (pki::makeFolders(pki::npkiRoot() + "\\KISA") != 0 ||
      pki::writeFile(npkiFile, root.certDer, false) != 0) {
    fail("cannot install the NPKI root");
  }
  installed["npkiRoot"] = npkiFile;
  const Entity& privateCa = all.at("privateCa");
  if (pki::putIntoStorage(1, dnOf(root), root.certDer) != 0 ||
      pki::putIntoStorage(2, dnOf(ca), ca.certDer) != 0 ||
      pki::putIntoStorage(2, dnOf(privateCa), privateCa.certDer) != 0) {
    fail("cannot install the storage tree");
  }
  installed["storageTree"] = pki::storageTreeRoot();
  for (const auto& plan : list) {
    const Entity& e = all.at(plan.id);
    if (!e.crlDer.empty()) {
      if (pki::putIntoStorage(6, dnOf(e), e.crlDer) != 0) fail("cannot install a CRL");
    }
  }
  Json hard = Json::object();
  Json hardPrivate = Json::object();
  Json removable = Json::object();
  Json keyDb = Json::object();
  Json phone = Json::object();
  Json keyManagement = Json::object();
  const Entity& user1Km = all.at("user1Km");
  for (const auto& plan : list) {
    if (plan.kind != Kind::User) continue;
    const Entity& e = all.at(plan.id);
    const Entity* km = plan.id == "user1" ? &user1Km : nullptr;
    switch (plan.store) {
      case Store::HardDisk: {
        hard[plan.id] = putUser(pki::certRoot(), e, km);
        if (km) keyManagement[user1Km.plan->id] = hard[plan.id];
        if (opt.removableDrive) {
          removable[plan.id] = putUser(std::string(1, *opt.removableDrive) + ":\\NPKI", e, km);
        }
        break;
      }
      case Store::PrivateFolder:
        hardPrivate[plan.id] = putUser(pki::certRoot() + "\\PRI", e, nullptr);
        break;
      case Store::KeyDb: {
        const std::string hash = pki::certificateHashHex(e.certDer.data(), e.certDer.size());
        if (pki::keyDbWriteCertificate(pki::kKeyDbUserType, kKeyDbNickname, e.certDer, true) != 0 ||
            pki::keyDbWriteKey(hash, e.keyP8) != 0 ||
            pki::keyDbLink(hash, kKeyDbNickname, pki::KeyUse::Sign) != 0) {
          fail("cannot install " + plan.id + " into the key database");
        }
        keyDb[plan.id] = {{"type", std::string(pki::kKeyDbUserType)},
                          {"nickname", kKeyDbNickname},
                          {"hash", hash}};
        break;
      }
      case Store::Phone: {
        std::string folder;
        if (pki::putPhoneEntry(pki::kPhoneStorageService, kPhoneEntryName, e.certDer, e.keyP8,
                               e.phoneData, &folder) != 0) {
          fail("cannot install " + plan.id + " into the phone store");
        }
        phone[plan.id] = folder;
        break;
      }
      case Store::WithUser1:
        break;
    }
  }
  installed["certRoot"] = pki::certRoot();
  installed["hardDisk"] = hard;
  installed["hardDiskPrivate"] = hardPrivate;
  installed["keyManagement"] = keyManagement;
  installed["keyDbFolder"] = pki::keyDbFolder();
  installed["keyDb"] = keyDb;
  installed["phoneStore"] = pki::phoneStoreRoot();
  installed["phone"] = phone;
  if (opt.removableDrive) installed["removable"] = removable;
  if (opt.site) {
    const Entity& u = all.at("user1");
    if (pki::putSiteCertKey(*opt.site, u.certDer, u.keyP8) != 0) fail("cannot install the site copy");
    installed["siteData"] = pki::siteDataFolder(*opt.site);
  }
  manifest["installed"] = installed;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--out") {
      opt.out = value();
    } else if (a == "--iterations") {
      opt.iterations = std::atoi(value().c_str());
      if (opt.iterations < pki::kMinPbkdf2Iterations || opt.iterations > pki::kMaxPbkdf2Iterations) {
        return usage();
      }
    } else if (a == "--install") {
      opt.install = true;
    } else if (a == "--removable-drive") {
      std::string d = value();
      if (d.empty() || !std::isalpha(static_cast<unsigned char>(d[0]))) return usage();
      opt.removableDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
    } else if (a == "--site") {
      opt.site = value();
      if (pki::siteFolderName(*opt.site).empty()) return usage();
    } else {
      return usage();
    }
  }
  if (opt.out.empty()) return usage();
  if (opt.iterations == 0) opt.iterations = pki::pbkdf2Iterations();

  const std::time_t now = std::time(nullptr);
  const std::vector<Plan> list = plans();
  std::map<std::string, Entity> all;
  for (const auto& plan : list) {
    Entity e;
    e.plan = &plan;
    e.key = newKey(plan.keyType);
    Entity* issuer = plan.issuerId.empty() ? nullptr : &all.at(plan.issuerId);
    e.cert = makeCertificate(plan, e.key.get(), issuer ? issuer->cert.get() : nullptr,
                             issuer ? issuer->key.get() : nullptr, now);
    e.certDer = pki::encodeCertificate(e.cert.get());
    if (pki::encryptKey(e.key.get(), plan.password, opt.iterations, e.keyP8) != 0) {
      fail("key encryption of " + plan.id);
    }
    if (plan.revoked && issuer) issuer->revokedCerts.push_back(e.cert.get());
    if (plan.store == Store::Phone) {
      e.phoneData.resize(kPhoneDataBytes);
      if (RAND_bytes(e.phoneData.data(), static_cast<int>(e.phoneData.size())) != 1) fail("random");
    }
    all.emplace(plan.id, std::move(e));
  }

  Json manifest;
  manifest["version"] = 1;
  manifest["generatedAt"] = static_cast<long long>(now);
  manifest["pbkdf2Iterations"] = opt.iterations;
  manifest["policies"] = {{"accredited", std::string(pki::kDefaultAccreditedPolicy)},
                          {"gateway", std::string(pki::kDefaultGatewayPolicy)}};
  Json entities = Json::object();
  for (const auto& plan : list) {
    Entity& e = all.at(plan.id);
    if (plan.kind == Kind::Root || plan.kind == Kind::IntermediateCa) {
      e.crlDer = makeCrl(e.cert.get(), e.key.get(), e.revokedCerts, now);
    }
    fs::path dir = opt.out / plan.folder;
    std::string pem = pemOf(e.cert.get());
    const std::string certDer = plan.certName + ".der", certPem = plan.certName + ".pem";
    const std::string keyP8 = plan.keyName + ".p8";
    writeHostFile(dir / certDer, e.certDer.data(), e.certDer.size(), false);
    writeHostFile(dir / certPem, pem.data(), pem.size(), false);
    writeHostFile(dir / keyP8, e.keyP8.data(), e.keyP8.size(), true);
    Json j;
    j["cert"] = plan.folder + "/" + certDer;
    j["certPem"] = plan.folder + "/" + certPem;
    j["key"] = plan.folder + "/" + keyP8;
    j["password"] = plan.password;
    j["keyType"] = keyTypeName(plan.keyType);
    if (!e.phoneData.empty()) {
      writeHostFile(dir / "phone.dat", e.phoneData.data(), e.phoneData.size(), true);
      j["phoneData"] = plan.folder + "/phone.dat";
    }
    j["subject"] = pki::nameText(X509_get_subject_name(e.cert.get()));
    j["issuer"] = pki::nameText(X509_get_issuer_name(e.cert.get()));
    j["notBefore"] = static_cast<long long>(now + plan.notBeforeOffset);
    j["notAfter"] = static_cast<long long>(now + plan.notAfterOffset);
    j["revoked"] = plan.revoked;
    if (!e.crlDer.empty()) {
      writeHostFile(dir / "crl.der", e.crlDer.data(), e.crlDer.size(), false);
      j["crl"] = plan.folder + "/crl.der";
    }
    entities[plan.id] = j;
  }
  // The gateway's chain as a TLS server sends it: its certificate, then the accredited CA.
  std::string chain = pemOf(all.at("gateway").cert.get()) + pemOf(all.at("accreditedCa").cert.get());
  writeHostFile(opt.out / "gateway/chain.pem", chain.data(), chain.size(), false);
  entities["gateway"]["chainPem"] = "gateway/chain.pem";
  manifest["entities"] = entities;

  if (opt.install) install(opt, all, list, manifest);

  std::string text = manifest.dump(2) + "\n";
  // The manifest names the passwords of throwaway keys: private to the user, like the keys.
  writeHostFile(opt.out / "manifest.json", text.data(), text.size(), true);
  return 0;
}
