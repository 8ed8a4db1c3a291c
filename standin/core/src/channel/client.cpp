// The channel client: one connect of a session (flight pump, certificate callbacks, setup
// exchange, the owner's record) and the C interface exported by QzvSSL.
#include "channel/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "qz/plat/time.h"
#include "qzv/core/api.h"
#include "qzv/core/memory.h"
#include "qzv/core/pki.h"
#include "qzv/core/toolkit.h"

namespace qzv::core::channel::client {
namespace {

using Clock = std::chrono::steady_clock;

// Location codes of keys held outside the process (provider, token, second record): their
// signing adapter is not part of this build, so such a selection ends the connect with -140.
constexpr std::uint8_t kLocationProvider = 3;
constexpr std::uint8_t kLocationToken = 4;
constexpr std::uint8_t kLocationSecondRecord = 10;

// The Handshake an SSL object belongs to.
int handshakeIndex() {
  // The static initialiser reserves the slot once per process and is thread-safe, so runTls() and
  // the callbacks use the same index for every SSL object.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Handshake* handshakeOf(SSL* ssl) {
  return ssl ? static_cast<Handshake*>(SSL_get_ex_data(ssl, handshakeIndex())) : nullptr;
}

int verifyServerCallback(X509_STORE_CTX* store, void*) {
  // OpenSSL keeps the SSL object in the store context under an index of its own; the Handshake is
  // then found through the SSL object's ex data, which runTls() sets before the first handshake
  // step.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Handshake* handshake = handshakeOf(ssl);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Returning 0 rejects the certificate, so an SSL object with no Handshake attached cannot
  // complete its handshake.
  if (!handshake || !leaf) return 0;
  return handshake->verifyServer(store, leaf);
}

int clientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  Handshake* handshake = handshakeOf(ssl);
  // To OpenSSL, 0 means that no certificate is offered and the handshake goes on without one.
  return handshake ? handshake->provideClientCertificate(x509, pkey) : 0;
}

// Tells an IPv4 or IPv6 literal from a DNS name. The buffer has the size of the larger IPv6 form
// and serves both attempts; its contents are not used.
bool isAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Copies a text into a fixed record field; false when it does not fit with its zero.
template <std::size_t N>
bool copyText(char (&field)[N], std::string_view text) {
  // The field needs one byte for the terminating zero: with N = 4, "abc" fits and "abcd" is
  // refused with the field left untouched.
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  // Zeroing the whole rest, not just one byte, removes what a longer earlier value would leave
  // behind.
  std::memset(field + text.size(), 0, N - text.size());
  return true;
}

// Base64 of the DER encoding, without line handling here. Both callers treat an empty result as a
// certificate that cannot be recorded and end the handshake.
std::string certificateText(X509* cert) {
  const pki::Bytes der = pki::encodeCertificate(cert);
  const auto text = base64Encode(ByteView(der.data(), der.size()));
  return std::string(text.data(), text.size());
}

// Resets the list on each way out of the scope, including early returns. It cannot be copied,
// because two holders would reset the same entries.
struct ListHolder {
  BIN_LIST list{0, nullptr};
  ListHolder() = default;
  ListHolder(const ListHolder&) = delete;
  ListHolder& operator=(const ListHolder&) = delete;
  ~ListHolder() { pki::resetList(&list); }
};

}  // namespace

// --- Handshake -----------------------------------------------------------------------------------

Handshake::Handshake(ChannelSession& record, Session& session, std::string siteId)
    : record_(record), session_(session), siteId_(std::move(siteId)), start_(Clock::now()) {}

// Callback time is subtracted from the elapsed time. With a scaled limit of 300 s, 100 s since
// construction and 60 s of those in dialogs, 40 s are spent and 260 s are left. The result is
// clamped at 0, so the transports never get a negative wait.
std::chrono::milliseconds Handshake::remaining() const {
  const auto limit = qz::plat::scaled(session_.config->handshakeLimit);
  const auto spent = Clock::now() - start_ - callbackTime_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - spent);
  return std::max(left, std::chrono::milliseconds(0));
}

int Handshake::fail(int code) {
  // Only the first code is kept. OpenSSL merely reports that its handshake failed, so runTls()
  // later uses failure() to return this more exact reason.
  if (failure_ == 0) failure_ = code;
  return code;
}

