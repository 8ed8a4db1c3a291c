// The secure channel inside the stand-in core: what the channel client of QzvSSL and the
// reference gateway's server side share.
//
//   - the table of suite pairs with their block and hash numbers;
//   - the setup exchange carried inside TLS right after the client's Finished
//     ("QZSETUP 1" request, "QZOK 1" / "QZERR 1" answers, each a block of "KEY=value" lines
//     ended by a blank line);
//   - the HTTP framing of the handshake ("QZV1 HS <hsid> <seq> <payload>" requests,
//     "QZV1 OK <hsid> <seq> <more> <payload>" / "QZV1 ER <hsid> <seq> 0 <code>" answers);
//   - the key sets of a session from the TLS keying-material exporter;
//   - the server side of the TLS 1.3 handshake as a byte-in/byte-out state machine, so the
//     gateway can drive it from a raw socket or from HTTP POSTs alike;
//   - the settings of the client side and a test entry point of its TLS layer (the client
//     itself is the C interface of qzv/channel.h, exported by QzvSSL).
//
// TLS profile of both sides: TLS 1.3 only; suites TLS_AES_256_GCM_SHA384,
// TLS_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256; groups X25519 then P-256 (both sides offer
// the same first group); no session tickets, no early data, no renegotiation. The TLS objects
// run on memory BIOs and one flight pump serves every transport.
//
// Ownership: everything here is RAII; a ServerContext outlives the ServerHandshakes made from
// it. Return contract: parsers return std::nullopt for malformed input (never a partial value);
// handshake steps return a State, with the failure reason in lastError().
// Thread safety: a ServerContext may be shared by threads; a ServerHandshake belongs to one
// thread at a time.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/wintypes.h"
#include "qzv/channel.h"
#include "qzv/core/pki.h"

