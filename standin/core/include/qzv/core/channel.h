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
//     gateway can drive it from a raw socket or from HTTP POSTs alike.
//
// Ownership: everything here is RAII; a ServerContext outlives the ServerHandshakes made from
// it. Return contract: parsers return std::nullopt for malformed input (never a partial value);
// handshake steps return a State, with the failure reason in lastError().
// Thread safety: a ServerContext may be shared by threads; a ServerHandshake belongs to one
// thread at a time.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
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

// --- Suite pairs -----------------------------------------------------------------------------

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

// The texts end with the blank line. Values with CR, LF or NUL are refused (empty result).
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

 private:
  friend class ServerContext;
  struct Impl;
  explicit ServerHandshake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qzv::core::channel