// Judges the gateway's certificate in three steps: name, fit into the record, then the owner's
// callback. The owner is asked last, so no dialog appears for a certificate that would fail
// anyway. 1 accepts, 0 rejects.
int Handshake::verifyServer(X509_STORE_CTX* store, X509* leaf) {
  const Config& config = *session_.config;
  const std::string& host = session_.host;
  if (gatewayNameCheck()) {
    const bool address = isAddressLiteral(host);
    // An address has to match an IP entry of the certificate, while X509_check_host() compares DNS
    // names; hence the two different checks.
    const int match = address ? X509_check_ip_asc(leaf, host.c_str(), 0)
                              : X509_check_host(leaf, host.data(), host.size(), 0, nullptr);
    if (match != 1) {
      // OpenSSL picks the alert for the gateway from this error; runTls() sends that alert when
      // the handshake step fails.
      X509_STORE_CTX_set_error(store, address ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                              : X509_V_ERR_HOSTNAME_MISMATCH);
      fail(kServerCertificateRejected);
      return 0;
    }
  }
  std::string text = certificateText(leaf);
  std::string subject = pki::nameText(X509_get_subject_name(leaf));
  // The comparisons use >= because the terminating zero needs a place as well.
  if (text.empty() || text.size() >= QZV_SESSION_CERT_TEXT_SIZE ||
      subject.size() >= QZV_SESSION_NAME_TEXT_SIZE) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    fail(kProtocolFailure);  // a gateway certificate our record cannot hold
    return 0;
  }
  // Starts as a refusal: without a verifyCert callback the certificate is rejected, and of the
  // callback's results only exactly 1 accepts.
  int verdict = -1;
  if (config.verifyCert) {
    const pki::Bytes der = pki::encodeCertificate(leaf);
    // BIN has a non-const pointer, hence the cast. It only points into der, which therefore has to
    // stay alive until the callback returns.
    const BIN bin{static_cast<std::uint32_t>(der.size()), const_cast<std::uint8_t*>(der.data())};
    const auto begin = Clock::now();
    verdict = config.verifyCert(&bin);
    callbackTime_ += Clock::now() - begin;
  }
  if (verdict != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    fail(kServerCertificateRejected);
    return 0;
  }
  // Stored only after acceptance; complete() or tlsOnly() copies both texts into the owner's
  // record.
  serverCertText_ = std::move(text);
  serverSubject_ = std::move(subject);
  return 1;
}

