// The TLS profile of the channel and the SSL object on memory BIOs.
#include "channel/tls.h"

#include <openssl/err.h>

#include <climits>

#include "qzv/core/channel.h"

namespace qzv::core::channel::tls {

bool applyProfile(SSL_CTX* ctx, std::string* reason) {
  const auto fail = [&](const char* what) {
    if (reason) *reason = failureText(what);
    return false;
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail("protocol version");
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTlsCipherSuites) != 1) return fail("cipher suites");
  if (SSL_CTX_set1_groups_list(ctx, kTlsGroups) != 1) return fail("groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail("tickets");
  if (SSL_CTX_set_max_early_data(ctx, 0) != 1 || SSL_CTX_set_recv_max_early_data(ctx, 0) != 1) {
    return fail("early data");
  }
  // Each handshake is a full one: nothing is kept for resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return true;
}

std::string failureText(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool MemoryTls::open(SSL_CTX* ctx) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return false;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    ssl_.reset();
    return false;
  }
  // An empty read BIO means "nothing yet", so SSL asks for more instead of seeing an end.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl_.get(), rbio, wbio);
  return true;
}

bool MemoryTls::put(const std::uint8_t* data, std::size_t n) {
  if (!ssl_) return false;
  BIO* rbio = SSL_get_rbio(ssl_.get());
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int written = BIO_write(rbio, data, chunk);
    if (written <= 0) return false;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace qzv::core::channel::tls