namespace qzv::core::channel {

using Bytes = std::vector<std::uint8_t>;

// --- Result codes of the channel -------------------------------------------------------------

inline constexpr int kEstablished = 0;
inline constexpr int kNoRecord = -90;        // direct: nothing valid before end of stream/timeout
inline constexpr int kNotOurProtocol = -91;  // direct: the first bytes are not a TLS record
inline constexpr int kPathNotOffered = -20;
inline constexpr int kGatewayBusy = -21;
inline constexpr int kRefusalFirst = -152;  // -152..-141: refusals of the gateway
inline constexpr int kRefusalLast = -141;
inline constexpr int kCertificateRequired = -141;
inline constexpr int kCertificateUntrusted = -142;
inline constexpr int kCertificateExpired = -143;
inline constexpr int kCertificateRevoked = -144;
inline constexpr int kCertificateNotAllowed = -145;
inline constexpr int kSignatureInvalid = -146;
inline constexpr int kVersionNotSupported = -147;
inline constexpr int kNoCommonSuite = -148;
inline constexpr int kGatewayTimeout = -149;
inline constexpr int kGatewayInternal = -150;
inline constexpr int kSessionLimit = -151;
inline constexpr int kRequestMalformed = -152;
inline constexpr int kNoCertificateGiven = -110;
inline constexpr int kServerCertificateRejected = -120;
inline constexpr int kProtocolFailure = -130;
inline constexpr int kLocalFailure = -140;

// True for the codes a gateway may send as a refusal (-20, -21, -152..-141).
QZ_EXPORT bool isRefusalCode(int code);

// --- TLS profile -----------------------------------------------------------------------------

inline constexpr const char* kTlsCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
inline constexpr const char* kTlsGroups = "X25519:P-256";

// --- Settings of the client side -------------------------------------------------------------

// "GatewayNameCheck" (default 1): 0 turns the host-name check of the gateway's certificate off.
QZ_EXPORT bool gatewayNameCheck();
// "SocketTimeout" in seconds (default 30, at most kMaxSocketTimeoutSeconds): the longest wait for
// the gateway's bytes on the direct way, scaled by the platform's time scale.
inline constexpr int kDefaultSocketTimeoutSeconds = 30;
inline constexpr int kMaxSocketTimeoutSeconds = 3600;
QZ_EXPORT std::chrono::milliseconds socketTimeout();

// A fresh identifier of 32 lower-case hexadecimal characters (16 random bytes): session ids and
// HTTP handshake ids. Empty when the random generator fails.
QZ_EXPORT std::string newSessionId();

// --- Suite pairs -----------------------------------------------------------------------------

inline constexpr std::size_t kMaxSuitePairs = 64;  // pairs in one offer

struct SuitePair {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  friend bool operator==(const SuitePair&, const SuitePair&) = default;
};

struct SuiteInfo {
  SuitePair pair;
  int block = 0;  // block algorithm number (1, 2, 3, 6, 7, 8)
  int hash = 0;   // hash algorithm number (1, 2, 3)
};

// Every pair the gateway can agree to, in the table's order.
QZ_EXPORT const std::vector<SuiteInfo>& suiteTable();
// The entry of a pair, or nullptr for a pair we do not know.
QZ_EXPORT const SuiteInfo* findSuite(SuitePair pair);
// "2.7" form and back; parseSuitePair gives std::nullopt for anything else.
QZ_EXPORT std::string suitePairText(SuitePair pair);
QZ_EXPORT std::optional<SuitePair> parseSuitePair(std::string_view text);

// --- Setup exchange ----------------------------------------------------------------------------

inline constexpr std::size_t kMaxSetupBytes = 8192;  // one setup message, either way
inline constexpr std::size_t kMaxPathBytes = 1023;   // PATH of a setup request
inline constexpr std::size_t kMaxRefusalTextBytes = 512;
inline constexpr int kSecretAlgorithm = 8;

struct SetupRequest {
  std::string path;
  std::vector<SuitePair> suites;  // the client's order
  int shared = 0;
  int macCheck = 0;
  std::string version;  // "3.1"
};

struct SetupAnswer {
  std::string sid;  // 32 hexadecimal characters
  SuitePair suite;
  int block = 0;
  int hash = 0;
  int secret = kSecretAlgorithm;
  std::int64_t time = 0;  // the gateway's clock, seconds since 1970
  bool userCert = false;
};

struct SetupRefusal {
  int code = kGatewayInternal;
  std::string text;  // one line, no CR/LF
};

// The texts end with the blank line. Values with CR, LF or NUL are refused (empty result), and so
// is anything the matching parser would not read back: a path over kMaxPathBytes, no suite pair
// or more than kMaxSuitePairs, flags other than 0/1, a version other than "<digits>.<digits>", a
// session id other than 32 hexadecimal characters, numbers out of 1..255, a refusal code that
// isRefusalCode() does not know, a text over kMaxRefusalTextBytes.
// Each message has exactly its keys, each once, in any order; "KEY=value" lines, one blank line
// at the end, nothing after it.
QZ_EXPORT std::string formatSetupRequest(const SetupRequest& request);
QZ_EXPORT std::string formatSetupAnswer(const SetupAnswer& answer);
QZ_EXPORT std::string formatSetupRefusal(const SetupRefusal& refusal);
// Parsers of a whole message (up to and including its blank line).
QZ_EXPORT std::optional<SetupRequest> parseSetupRequest(std::string_view text);
// An answer is either accepted (answer set) or refused (refusal set), never both.
struct SetupReply {
  std::optional<SetupAnswer> answer;
  std::optional<SetupRefusal> refusal;
};
QZ_EXPORT std::optional<SetupReply> parseSetupReply(std::string_view text);

// --- HTTP framing ------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPayloadChars = 6000;  // Base64 characters in one answer
inline constexpr std::size_t kHsidChars = 32;
// Base64 characters of one request's payload (the client's flights are small: a certificate,
// its signature, Finished and the setup request).
inline constexpr std::size_t kMaxRequestPayloadChars = 64 * 1024;
// One answer as the HTTP transport delivers it (QZV_HTTP_RESPONSE_SIZE).
inline constexpr std::size_t kMaxResponseChars = 8192;

// Texts: single spaces between the fields, no line end. hsid is "-" or 32 hexadecimal characters
// (an OK answer always carries the 32 characters), seq a decimal number (>= 1 in requests; an ER
// answer to a request that could not be read carries "-" and 0), payload "-" or non-empty
// standard Base64 with padding, more 0 or 1, code a decimal number. The formatters return an
// empty text for a value the parser would not read back.

struct HsRequest {
  std::string hsid;  // "-" on the first request
  std::uint64_t seq = 1;
  Bytes payload;  // empty is sent as "-"
};

struct HsResponse {
  bool ok = true;  // "OK" or "ER"
  std::string hsid;
  std::uint64_t seq = 0;
  bool more = false;
  Bytes payload;  // OK only
  int code = 0;   // ER only
};

QZ_EXPORT std::string formatHsRequest(const HsRequest& request);
QZ_EXPORT std::optional<HsRequest> parseHsRequest(std::string_view text);
QZ_EXPORT std::string formatHsResponse(const HsResponse& response);
QZ_EXPORT std::optional<HsResponse> parseHsResponse(std::string_view text);

// --- Keys --------------------------------------------------------------------------------------

inline constexpr const char* kExporterLabel = "EXPORTER-QZV1 session keys";

struct SessionKeys {
  KeySet client{};
  KeySet server{};
  std::uint8_t clientRandom[32]{};
  std::uint8_t serverRandom[32]{};
  ~SessionKeys();  // wipes
};

// The 200 exporter bytes (context "SID=<sid>;SUITE=<a.b>") split into the two key sets, and
// the TLS randoms. 0 or kLocalFailure.
QZ_EXPORT int exportSessionKeys(SSL* ssl, std::string_view sid, SuitePair suite,
                                SessionKeys& keys);

// --- Server side -------------------------------------------------------------------------------

// The gateway's TLS credentials: its certificate, the chain it sends, its private key.
struct ServerCredentials {
  pki::X509Ptr certificate;
  std::vector<pki::X509Ptr> chain;
  pki::EvpPkeyPtr key;
};

// What one handshake asks of the client.
struct ClientCertRequest {
  bool request = false;          // send a CertificateRequest
  std::vector<Bytes> caNames;    // DER names put into it (empty: no list)
};

class ServerHandshake;

// One TLS 1.3 server context (profile of the channel: TLS 1.3 only, no tickets, no early data).
// A client certificate is asked for per handshake (ClientCertRequest); TLS checks that the client
// holds the key of the certificate it sends (CertificateVerify) and accepts any certificate:
// trust, validity and revocation are the gateway's decision in the setup exchange, so that its
// refusal codes travel the same way on both transports.
// native() is for tests that adjust the profile (for example the groups).
class QZ_EXPORT ServerContext {
 public:
  // nullptr when the credentials do not form a usable context (reason in the string).
  static std::unique_ptr<ServerContext> create(ServerCredentials credentials,
                                               std::string* reason = nullptr);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  std::unique_ptr<ServerHandshake> startHandshake(const ClientCertRequest& request);
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit ServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The server side of one handshake, fed with the client's bytes.
class QZ_EXPORT ServerHandshake {
 public:
  enum class State {
    NeedMore,        // send `out`, then wait for more client bytes
    SetupReceived,   // TLS done and the setup request read: call accept() or refuse()
    Finished,        // the answer is in `out`; the handshake is over
    Failed,          // TLS or protocol failure (lastError()); `out` may hold an alert
  };

