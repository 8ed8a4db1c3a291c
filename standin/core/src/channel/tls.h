// The TLS layer both sides of the channel share: the profile every context gets, and one SSL
// object on two memory BIOs, which the flight pumps of the client and the server drive.
//
// Ownership: MemoryTls owns its SSL object, which owns the two BIOs. The bytes a peer sent go
// into put(); what TLS wants to send collects in the write BIO until take() moves it out. The
// pumps call take() after every step that can write (the handshake, SSL_write, SSL_shutdown),
// so nothing waits in the BIO - the client's Finished in particular.
// Thread safety: one MemoryTls belongs to one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qzv/core/pki.h"

namespace qzv::core::channel::tls {

using SslCtxPtr = std::unique_ptr<SSL_CTX, pki::OsslDeleter<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, pki::OsslDeleter<&SSL_free>>;

// The channel's profile on a new context: TLS 1.3 only, the three suites, the two groups, no
// tickets, no early data, no renegotiation, no compression. False (reason set) when OpenSSL
// refuses a part of it.
bool applyProfile(SSL_CTX* ctx, std::string* reason);

// The reason of the last OpenSSL failure of this thread ("what: reason"); clears the queue.
std::string failureText(std::string_view what);

class MemoryTls {
 public:
  MemoryTls() = default;
  MemoryTls(MemoryTls&&) = default;
  MemoryTls& operator=(MemoryTls&&) = default;

  // A new SSL object of ctx on memory BIOs (an empty read BIO asks for more, it is not an end).
  // False when OpenSSL fails.
  bool open(SSL_CTX* ctx);
  void close() { ssl_.reset(); }

  SSL* ssl() const { return ssl_.get(); }
  explicit operator bool() const { return ssl_ != nullptr; }

  // The peer's bytes into the read BIO. False when the BIO refuses them.
  bool put(const std::uint8_t* data, std::size_t n);
  // Appends everything waiting in the write BIO to out.
  template <typename Buffer>
  void take(Buffer& out) {
    if (!ssl_) return;
    BIO* wbio = SSL_get_wbio(ssl_.get());
    const std::size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return;
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(wbio, out.data() + at, static_cast<int>(pending));
    out.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
  }

 private:
  SslPtr ssl_;
};

}  // namespace qzv::core::channel::tls
