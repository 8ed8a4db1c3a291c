// The server side of the handshake: a TLS 1.3 server context and one handshake as a
// byte-in/byte-out state machine (TLS on memory BIOs, then the setup request and its answer).
#include <openssl/err.h>
#include <openssl/x509.h>

#include "channel/tls.h"
#include "qzv/core/channel.h"

namespace qzv::core::channel {
namespace {

// Trust in a client certificate is the gateway's decision in the setup exchange: TLS accepts
// any chain (it has checked CertificateVerify, so the client holds the leaf's key).
int acceptAnyClientChain(X509_STORE_CTX*, void*) { return 1; }

using NameStack = std::unique_ptr<STACK_OF(X509_NAME), decltype([](STACK_OF(X509_NAME)* s) {
                                    // Frees the names along with the stack, so an early return
                                    // while the list is being built leaks nothing.
                                    sk_X509_NAME_pop_free(s, X509_NAME_free);
                                  })>;

}  // namespace

// --- ServerContext -------------------------------------------------------------------------------

std::unique_ptr<ServerContext> ServerContext::create(ServerCredentials credentials,
                                                     std::string* reason) {
  // OpenSSL's error queue belongs to the thread, so leftovers of earlier work are dropped before
  // they can be mistaken for errors of this call.
  ERR_clear_error();
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const auto fail = [&](const char* what) -> std::unique_ptr<ServerContext> {
    if (reason) *reason = tls::failureText(what);
    return nullptr;
  };
  if (!ctx) return fail("context");
  if (!tls::applyProfile(ctx.get(), reason)) return nullptr;
  if (!credentials.certificate || !credentials.key) return fail("certificate and key required");
  if (SSL_CTX_use_certificate(ctx.get(), credentials.certificate.get()) != 1) {
    return fail("certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), credentials.key.get()) != 1) return fail("private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail("key does not match certificate");
  for (const auto& cert : credentials.chain) {
    // The add1 form takes its own reference, so the credentials still own their certificates and
    // release them as usual.
    if (!cert || SSL_CTX_add1_chain_cert(ctx.get(), cert.get()) != 1) return fail("chain");
  }
  SSL_CTX_set_cert_verify_callback(ctx.get(), acceptAnyClientChain, nullptr);
  // By default no client certificate is requested; startHandshake turns the request on for a
  // single handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return std::unique_ptr<ServerContext>(new ServerContext(ctx.release()));
}

ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

// --- ServerHandshake -----------------------------------------------------------------------------

struct ServerHandshake::Impl {
  // The normal path is Tls, Setup, Decision, Done. A malformed setup request goes from Setup
  // straight to Done, because it is refused without a decision. An error, or accept() or refuse()
  // called outside Decision, leads to Failed.
  enum class Phase { Tls, Setup, Decision, Done, Failed };

  tls::MemoryTls tls;
  Phase phase = Phase::Tls;
  std::string setupText;  // the plain bytes of the setup request so far
  std::optional<SetupRequest> request;
  std::string error;
  int refused = 0;

  State failed(std::string why, Bytes& out) {
    error = std::move(why);
    tls.take(out);  // an alert, when TLS made one
    phase = Phase::Failed;
    ERR_clear_error();
    return State::Failed;
  }

  // Sends a refusal inside TLS and ends the handshake.
  State sendRefusal(const SetupRefusal& refusal, Bytes& out) {
    std::string text = formatSetupRefusal(refusal);
    // A refusal that cannot be formatted, because its code or text breaks the rules, is replaced
    // by a plain kGatewayInternal one without text.
    if (text.empty()) text = formatSetupRefusal(SetupRefusal{kGatewayInternal, ""});
    if (SSL_write(tls.ssl(), text.data(), static_cast<int>(text.size())) <= 0) {
      return failed(tls::failureText("refusal not written"), out);
    }
    tls.take(out);
    refused = isRefusalCode(refusal.code) ? refusal.code : kGatewayInternal;
    phase = Phase::Done;
    return State::Finished;
  }

  // Reads what the client sent of its setup request; the whole request ends with a blank line.
  State readSetup(Bytes& out) {
    char buf[1024];
    for (;;) {
      // Leaves space for one byte beyond the limit, so that an oversized request can be noticed.
      // With setupText exactly at kMaxSetupBytes room is 1, and one more byte ends the loop. Room
      // does not reach 0, because the loop is left as soon as the limit is passed.
      const std::size_t room = kMaxSetupBytes + 1 - setupText.size();
      const int n = SSL_read(tls.ssl(), buf, static_cast<int>(std::min(sizeof buf, room)));
      if (n > 0) {
        setupText.append(buf, static_cast<std::size_t>(n));
        // The request may be spread over several TLS records and feed() calls; setupText keeps
        // what has arrived until the blank line closes it.
        const bool complete = setupText.ends_with("\n\n");
        if (complete || setupText.size() > kMaxSetupBytes) break;
        continue;
      }
      const int err = SSL_get_error(tls.ssl(), n);
      // Reading can also make TLS produce output, such as a reply to a key update, so it is
      // collected even when more input is needed.
      tls.take(out);
      if (err == SSL_ERROR_WANT_READ) return State::NeedMore;
      return failed(err == SSL_ERROR_ZERO_RETURN ? "closed before the setup request"
                                                 : tls::failureText("setup request not read"),
                    out);
    }
    tls.take(out);
    request = parseSetupRequest(setupText);
    if (!request) {
      error = "malformed setup request";
      // The caller sees Finished instead of SetupReceived here, so it sends the refusal and does
      // not ask for a decision.
      return sendRefusal(SetupRefusal{kRequestMalformed, "malformed setup request"}, out);
    }
    phase = Phase::Decision;
    return State::SetupReceived;
  }
};

ServerHandshake::ServerHandshake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerHandshake::~ServerHandshake() = default;

// Returns null when TLS cannot be set up or a CA name is not valid DER. The handshake waits for
// the client to speak first, so nothing is produced until feed() is called.
std::unique_ptr<ServerHandshake> ServerContext::startHandshake(const ClientCertRequest& request) {
  auto impl = std::make_unique<ServerHandshake::Impl>();
  if (!impl->tls.open(ctx_)) return nullptr;
  SSL* ssl = impl->tls.ssl();
  SSL_set_accept_state(ssl);
  if (request.request) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);  // never FAIL_IF_NO_PEER_CERT
    if (!request.caNames.empty()) {
      NameStack names(sk_X509_NAME_new_null());
      if (!names) return nullptr;
      for (const Bytes& der : request.caNames) {
        const unsigned char* p = der.data();
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
        // d2i_X509_NAME moves p past what it read, so p short of the end means trailing bytes, and
        // the name is refused. A name that was not pushed is not yet owned by the stack and has to
        // be freed separately.
        if (!name || p != der.data() + der.size() || !sk_X509_NAME_push(names.get(), name)) {
          X509_NAME_free(name);
          return nullptr;
        }
      }
      // The set0 form takes over the list, hence the release().
      SSL_set0_CA_list(ssl, names.release());
    }
  }
  return std::unique_ptr<ServerHandshake>(new ServerHandshake(std::move(impl)));
}

// Takes bytes from the client and appends to out whatever must be sent back, whichever state is
// returned. Input may be cut at any point. After the end it ignores input and repeats the final
// state.
ServerHandshake::State ServerHandshake::feed(const std::uint8_t* data, std::size_t n, Bytes& out) {
  Impl& d = *impl_;
  switch (d.phase) {
    case Impl::Phase::Done:
      return State::Finished;
    case Impl::Phase::Failed:
      return State::Failed;
    case Impl::Phase::Decision:
      // Bytes after the setup request wait for accept() or refuse(); nothing is answered now.
      if (n > 0 && !d.tls.put(data, n)) return d.failed("read buffer", out);
      return State::SetupReceived;
    case Impl::Phase::Tls:
    case Impl::Phase::Setup:
      break;
  }
  ERR_clear_error();
  if (n > 0 && !d.tls.put(data, n)) return d.failed("read buffer", out);
  if (d.phase == Impl::Phase::Tls) {
    // Called again with each new piece of input until it returns 1; WANT_READ only means that the
    // client's next bytes have not arrived.
    const int r = SSL_do_handshake(d.tls.ssl());
    d.tls.take(out);
    if (r != 1) {
      const int err = SSL_get_error(d.tls.ssl(), r);
      if (err == SSL_ERROR_WANT_READ) return State::NeedMore;
      return d.failed(tls::failureText("TLS handshake"), out);
    }
    d.phase = Impl::Phase::Setup;
  }
  // Reached in the same call that completes TLS, because the client's last handshake bytes and its
  // setup request can arrive together. Waiting for another feed() could stall both sides.
  return d.readSetup(out);
}

const SetupRequest& ServerHandshake::setupRequest() const {
  // Gives callers a valid, empty request to refer to before one has been parsed.
  static const SetupRequest kNone{};
  return impl_->request ? *impl_->request : kNone;
}

X509* ServerHandshake::clientCertificate() const {
  // Borrowed from the TLS session: the caller must not free it or use it after this handshake is
  // gone. Null when the client sent no certificate.
  return impl_->tls ? SSL_get0_peer_certificate(impl_->tls.ssl()) : nullptr;
}

STACK_OF(X509)* ServerHandshake::clientChain() const {
  // Also borrowed. On the server side OpenSSL leaves the client's own certificate out of this
  // chain, so it has to be taken from clientCertificate().
  return impl_->tls ? SSL_get_peer_cert_chain(impl_->tls.ssl()) : nullptr;
}

// Checks and formats the answer, exports the keys, and only then writes, so the client is not told
// of a session whose keys could not be made. Use keys only when Finished is returned: they may
// already be filled when the write fails.
ServerHandshake::State ServerHandshake::accept(const SetupAnswer& answer, SessionKeys& keys,
                                               Bytes& out) {
  Impl& d = *impl_;
  if (d.phase != Impl::Phase::Decision) return d.failed("no setup request to accept", out);
  ERR_clear_error();
  const std::string text = formatSetupAnswer(answer);
  if (text.empty()) return d.failed("answer not valid", out);
  if (exportSessionKeys(d.tls.ssl(), answer.sid, answer.suite, keys) != 0) {
    return d.failed(tls::failureText("keys not exported"), out);
  }
  if (SSL_write(d.tls.ssl(), text.data(), static_cast<int>(text.size())) <= 0) {
    return d.failed(tls::failureText("answer not written"), out);
  }
  d.tls.take(out);
  d.phase = Impl::Phase::Done;
  return State::Finished;
}

ServerHandshake::State ServerHandshake::refuse(const SetupRefusal& refusal, Bytes& out) {
  Impl& d = *impl_;
  if (d.phase != Impl::Phase::Decision) return d.failed("no setup request to refuse", out);
  ERR_clear_error();
  return d.sendRefusal(refusal, out);
}

const std::string& ServerHandshake::lastError() const { return impl_->error; }

bool ServerHandshake::tlsEstablished() const {
  return impl_->tls && SSL_is_init_finished(impl_->tls.ssl());
}

// Stays 0 until a refusal has been written.
int ServerHandshake::refusedWith() const { return impl_->refused; }

SSL* ServerHandshake::native() const { return impl_->tls.ssl(); }

}  // namespace qzv::core::channel
