// Client-certificate policy per path (see qz/gateway/client_policy.h).
#include "qz/gateway/client_policy.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace qz::gateway {
namespace {

namespace pki = qzv::core::pki;
namespace channel = qzv::core::channel;

using StorePtr = std::unique_ptr<X509_STORE, pki::OsslDeleter<&X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, pki::OsslDeleter<&X509_STORE_CTX_free>>;

// Releases one reference per element as well as the stack, so an element must be pushed with a
// reference of its own, as pushCopy() does.
struct CertStackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

bool pushCopy(STACK_OF(X509)* stack, X509* cert) {
  if (X509_up_ref(cert) != 1) return false;
  if (sk_X509_push(stack, cert) <= 0) {
    // The stack did not take the certificate, so the reference just added has to be given back or
    // it would leak.
    X509_free(cert);
    return false;
  }
  return true;
}

}  // namespace

// Verifies cert against a store built for this call, with the material's root as its one trust
// anchor. Certificates sent by the client and the configured intermediates merely help to build
// the path. Returns 0 or a refusal code; issuers is written on success alone.
int checkClientCertificate(const PkiMaterial& material, X509* cert, STACK_OF(X509)* chain,
                           std::vector<pki::X509Ptr>* issuers) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  CertStackPtr untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted || !cert || !material.root)
    return channel::kCertificateUntrusted;
  if (X509_STORE_add_cert(store.get(), material.root.get()) != 1)
    return channel::kCertificateUntrusted;
  for (const auto& crl : material.crls) {
    if (X509_STORE_add_crl(store.get(), crl.get()) != 1) return channel::kCertificateUntrusted;
  }
  // The first flag checks just the leaf for revocation; the second extends this to the whole
  // chain. A CA in the chain without a matching CRL then fails verification and ends in the
  // default case below.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // The leaf is left out because X509_STORE_CTX_init() receives it separately.
    if (X509_cmp(c, cert) != 0 && !pushCopy(untrusted.get(), c))
      return channel::kCertificateUntrusted;
  }
  for (const auto& c : material.intermediates) {
    if (!pushCopy(untrusted.get(), c.get())) return channel::kCertificateUntrusted;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1)
    return channel::kCertificateUntrusted;
  if (X509_verify_cert(ctx.get()) != 1) {
    switch (X509_STORE_CTX_get_error(ctx.get())) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return channel::kCertificateExpired;
      case X509_V_ERR_CERT_REVOKED:
        return channel::kCertificateRevoked;
      // Other failures, such as a missing or outdated CRL or an unknown issuer, count as
      // untrusted.
      default:
        return channel::kCertificateUntrusted;
    }
  }
  if (issuers) {
    issuers->clear();
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
    // Index 0 is the leaf, so the issuers start at 1 and run up to the root. The context owns this
    // chain and is freed on return, hence a new reference for each one kept.
    for (int i = 1; verified && i < sk_X509_num(verified); ++i) {
      X509* c = sk_X509_value(verified, i);
      if (X509_up_ref(c) == 1) issuers->emplace_back(c);
    }
  }
  return 0;
}