// Called by OpenSSL when the gateway asks for a certificate. 1 hands over certificate and key, 0
// goes on without them. With -1 OpenSSL suspends the handshake and SSL_get_error() gives something
// other than WANT_READ, so runTls() ends the connect with the code recorded by fail().
int Handshake::provideClientCertificate(X509** x509, EVP_PKEY** pkey) {
  const Config& config = *session_.config;
  if (!config.userCert) return 0;  // no owner to ask: the gateway gets no certificate

  std::vector<pki::Bytes> names;
  if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(tls_.ssl())) {
    // Each CA name is passed on in its DER form. i2d_X509_NAME() allocates the buffer because der
    // starts as null, so it is freed in each round; a name that cannot be encoded is skipped.
    for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
      unsigned char* der = nullptr;
      const int n = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
      if (n > 0) names.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
  }
  ListHolder caNames;
  if (pki::appendToList(&caNames.list, names) != 0) {
    fail(kLocalFailure);
    return -1;
  }

  // The outputs start as null and 0, so a callback that reports success without filling them is
  // caught by the checks below.
  QKA_X509* certOut = nullptr;
  QKA_PKEY* keyOut = nullptr;
  std::uint8_t location = 0;
  void* providerKey = nullptr;
  qz::plat::Wiped<TokenRecord> token;  // may hold a PIN: wiped after the callback
  ChannelDialogHandOver handOver{};
  const auto begin = Clock::now();
  const int result = config.userCert(&caNames.list, &certOut, &keyOut, &location, &providerKey,
                                     &token.value, session_.certContext, session_.userInfo,
                                     siteId_.c_str(), &handOver, session_.options.passwordLimit,
                                     session_.options.pinLimit);
  callbackTime_ += Clock::now() - begin;
  // The objects handed back are ours from here on.
  const std::unique_ptr<QKA_X509> cert(certOut);
  // Both objects are taken over before the result is examined, so every early return below frees
  // them.
  const std::unique_ptr<QKA_PKEY> key(keyOut);

  // A cancelled or failed selection ends the connect; it does not fall back to a handshake without
  // a certificate.
  if (result != 1) {
    fail(kNoCertificateGiven);
    return -1;
  }
  if (location == kLocationProvider || location == kLocationToken ||
      location == kLocationSecondRecord) {
    fail(kLocalFailure);
    return -1;
  }
  // Both objects must be present and the private key must belong to the certificate; otherwise the
  // handshake would fail later, when the client signs.
  if (!cert || !cert->cert || !key || !key->key ||
      X509_check_private_key(cert->cert.get(), key->key.get()) != 1) {
    // A failed key check leaves entries in the thread's error queue, which SSL_get_error() also
    // looks at.
    ERR_clear_error();
    fail(kLocalFailure);
    return -1;
  }
  // These texts are kept here until TLS is done; they reach the record only if the SSL object then
  // really holds a client certificate.
  userCertText_ = certificateText(cert->cert.get());
  userSubject_ = pki::nameText(X509_get_subject_name(cert->cert.get()));
  userIssuer_ = pki::nameText(X509_get_issuer_name(cert->cert.get()));
  if (userCertText_.empty() || userCertText_.size() >= QZV_SESSION_CERT_TEXT_SIZE ||
      userSubject_.size() >= QZV_SESSION_NAME_TEXT_SIZE ||
      userIssuer_.size() >= QZV_SESSION_NAME_TEXT_SIZE) {
    fail(kLocalFailure);
    return -1;
  }
  // The password of the selection: the owner wipes the session's copy after the connect.
  if (const UserInfo* info = session_.userInfo) {
    // The length is capped one below the size of the record's field, so at least one zero always
    // follows the password.
    const std::size_t n = strnlen(info->password, sizeof(record_.password) - 1);
    std::memcpy(record_.password, info->password, n);
    std::memset(record_.password + n, 0, sizeof(record_.password) - n);
  }
  // cert and key drop their own references when this method returns, so OpenSSL needs an extra one
  // for each object.
  if (X509_up_ref(cert->cert.get()) != 1) {
    fail(kLocalFailure);
    return -1;
  }
  if (EVP_PKEY_up_ref(key->key.get()) != 1) {
    // On -1 OpenSSL takes nothing over, so the certificate reference gained just above has to be
    // given back here.
    X509_free(cert->cert.get());
    fail(kLocalFailure);
    return -1;
  }
  *x509 = cert->cert.get();  // OpenSSL takes these references
  *pkey = key->key.get();
  return 1;
}

// Runs TLS in memory: each round lets OpenSSL take a step, collects its output in pending_, sends
// that through the transport and feeds the reply back. If only part of the gateway's flight came,
// the next round has nothing to send and exchange() just receives more.
int Handshake::runTls(Flights& flights) {
  if (!tls_.open(session_.config->ctx.get())) return kLocalFailure;
  SSL* ssl = tls_.ssl();
  // Must come before the first SSL_do_handshake(), since the certificate callbacks find this
  // object through the index.
  if (SSL_set_ex_data(ssl, handshakeIndex(), this) != 1) return kLocalFailure;
  SSL_set_connect_state(ssl);
  // The server name extension carries DNS names only, so it is left out for an address literal.
  if (!isAddressLiteral(session_.host) &&
      SSL_set_tlsext_host_name(ssl, session_.host.c_str()) != 1) {
    return kLocalFailure;
  }
  Bytes in;
  for (;;) {
    // SSL_get_error() consults the thread's error queue; an old entry would make a plain WANT_READ
    // look like a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    // Output is collected before the result is checked, because a failed step may have produced an
    // alert that still has to go out.
    tls_.take(pending_);
    if (r == 1) return 0;  // pending_ holds the client's Finished: it goes with the next data
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      flights.finish(pending_);  // the alert, when TLS made one
      pending_.clear();
      // A code recorded by a certificate callback takes precedence; kProtocolFailure stands for
      // failures that TLS found itself.
      return failure(kProtocolFailure);
    }
    in.clear();
    const int rc = flights.exchange(pending_, in);
    pending_.clear();
    if (rc != 0) return rc;
    if (!tls_.put(in.data(), in.size())) return kLocalFailure;
  }
}

