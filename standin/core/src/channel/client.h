// The channel client behind the C interface of qzv/channel.h (CSSLClient, ChannelSession).
//
// A CSSLClient holds one TLS client context and the connect options; every ChannelSession
// refers to it through a shared pointer, so a session never outlives what it uses. One
// Handshake object runs one connect: the flight pump over a Flights transport (the caller's
// socket or the caller's HTTP transport), the two certificate callbacks of the owner inside
// the TLS handshake, the setup exchange, and finally the owner's record.
//
// Time: each wait for the gateway's bytes is limited by SocketTimeout (direct way), the whole
// handshake by the client's handshake seconds. Time spent in the owner's callbacks (dialogs)
// counts against neither: waits for the user have no time limit.
// Thread safety: the client context may be shared by threads (its options behind a mutex);
// a session and its handshake belong to the calling thread. The callbacks run on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/tls.h"
#include "qzv/channel.h"
#include "qzv/core/channel.h"

namespace qzv::core::channel::client {

inline constexpr int kDefaultPasswordLimit = 3;
inline constexpr std::size_t kMaxHostBytes = 255;
inline constexpr int kMaxHandshakeSeconds = 24 * 60 * 60;
// What the gateway may send during one handshake (its flights and the setup answer).
inline constexpr std::size_t kMaxServerBytes = 256 * 1024;
// HTTP requests of one handshake (two in a plain handshake, more for split flights).
inline constexpr int kMaxHttpExchanges = 64;

struct ConnectOptions {
  int macCheck = 0;
  int passwordLimit = kDefaultPasswordLimit;
  int pinLimit = kDefaultPasswordLimit;
};

struct Config {
  std::vector<SuitePair> suites;  // offered in this order
  std::chrono::seconds handshakeLimit{300};
  std::uint8_t versionMajor = 3;
  std::uint8_t versionMinor = 1;
  ChannelUserCertCallback userCert = nullptr;
  ChannelVerifyCertCallback verifyCert = nullptr;
  tls::SslCtxPtr ctx;

  ConnectOptions options() const {
    std::lock_guard lock(mutex);
    return connect;
  }
  void setOptions(const ConnectOptions& o) {
    std::lock_guard lock(mutex);
    connect = o;
  }

 private:
  mutable std::mutex mutex;
  ConnectOptions connect;
};

// ChannelSession::priv.
struct Session {
  std::shared_ptr<const Config> config;
  ConnectOptions options;  // as set when the session was made
  std::string host;        // as received in the session value: name check and SNI
  std::string path;
  int socketFd = -1;
  UserInfo* userInfo = nullptr;
  CertContext* certContext = nullptr;
  CallbackRecord* callbacks = nullptr;
  bool used = false;  // one handshake per session object
};

// The transport of the flights.
class Flights {
 public:
  virtual ~Flights() = default;
  // Sends `out` (possibly empty) and appends the gateway's next bytes to `in`. 0, or the
  // result code of the handshake.
  virtual int exchange(const Bytes& out, Bytes& in) = 0;
  // Sends the last bytes (close_notify, an alert) without waiting for an answer.
  virtual void finish(const Bytes& out) = 0;
};

class Handshake;

// The direct way on the caller's connected socket (left open).
std::unique_ptr<Flights> directFlights(int fd, const Handshake& handshake);
// The HTTP way through the caller's transport, object path = the connect's PATH.
std::unique_ptr<Flights> httpFlights(std::string host, int port, std::string path,
                                     ChannelHttpTransport transport, const Handshake& handshake);

// One connect of a session.
class Handshake {
 public:
  Handshake(ChannelSession& record, Session& session, std::string siteId);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // TLS, the setup exchange, the record: kEstablished or a result code.
  int connect(Flights& flights);
  // TLS only, then one probe line (tests against other TLS implementations).
  int tlsOnly(Flights& flights, std::string_view probe, std::string& answer);

  // Time left for the handshake (callback time excluded).
  std::chrono::milliseconds remaining() const;

  // Called from the OpenSSL callbacks.
  int verifyServer(X509_STORE_CTX* store, X509* leaf);
  int provideClientCertificate(X509** x509, EVP_PKEY** pkey);

 private:
  int runTls(Flights& flights);
  int fail(int code);
  int failure(int fallback) const { return failure_ != 0 ? failure_ : fallback; }
  int readSetupAnswer(Flights& flights, std::string& text);
  int complete(const SetupAnswer& answer);
  void closeTls(Flights& flights);

  ChannelSession& record_;
  Session& session_;
  std::string siteId_;
  tls::MemoryTls tls_;
  Bytes pending_;  // bytes for the gateway not sent yet (the client's Finished)
  int failure_ = 0;  // the first failure a callback recorded
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration callbackTime_{};
  std::string userCertText_, userSubject_, userIssuer_;
  std::string serverCertText_, serverSubject_;
};

}  // namespace qzv::core::channel::client

// The opaque client context of the C interface.
struct CSSLClient {
  std::shared_ptr<qzv::core::channel::client::Config> config;
};