// Splits a line into path, kind and optional CA file: "/up=required,ca=a.pem" gives "/up",
// "required" and "a.pem". The policy is inserted after the last check, so a rejected line leaves
// the table as it was.
int ClientCertPolicy::add(std::string_view line, std::string& reason) {
  const std::size_t eq = line.find('=');
  // Without "=" this takes the whole line, and the npos test below rejects it.
  const std::string_view path = line.substr(0, eq);
  if (eq == std::string_view::npos || path.empty() ||
      (path != kDefaultPolicyPath && path.front() != '/')) {
    reason = "a policy is PATH=none|optional|required[,ca=FILE] with PATH \"/...\" or \"*\"";
    return -1;
  }
  std::string_view rest = line.substr(eq + 1);
  const std::size_t comma = rest.find(',');
  const std::string_view kind = rest.substr(0, comma);
  PathPolicy policy;
  static constexpr std::pair<std::string_view, CertPolicyKind> kKinds[] = {
      {"none", CertPolicyKind::None},
      {"optional", CertPolicyKind::Optional},
      {"required", CertPolicyKind::Required},
  };
  const auto* known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const auto& k) { return k.first == kind; });
  if (known == std::end(kKinds)) {
    reason = "policy kind is none, optional or required: " + std::string(line);
    return -1;
  }
  policy.kind = known->second;
  if (comma != std::string_view::npos) {
    const std::string_view option = rest.substr(comma + 1);
    // A size of 3 is "ca=" with no file name after it.
    if (!option.starts_with("ca=") || option.size() == 3) {
      reason = "the only policy option is ca=FILE: " + std::string(line);
      return -1;
    }
    const std::string file(option.substr(3));
    policy.allowedCas = readCertificates(file);
    if (policy.allowedCas.empty()) {
      reason = "no CA certificate in " + file;
      return -1;
    }
  }
  // A later line for the same path replaces the earlier one.
  byPath_.insert_or_assign(std::string(path), std::move(policy));
  return 0;
}

// Tries the exact path, then the default entry, then none_. There is no prefix match: a policy for
// "/a" does not cover "/a/b". The result refers to an object held by this policy set, not to a
// copy.
const PathPolicy& ClientCertPolicy::policyFor(std::string_view path) const {
  if (auto it = byPath_.find(path); it != byPath_.end()) return it->second;
  if (auto it = byPath_.find(kDefaultPolicyPath); it != byPath_.end()) return it->second;
  return none_;
}

bool ClientCertPolicy::anyRequests() const {
  for (const auto& [path, policy] : byPath_) {
    if (policy.kind != CertPolicyKind::None) return true;
  }
  return false;
}

channel::ClientCertRequest ClientCertPolicy::requestFor(std::string_view httpPath) const {
  channel::ClientCertRequest request;
  // Without an HTTP path no single policy can be picked, so a certificate is requested as soon as
  // one configured path may want it, and no CA names are given.
  if (httpPath.empty()) {
    request.request = anyRequests();
    return request;
  }
  const PathPolicy& policy = policyFor(httpPath);
  request.request = policy.kind != CertPolicyKind::None;
  if (!request.request) return request;
  for (const auto& ca : policy.allowedCas) {
    // A null pointer makes i2d_X509_NAME() allocate the buffer, so it must be reset on every round
    // and released with OPENSSL_free().
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(ca.get()), &der);
    if (n > 0) request.caNames.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return request;
}

// Returns 0 to let the setup continue, or a refusal code. used becomes true solely for a
// certificate that passed verification and the path's CA list.
int ClientCertPolicy::decide(const PkiMaterial& material, std::string_view path, X509* cert,
                             STACK_OF(X509)* chain, bool& used) const {
  used = false;
  const PathPolicy& policy = policyFor(path);
  // A certificate presented where the policy is None is ignored, not verified, and used stays
  // false.
  if (policy.kind == CertPolicyKind::None) return 0;
  if (!cert) return policy.kind == CertPolicyKind::Required ? channel::kCertificateRequired : 0;
  std::vector<pki::X509Ptr> issuers;
  // Optional covers a missing certificate, not a bad one: whatever is presented must verify.
  if (int rc = checkClientCertificate(material, cert, chain, &issuers); rc != 0) return rc;
  // An empty list accepts any verified chain. Otherwise one issuer at any level must match: for
  // leaf, CA2 and root, naming either CA2 or the root is enough.
  if (!policy.allowedCas.empty()) {
    bool allowed = false;
    for (const auto& issuer : issuers) {
      for (const auto& ca : policy.allowedCas)
        allowed = allowed || X509_cmp(issuer.get(), ca.get()) == 0;
    }
    if (!allowed) return channel::kCertificateNotAllowed;
  }
  used = true;
  return 0;
}

}  // namespace qz::gateway