// Sends what is in pending_ with the first exchange, then reads until the decrypted text ends with
// an empty line. Records without application data, such as TLS 1.3 session tickets, only lead to
// WANT_READ and so to another exchange.
int Handshake::readSetupAnswer(Flights& flights, std::string& text) {
  char buf[1024];
  Bytes in;
  for (;;) {
    in.clear();
    const int rc = flights.exchange(pending_, in);
    pending_.clear();
    if (rc != 0) return rc;
    if (!tls_.put(in.data(), in.size())) return kLocalFailure;
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(tls_.ssl(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        // Checked before the end marker, so an answer above the limit is refused even if it is
        // complete, and the text cannot grow without bound.
        if (text.size() > kMaxSetupBytes) return kProtocolFailure;
        if (text.ends_with("\n\n")) {
          tls_.take(pending_);
          return 0;
        }
        continue;
      }
      const int err = SSL_get_error(tls_.ssl(), n);
      // TLS may have produced output while reading; it goes out with the next exchange or in
      // closeTls().
      tls_.take(pending_);
      // Leaves only the inner loop: the bytes received so far are used up and the outer loop
      // fetches more.
      if (err == SSL_ERROR_WANT_READ) break;
      ERR_clear_error();
      return kProtocolFailure;  // an alert or close_notify instead of the answer
    }
  }
}

// Sends close_notify without waiting for the gateway's own. Bytes still in pending_ go out with
// it, which matters in tlsOnly() without a probe, where the client's Finished has not been sent
// yet. Over HTTP, finish() sends nothing.
void Handshake::closeTls(Flights& flights) {
  if (!tls_) return;
  ERR_clear_error();
  (void)SSL_shutdown(tls_.ssl());
  ERR_clear_error();
  // SSL_shutdown() writes only to memory, so its output must be taken before close() discards the
  // TLS state.
  tls_.take(pending_);
  flights.finish(pending_);
  pending_.clear();
  tls_.close();
}

// Checks the gateway's choice, derives the session keys and fills the record. It has to run before
// closeTls(), because the key export and the certificate query need the live SSL object.
int Handshake::complete(const SetupAnswer& answer) {
  const auto& offered = session_.config->suites;
  const SuiteInfo* info = findSuite(answer.suite);
  // The suite must be one we offered and one we know, and the block and hash codes must agree with
  // our table. An offered suite named with a different hash code is refused just like a suite that
  // was not offered.
  if (std::find(offered.begin(), offered.end(), answer.suite) == offered.end() || !info ||
      info->block != answer.block || info->hash != answer.hash ||
      answer.secret != kSecretAlgorithm) {
    return kProtocolFailure;  // the gateway chose what we did not offer, or misnamed it
  }
  SessionKeys keys;
  if (exportSessionKeys(tls_.ssl(), answer.sid, answer.suite, keys) != 0) return kLocalFailure;
  // Null when the gateway did not ask for a certificate or none was given; the three user texts
  // are then written as empty strings.
  const bool certificateSent = SSL_get_certificate(tls_.ssl()) != nullptr;
  if (!copyText(record_.sid, answer.sid) || !copyText(record_.serverCert, serverCertText_) ||
      !copyText(record_.serverSubject, serverSubject_) ||
      !copyText(record_.userCert, certificateSent ? userCertText_ : "") ||
      !copyText(record_.userSubject, certificateSent ? userSubject_ : "") ||
      !copyText(record_.userIssuer, certificateSent ? userIssuer_ : "")) {
    return kLocalFailure;
  }
  // From here on nothing can fail, so the keys enter the record only after every text has fitted.
  record_.sidLength = static_cast<std::int32_t>(answer.sid.size());
  record_.blockAlgorithm = static_cast<std::int8_t>(answer.block);
  record_.hashAlgorithm = static_cast<std::int8_t>(answer.hash);
  record_.secretAlgorithm = static_cast<std::int8_t>(answer.secret);
  record_.client = keys.client;
  record_.server = keys.server;
  std::memcpy(record_.clientRandom, keys.clientRandom, sizeof record_.clientRandom);
  std::memcpy(record_.serverRandom, keys.serverRandom, sizeof record_.serverRandom);
  // The record gets wall clock time, while the handshake limit runs on the steady clock and is not
  // affected by clock changes.
  record_.startTime = qz::plat::wallClockSeconds();
  // Set only if a certificate was sent and the gateway's answer also confirms it.
  record_.userInfoFlag = certificateSent && answer.userCert ? 1 : 0;
  return kEstablished;
}

