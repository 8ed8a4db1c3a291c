// Client-certificate policy of the reference gateway, per path.
//
// A policy line is "PATH=none|optional|required[,ca=FILE]"; PATH "*" is the policy of every
// path without its own line (without one: none). FILE holds the CA certificates (PEM or DER)
// this path accepts; their names go into the certificate request.
//
// A certificate is checked against the test PKI: a chain to its root (the client's chain and the
// accredited CA as intermediates), every CA's CRL, the validity period. The channel's refusal
// codes: -141 required but none sent, -142 not trusted, -143 expired or not yet valid, -144
// revoked, -145 trusted but not issued by a CA this path accepts.
//
// Ownership: the policy owns the CA certificates it read. Thread safety: const members may be
// called from any thread once the policy is built. Return contract: 0 or a code above; add()
// gives -1 with the reason.
#pragma once

#include <openssl/x509.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qz/gateway/pki_material.h"
#include "qzv/core/channel.h"

namespace qz::gateway {

enum class CertPolicyKind { None, Optional, Required };

struct PathPolicy {
  CertPolicyKind kind = CertPolicyKind::None;
  std::vector<qzv::core::pki::X509Ptr> allowedCas;  // empty: any CA of the test PKI
};

inline constexpr std::string_view kDefaultPolicyPath = "*";

class ClientCertPolicy {
 public:
  int add(std::string_view line, std::string& reason);

  // The policy of a path (exact match, else "*", else none).
  const PathPolicy& policyFor(std::string_view path) const;
  // True when some path asks for a certificate (the direct way then always asks, because the
  // path is known only from the setup request).
  bool anyRequests() const;
  // The certificate request of the HTTP way for a path, or of the direct way (empty path).
  qzv::core::channel::ClientCertRequest requestFor(std::string_view httpPath) const;

  // The decision for a path: 0 (accepted; `used` tells whether a certificate counts), or a
  // refusal code.
  int decide(const PkiMaterial& pki, std::string_view path, X509* cert, STACK_OF(X509)* chain,
             bool& used) const;

 private:
  std::map<std::string, PathPolicy, std::less<>> byPath_;
  PathPolicy none_;
};

// The trust, validity and revocation check alone: 0, -142, -143 or -144. `issuers` (when given)
// receives the verified chain above the leaf.
int checkClientCertificate(const PkiMaterial& pki, X509* cert, STACK_OF(X509)* chain,
                           std::vector<qzv::core::pki::X509Ptr>* issuers = nullptr);

}  // namespace qz::gateway
