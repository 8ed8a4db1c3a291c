// The gateway's certificate material, read from the folder qz-testpki writes ("--out DIR").
//
// manifest.json names the files: entities.gateway.{cert, key, password, chainPem} give the TLS
// credentials (key.p8 is encrypted PKCS#8; the password is wiped once the key is open), and
// entities.root / entities.accreditedCa give the trust anchor, the intermediate CA and their
// CRLs (crl.der) for checking client certificates.
//
// Ownership: PkiMaterial owns its OpenSSL objects. Return contract: 0, or -1 with the reason in
// `reason` (never a key or password).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qz/plat/secret.h"
#include "qzv/core/pki.h"

namespace qz::gateway {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

struct PkiMaterial {
  qzv::core::pki::X509Ptr gatewayCert;
  std::vector<qzv::core::pki::X509Ptr> gatewayChain;  // sent after the leaf
  qzv::core::pki::EvpPkeyPtr gatewayKey;
  qzv::core::pki::X509Ptr root;  // trust anchor of client certificates
  std::vector<qzv::core::pki::X509Ptr> intermediates;
  std::vector<qzv::core::pki::X509CrlPtr> crls;
};

int loadPkiMaterial(const std::filesystem::path& dir, PkiMaterial& out, std::string& reason);

// Reads a whole file of at most `limit` bytes (into a buffer that wipes itself: some files hold
// keys or passwords). 0 or -1.
int readWholeFile(const std::filesystem::path& path, std::size_t limit,
                  qz::plat::SecretBytes& bytes);

// Every certificate of a PEM or DER file (a PEM file may hold several). Empty on failure.
std::vector<qzv::core::pki::X509Ptr> readCertificates(const std::filesystem::path& path);

}  // namespace qz::gateway