int Handshake::connect(Flights& flights) {
  const int rc = runTls(flights);
  if (rc != 0) return rc;
  const Config& config = *session_.config;
  SetupRequest request;
  request.path = session_.path;
  request.suites = config.suites;
  // The shared flag is read from the record at connect time, whereas the options are the copy made
  // when the session was created.
  request.shared = record_.inner.shared != 0 ? 1 : 0;
  request.macCheck = session_.options.macCheck != 0 ? 1 : 0;
  // Major 3 and minor 1 give "3.1".
  request.version = std::to_string(config.versionMajor) + "." + std::to_string(config.versionMinor);
  const std::string text = formatSetupRequest(request);
  ERR_clear_error();
  // SSL_write() only encrypts into memory; nothing reaches the gateway before the exchange in
  // readSetupAnswer().
  if (text.empty() || SSL_write(tls_.ssl(), text.data(), static_cast<int>(text.size())) <= 0) {
    ERR_clear_error();
    return kLocalFailure;
  }
  tls_.take(pending_);  // Finished and the request travel together
  std::string answerText;
  int result = readSetupAnswer(flights, answerText);
  if (result == 0) {
    auto reply = parseSetupReply(answerText);
    if (!reply) {
      result = kProtocolFailure;
    } else if (reply->refusal) {
      // A refusal is a well-formed reply, so the gateway's own code is returned to the caller
      // unchanged.
      result = reply->refusal->code;
    } else {
      result = complete(*reply->answer);
    }
  }
  // Closing comes after complete() and does not change the result, so an established session stays
  // established even if close_notify cannot be delivered.
  closeTls(flights);
  return result;
}

// Fills the record's certificate texts and randoms but derives no session keys. A probe that is
// not empty is sent as application data and the reply is collected in answer.
int Handshake::tlsOnly(Flights& flights, std::string_view probe, std::string& answer) {
  answer.clear();
  int rc = runTls(flights);
  if (rc != 0) return rc;
  const bool certificateSent = SSL_get_certificate(tls_.ssl()) != nullptr;
  if (!copyText(record_.serverCert, serverCertText_) ||
      !copyText(record_.serverSubject, serverSubject_) ||
      !copyText(record_.userCert, certificateSent ? userCertText_ : "") ||
      !copyText(record_.userSubject, certificateSent ? userSubject_ : "") ||
      !copyText(record_.userIssuer, certificateSent ? userIssuer_ : "") ||
      SSL_get_client_random(tls_.ssl(), record_.clientRandom, 32) != 32 ||
      SSL_get_server_random(tls_.ssl(), record_.serverRandom, 32) != 32) {
    closeTls(flights);
    return kLocalFailure;
  }
  if (!probe.empty()) {
    if (SSL_write(tls_.ssl(), probe.data(), static_cast<int>(probe.size())) <= 0) {
      closeTls(flights);
      return kLocalFailure;
    }
    tls_.take(pending_);
    char buf[1024];
    Bytes in;
    // Ends at the first line break, on a transport or TLS failure, or once the answer has passed
    // kMaxSetupBytes. The size is tested between exchanges, so the last one may go beyond it.
    while (rc == 0 && answer.find('\n') == std::string::npos && answer.size() <= kMaxSetupBytes) {
      in.clear();
      rc = flights.exchange(pending_, in);
      pending_.clear();
      if (rc != 0 || !tls_.put(in.data(), in.size())) break;
      for (;;) {
        const int n = SSL_read(tls_.ssl(), buf, sizeof buf);
        if (n > 0) {
          answer.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        // WANT_READ only means that the received bytes are used up; anything else, such as an
        // alert or the gateway's close_notify, ends the probe as a failure.
        if (SSL_get_error(tls_.ssl(), n) != SSL_ERROR_WANT_READ) rc = kProtocolFailure;
        break;
      }
      tls_.take(pending_);
    }
  }
  closeTls(flights);
  return rc;
}

}  // namespace qzv::core::channel::client

// --- The C interface ------------------------------------------------------------------------------

