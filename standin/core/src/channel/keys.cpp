// The key sets of a session from the TLS keying-material exporter.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>

#include "qzv/core/channel.h"
#include "qzv/core/local_secret.h"

namespace qzv::core::channel {
namespace {

// Derives the keys of both directions from a finished TLS session with one exporter call, then
// cuts the block in two: the client's set first, the server's after it. Each set is laid out as
// MAC key, cipher key, IV, so both ends must keep this order and these sizes to agree.
constexpr std::size_t kKeySetBytes = QZV_MAC_KEY_SIZE + QZV_KEY_SIZE + QZV_INIT_VECTOR_SIZE;
constexpr std::size_t kExportBytes = 2 * kKeySetBytes;  // 200
// Holds only if KeySet has no padding and no further fields.
static_assert(sizeof(KeySet) == kKeySetBytes);

void split(const unsigned char* bytes, KeySet& set) {
  std::memcpy(set.mac, bytes, QZV_MAC_KEY_SIZE);
  std::memcpy(set.key, bytes + QZV_MAC_KEY_SIZE, QZV_KEY_SIZE);
  std::memcpy(set.iv, bytes + QZV_MAC_KEY_SIZE + QZV_KEY_SIZE, QZV_INIT_VECTOR_SIZE);
}

}  // namespace

SessionKeys::~SessionKeys() {
  qz::plat::secureWipe(&client, sizeof client);
  qz::plat::secureWipe(&server, sizeof server);
  qz::plat::secureWipe(clientRandom, sizeof clientRandom);
  qz::plat::secureWipe(serverRandom, sizeof serverRandom);
}

// Returns 0 on success. On kLocalFailure the contents of keys must not be used, since the randoms
// may be partly filled.
int exportSessionKeys(SSL* ssl, std::string_view sid, SuitePair suite, SessionKeys& keys) {
  if (!ssl || !SSL_is_init_finished(ssl)) return kLocalFailure;
  // The session id and suite go into the exporter context, so a peer that assumes different values
  // derives different keys.
  const std::string context = "SID=" + std::string(sid) + ";SUITE=" + suitePairText(suite);
  const std::string_view label(kExporterLabel);
  SecretBlock<kExportBytes> material;
  if (SSL_export_keying_material(ssl, material.data(), material.size(), label.data(),
                                 label.size(),
                                 reinterpret_cast<const unsigned char*>(context.data()),
                                 context.size(), 1) != 1) {
    return kLocalFailure;
  }
  if (SSL_get_client_random(ssl, keys.clientRandom, sizeof keys.clientRandom) !=
          sizeof keys.clientRandom ||
      SSL_get_server_random(ssl, keys.serverRandom, sizeof keys.serverRandom) !=
          sizeof keys.serverRandom) {
    return kLocalFailure;
  }
  split(material.data(), keys.client);
  split(material.data() + kKeySetBytes, keys.server);
  return 0;
}

}  // namespace qzv::core::channel
