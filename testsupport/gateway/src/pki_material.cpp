// The gateway's certificate material from a qz-testpki folder (see qz/gateway/pki_material.h).
#include "qz/gateway/pki_material.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "qz/gateway/net.h"

namespace qz::gateway {
namespace {

namespace pki = qzv::core::pki;
using Json = nlohmann::json;

// Loads the gateway's certificate, chain and key, the root, the intermediate and the CRLs from the
// folder that manifest.json describes. loadPkiMaterial resolves each manifest entry to a file
// below that folder and gathers the parts in a local value, which replaces out only when it is
// complete. The helpers answer an unusable entry with an empty path, a null certificate or an
// empty list, and the loader turns that into a reason. Only the chain may be absent without an
// error.
std::filesystem::path entityFile(const std::filesystem::path& dir, const Json& entity,
                                 const char* what) {
  const auto it = entity.find(what);
  if (it == entity.end() || !it->is_string()) return {};
  const std::string rel = it->get<std::string>();
  // Paths of the manifest are relative to its folder; anything else is not ours.
  if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string::npos) return {};
  return dir / rel;
}

// Takes the first certificate of the file and drops any others; null when there is none.
pki::X509Ptr readCertificate(const std::filesystem::path& path) {
  auto all = readCertificates(path);
  return all.empty() ? pki::X509Ptr() : std::move(all.front());
}

}  // namespace

// Gives 0 with the whole file in bytes, or -1. After a failed read bytes can hold a partly filled
// buffer, so callers must look at the result first.
int readWholeFile(const std::filesystem::path& path, std::size_t limit,
                  qz::plat::SecretBytes& bytes) {
  bytes.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the very file that is read. Devices
  // and pipes are refused because their size says nothing about their content.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return -1;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t r = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the file shrank after it was measured; going on would leave a tail that
    // was never read.
    if (r <= 0) return -1;
    have += static_cast<std::size_t>(r);
  }
  return 0;
}

std::vector<pki::X509Ptr> readCertificates(const std::filesystem::path& path) {
  std::vector<pki::X509Ptr> out;
  qz::plat::SecretBytes bytes;
  // The limit is eight times that of a single certificate, which leaves room for a chain in one
  // file.
  if (readWholeFile(path, pki::kMaxCertificateBytes * 8, bytes) != 0 || bytes.empty()) return out;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Without a PEM header the whole file is taken as one encoded certificate.
  if (text.find("-----BEGIN") == std::string_view::npos) {
    if (auto cert = pki::decodeCertificateAny(pki::Bytes(bytes.begin(), bytes.end())))
      out.push_back(std::move(cert));
    return out;
  }
  // The BIO reads straight from bytes without copying, so bytes must outlive it and stay
  // unchanged.
  std::unique_ptr<BIO, pki::OsslDeleter<&BIO_free>> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  constexpr std::size_t kMaxCertificatesPerFile = 64;
  while (bio && out.size() < kMaxCertificatesPerFile) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // The end of the data and a damaged block look alike here: reading stops and the certificates
    // before it are kept.
    if (!cert) break;
    out.emplace_back(cert);
  }
  return out;
}

int loadPkiMaterial(const std::filesystem::path& dir, PkiMaterial& out, std::string& reason) {
  qz::plat::SecretBytes text;  // the manifest holds passwords
  if (readWholeFile(dir / "manifest.json", kMaxManifestBytes, text) != 0) {
    reason = "cannot read " + (dir / "manifest.json").string();
    return -1;
  }
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  Json manifest = Json::parse(text.begin(), text.end(), nullptr, false);
  if (manifest.is_discarded() || !manifest.contains("entities")) {
    reason = "manifest.json is not a test PKI manifest";
    return -1;
  }
  const Json& entities = manifest["entities"];
  if (!entities.contains("gateway") || !entities.contains("root") ||
      !entities.contains("accreditedCa")) {
    reason = "manifest.json lacks the gateway, the root or the accredited CA";
    return -1;
  }
  // A mutable reference, because the password is wiped inside the JSON tree further down.
  Json& gateway = manifest["entities"]["gateway"];

  PkiMaterial m;
  m.gatewayCert = readCertificate(entityFile(dir, gateway, "cert"));
  for (auto& c : readCertificates(entityFile(dir, gateway, "chainPem"))) {
    // The chain file may also contain the gateway's own certificate, which gatewayChain must not
    // repeat.
    if (m.gatewayCert && X509_cmp(c.get(), m.gatewayCert.get()) == 0) continue;
    m.gatewayChain.push_back(std::move(c));
  }
  qz::plat::SecretBytes keyDer;
  const bool havePassword = gateway.contains("password") && gateway["password"].is_string();
  if (!m.gatewayCert ||
      readWholeFile(entityFile(dir, gateway, "key"), pki::kMaxKeyBytes, keyDer) != 0 ||
      !havePassword) {
    reason = "the gateway's certificate, key or password is missing";
    return -1;
  }
  // Refers to the string stored in the tree; a copy would leave the original unwiped.
  std::string& password = gateway["password"].get_ref<std::string&>();
  const int rc = pki::decryptKey(keyDer.data(), keyDer.size(), password, m.gatewayKey);
  // Wiped before the result is examined, so the failure path is covered too.
  qz::plat::secureWipe(password);
  if (rc != 0 || !m.gatewayKey ||
      X509_check_private_key(m.gatewayCert.get(), m.gatewayKey.get()) != 1) {
    reason = "the gateway's key does not open or does not match its certificate";
    return -1;
  }

  m.root = readCertificate(entityFile(dir, entities["root"], "cert"));
  auto ca = readCertificate(entityFile(dir, entities["accreditedCa"], "cert"));
  if (!m.root || !ca) {
    reason = "the root or the accredited CA certificate is missing";
    return -1;
  }
  m.intermediates.push_back(std::move(ca));
  // Both CRLs are required. The id serves as manifest key and as part of the reason, and the
  // root's CRL comes first in the list.
  for (const char* id : {"root", "accreditedCa"}) {
    qz::plat::SecretBytes der;
    if (readWholeFile(entityFile(dir, entities[id], "crl"), pki::kMaxCrlBytes, der) != 0) {
      reason = std::string("the CRL of ") + id + " is missing";
      return -1;
    }
    auto crl = pki::decodeCrlAny(pki::Bytes(der.begin(), der.end()));
    if (!crl) {
      reason = std::string("the CRL of ") + id + " does not parse";
      return -1;
    }
    m.crls.push_back(std::move(crl));
  }
  // Earlier returns leave out as the caller passed it.
  out = std::move(m);
  return 0;
}

}  // namespace qz::gateway