namespace {

namespace ch = qzv::core::channel;
namespace cl = qzv::core::channel::client;

cl::Session* sessionOf(ChannelSession* session) {
  return session ? static_cast<cl::Session*>(session->priv) : nullptr;
}

// "host:port" of the gateway a socket is connected to (the site identification of the
// certificate callback); the host alone when the socket has no peer.
std::string socketSiteId(const std::string& host, int fd) {
  // sockaddr_storage is large enough for either address family. A peer of another family leaves
  // port at 0 and so yields the host alone.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return host;
  int port = 0;
  if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

bool usableText(const char* text, std::size_t limit, bool mayBeEmpty) {
  if (!text) return false;
  // Reading at most limit + 1 bytes is enough to detect an overlong text: with a limit of 255, a
  // longer text gives 256 and is refused. Line breaks are refused as well, so a host or path
  // cannot add lines to texts built from it.
  const std::size_t n = strnlen(text, limit + 1);
  return n <= limit && (mayBeEmpty || n > 0) &&
         std::string_view(text, n).find_first_of("\r\n") == std::string_view::npos;
}

// Runs one handshake of a session on the direct way (with or without the setup exchange).
template <typename Run>
int onSocket(ChannelSession* session, Run&& run) {
  cl::Session* state = sessionOf(session);
  if (!state || state->used || state->socketFd < 0) return ch::kLocalFailure;
  // Set before the handshake starts, so a failed attempt uses up the session too and a second call
  // returns kLocalFailure.
  state->used = true;
  // The transport keeps a reference to the handshake for its time limit, so the handshake is
  // declared first and destroyed last. Its clock starts here.
  cl::Handshake handshake(*session, *state, socketSiteId(state->host, state->socketFd));
  auto flights = cl::directFlights(state->socketFd, handshake);
  return run(handshake, *flights);
}

}  // namespace

// Creates the context that sessions share. count is the number of suite pairs, so suites must hold
// 2 * count bytes; null is returned for arguments out of range or when TLS cannot be set up.
QZV_API CSSLClient* qzv_CSSLClient_New(const uint8_t* suites, int count, int handshakeSeconds,
                                       uint8_t versionMajor, uint8_t versionMinor,
                                       ChannelUserCertCallback userCertCallback,
                                       ChannelVerifyCertCallback verifyCertCallback) try {
  if (!suites || count < 1 || static_cast<std::size_t>(count) > ch::kMaxSuitePairs ||
      handshakeSeconds < 1 || handshakeSeconds > cl::kMaxHandshakeSeconds) {
    return nullptr;
  }
  auto config = std::make_shared<cl::Config>();
  // With count = 3, the last round reads suites[4] and suites[5]. The order is kept, as it is the
  // order of the offer.
  for (int i = 0; i < count; ++i) config->suites.push_back({suites[2 * i], suites[2 * i + 1]});
  config->handshakeLimit = std::chrono::seconds(handshakeSeconds);
  config->versionMajor = versionMajor;
  config->versionMinor = versionMinor;
  config->userCert = userCertCallback;
  config->verifyCert = verifyCertCallback;
  ERR_clear_error();
  config->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!config->ctx || !ch::tls::applyProfile(config->ctx.get(), nullptr)) {
    ERR_clear_error();
    return nullptr;
  }
  // The gateway's certificate is judged by our callback (name check, then the owner's), never
  // by a chain check of OpenSSL; a rejection ends the handshake.
  SSL_CTX_set_verify(config->ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(config->ctx.get(), cl::verifyServerCallback, nullptr);
  SSL_CTX_set_client_cert_cb(config->ctx.get(), cl::clientCertCallback);
  auto client = std::make_unique<CSSLClient>();
  client->config = std::move(config);
  // Ownership passes to the caller, who ends it with qzv_CSSLClient_Free().
  return client.release();
} catch (...) {
  // No exception may cross the C interface, so running out of memory also shows up as null.
  return nullptr;
}
QZV_SAME_SIGNATURE(CSSLClient_New);

// Affects only sessions created afterwards, because qzv_ChannelSession_New() takes a copy. The two
// limits are stored as given and handed to the user certificate callback.
QZV_API int qzv_CSSLClient_SetConnectOptions(CSSLClient* client, int macCheck, int passwordLimit,
                                             int pinLimit) {
  if (!client || !client->config) return ch::kLocalFailure;
  cl::ConnectOptions options;
  options.macCheck = macCheck != 0 ? 1 : 0;
  options.passwordLimit = passwordLimit;
  options.pinLimit = pinLimit;
  client->config->setOptions(options);
  return 0;
}
QZV_SAME_SIGNATURE(CSSLClient_SetConnectOptions);

// Null is accepted. Sessions made from this client share its configuration, so that and the TLS
// context live until the last of them is freed.
QZV_API void qzv_CSSLClient_Free(CSSLClient* client) { std::unique_ptr<CSSLClient> owned(client); }
QZV_SAME_SIGNATURE(CSSLClient_Free);

// Host and path are copied, but userInfo, certContext and callbacks are kept as plain pointers and
// must stay valid while the session uses them. A negative socketFd is accepted here, as the HTTP
// way needs no socket; the direct way refuses it.
QZV_API ChannelSession* qzv_ChannelSession_New(CSSLClient* client, const ChannelSession* previous,
                                               const char* host, const char* path, int socketFd,
                                               UserInfo* userInfo, CertContext* certContext,
                                               CallbackRecord* callbacks) try {
  (void)previous;  // each connect is a full handshake: nothing is taken from the old session
  if (!client || !client->config || !usableText(host, cl::kMaxHostBytes, false) ||
      !usableText(path, ch::kMaxPathBytes, true)) {
    return nullptr;
  }
  auto state = std::make_unique<cl::Session>();
  state->config = client->config;
  state->options = client->config->options();
  state->host = host;
  state->path = path;
  state->socketFd = socketFd;
  state->userInfo = userInfo;
  state->certContext = certContext;
  state->callbacks = callbacks;
  auto* session =
      static_cast<ChannelSession*>(qzv::core::allocate(sizeof(ChannelSession), true));
  if (!session) return nullptr;
  // The state is released only once the record exists, so a failed allocation frees it. From here
  // priv owns it until qzv_ChannelSession_Free().
  session->priv = state.release();
  return session;
} catch (...) {
  return nullptr;
}
QZV_SAME_SIGNATURE(ChannelSession_New);

QZV_API int qzv_ChannelSession_HandshakeSocket(ChannelSession* session) try {
  return onSocket(session, [](cl::Handshake& h, cl::Flights& f) { return h.connect(f); });
} catch (...) {
  return ch::kLocalFailure;
}
QZV_SAME_SIGNATURE(ChannelSession_HandshakeSocket);

QZV_API int qzv_ChannelSession_HandshakeHttp(ChannelSession* session, const char* host, int port,
                                             ChannelHttpTransport transport) try {
  cl::Session* state = sessionOf(session);
  // Refused arguments do not use up the session, because used is set only after these checks.
  if (!state || state->used || !usableText(host, cl::kMaxHostBytes, false) || port < 1 ||
      port > 65535 || !transport) {
    return ch::kLocalFailure;
  }
  state->used = true;
  // The host and port given here address the transport and form the site identification; the name
  // check and SNI still use the host stored in the session.
  cl::Handshake handshake(*session, *state, std::string(host) + ":" + std::to_string(port));
  auto flights = cl::httpFlights(host, port, state->path, transport, handshake);
  return handshake.connect(*flights);
} catch (...) {
  return ch::kLocalFailure;
}
QZV_SAME_SIGNATURE(ChannelSession_HandshakeHttp);

// Frees the state and the record, but not the objects the caller passed to
// qzv_ChannelSession_New(). The socket stays open too.
QZV_API void qzv_ChannelSession_Free(ChannelSession* session) {
  if (!session) return;
  std::unique_ptr<cl::Session> state(sessionOf(session));
  session->priv = nullptr;
  qz::plat::secureWipe(&session->client, sizeof session->client);
  qz::plat::secureWipe(&session->server, sizeof session->server);
  qz::plat::secureWipe(session->password, sizeof session->password);
  qzv::core::release(session);  // wipes the whole record
}
QZV_SAME_SIGNATURE(ChannelSession_Free);

namespace qzv::core::channel {

// Takes the same route as the direct connect, so it also needs a socket and uses up the session's
// single handshake.
int tlsOnlyHandshakeForTesting(ChannelSession* session, std::string_view probe,
                               std::string& answer) try {
  return onSocket(session, [&](client::Handshake& h, client::Flights& f) {
    return h.tlsOnly(f, probe, answer);
  });
} catch (...) {
  return kLocalFailure;
}

}  // namespace qzv::core::channel