  ~ServerHandshake();
  ServerHandshake(const ServerHandshake&) = delete;
  ServerHandshake& operator=(const ServerHandshake&) = delete;

  // Feeds client bytes (n may be 0) and appends what must go to the client to `out`.
  State feed(const std::uint8_t* data, std::size_t n, Bytes& out);

  // After SetupReceived:
  const SetupRequest& setupRequest() const;
  // The client certificate and the chain it sent (nullptr when none). TLS has checked that the
  // client holds the key of the leaf (CertificateVerify); trust is the caller's decision.
  X509* clientCertificate() const;
  STACK_OF(X509)* clientChain() const;
  // Exports the key sets for answer.sid/answer.suite and appends the QZOK answer to `out`.
  // Finished, or Failed when the keys could not be exported.
  State accept(const SetupAnswer& answer, SessionKeys& keys, Bytes& out);
  // Appends the QZERR answer to `out`: Finished.
  State refuse(const SetupRefusal& refusal, Bytes& out);

  const std::string& lastError() const;

  // True once the TLS handshake is complete (the setup request may still be missing).
  bool tlsEstablished() const;
  // The code of the refusal this handshake sent (refuse(), or -152 for a setup request that did
  // not parse, which feed() answers by itself with Finished); 0 when none was sent.
  int refusedWith() const;
  // The TLS object, for tests (keying material, negotiated group); after a failure only for
  // looking at what TLS had reached.
  SSL* native() const;

 private:
  friend class ServerContext;
  struct Impl;
  explicit ServerHandshake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// --- Serving handshakes (the gateway and the tests) ---------------------------------------------

// What the gateway decides about a setup request: exactly one of the two is set. httpPath is
// the POST target's path on the HTTP way, empty on the direct way.
struct SetupDecision {
  std::optional<SetupAnswer> answer;
  std::optional<SetupRefusal> refusal;
};
struct SetupContext {
  const SetupRequest& request;
  X509* clientCertificate;      // nullptr when none was sent
  STACK_OF(X509)* clientChain;  // as sent, after the leaf (may be nullptr)
  std::string_view httpPath;
};
using SetupDecider = std::function<SetupDecision(const SetupContext&)>;
// Called once per established session, after the QZOK answer was produced.
using SessionSink = std::function<void(const SetupContext&, const SetupAnswer&,
                                       const SessionKeys&)>;
// The certificate request of a handshake, from the HTTP path (empty on the direct way).
using CertRequestPolicy = std::function<ClientCertRequest(std::string_view httpPath)>;

// A member left empty means: no certificate request, acceptFirstKnownSuite as the decision,
// no sink. A decision with both or neither of answer/refusal is refused with kGatewayInternal.
struct ServeCallbacks {
  CertRequestPolicy certRequest;
  SetupDecider decide;
  SessionSink established;
};

// The decision of a gateway without a policy: the first pair of the client's order that the
// suite table knows, with a new session id, the present time and userCert set when a
// certificate came; a kNoCommonSuite refusal when none is known.
QZ_EXPORT SetupDecision acceptFirstKnownSuite(const SetupContext& context);

// Runs the server side of one handshake on a connected socket (left open): reads with
// `ioTimeout` per wait and gives up after `total`. kEstablished, a refusal code that was sent,
// or kProtocolFailure / kLocalFailure / kGatewayTimeout.
QZ_EXPORT int serveDirect(ServerContext& context, int fd, const ServeCallbacks& callbacks,
                          std::chrono::milliseconds ioTimeout, std::chrono::milliseconds total);

// The server side of the HTTP way: one table of half-done handshakes keyed by hsid.
// handle() takes a POST body beginning with "QZV1 HS " and returns the answer text
// ("QZV1 OK ..." / "QZV1 ER ..."): flights longer than maxPayloadChars are split ("more" = 1),
// a repeated (hsid, seq) gets the stored answer again, unknown hsids and malformed requests get
// ER -152, handshakes idle longer than idleLimit are dropped, at most maxPending at once (ER -21
// beyond). Thread-safe.
// Details: a resent first request (hsid "-", the same body) gets the same answer as well; a
// finished handshake keeps only its last answer (for a resend) until it is idle too long, and at
// most maxPending such answers are kept. The setup answer or refusal travels inside TLS in an OK
// answer (the client reads a refusal either way); a TLS failure sends its alert in an OK answer,
// one without an alert gets ER -152. maxPayloadChars is taken within 4..kMaxPayloadChars.
class QZ_EXPORT HttpHandshakeServer {
 public:
  struct Options {
    std::size_t maxPayloadChars = kMaxPayloadChars;
    std::size_t maxPending = 256;
    std::chrono::seconds idleLimit{60};
  };
  HttpHandshakeServer(ServerContext& context, ServeCallbacks callbacks, Options options);
  ~HttpHandshakeServer();
  HttpHandshakeServer(const HttpHandshakeServer&) = delete;
  HttpHandshakeServer& operator=(const HttpHandshakeServer&) = delete;

  std::string handle(std::string_view httpPath, std::string_view body);
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- Client side: test entry point ------------------------------------------------------------

// For interoperability tests against other TLS implementations only: runs the TLS handshake of
// a session over its socket (the direct way, with the certificate callbacks, the name check and
// the time limits of a real connect) but no setup exchange. Then sends `probe` as application
// data (when not empty) and reads the peer's answer into `answer` until a line feed,
// kMaxSetupBytes or the socket timeout; finally sends close_notify. Fills serverCert,
// serverSubject, the randoms and the user-certificate fields. The result codes of
// ChannelSession_HandshakeSocket (0 when TLS was established).
QZ_EXPORT int tlsOnlyHandshakeForTesting(ChannelSession* session, std::string_view probe,
                                         std::string& answer);

}  // namespace qzv::core::channel
