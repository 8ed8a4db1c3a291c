// The secure connect: the connect commands open a session with a site's gateway through the
// channel library, directly over TCP or through HTTP POSTs (the user's proxy), store it in the
// session table and answer with its session-info record.
//
// Transport choice. The HTTP preference ("ProxyUsage" of the configuration, kept in the shared
// record) decides whether a connect starts with HTTP. The direct attempt resolves the host,
// connects and runs the handshake over the socket; name resolution or TCP failures and the
// channel's -90/-91 move on to HTTP (preference 1). The HTTP attempts try the port remembered for
// the gateway in "conf\CSMConn.tbl" (section "ProxyConnection", key `PortTableKey`) first, then
// the ports of the session value's list in order; the port that carried a handshake (or whose
// gateway refused it: -20, -21, -152..-141) is written back. An HTTP attempt whose result is not
// a refusal goes to the direct attempt when that has not been made yet. Every connect ends after
// at most one direct attempt and two passes over the ports.
//
// Locks: the caller holds the connect lock for the whole connect. The location lock is held from
// the start of each handshake to the end of the reply (released between a failed HTTP pass and
// the direct attempt); slot fields change under the table lock as well.
//
// Slots: the connect reserves its slot by name and appends the client's PID before the
// handshake. A slot released meanwhile (a process-death notice naming that PID) is reserved again
// by name when the session is stored. A failed connect leaves the slot free without PIDs; the
// slot's previous session object (a reconnect under the same name) is released and wiped
// whether the reconnect succeeds or fails.
//
// Secrets: the connect's records (UserInfo, CertContext) are zeroed at its start and wiped at its
// end; the password, PIN and phone key are kept in the slot only encrypted under the new session's
// server key (QKA_Encryption), and only as secOption bits 0x20/0x40, SECOPTION field 5 and the
// certificate location allow; a connect reply never carries them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/sesmond/cert_callbacks.h"
#include "qz/sesmond/config.h"
#include "qzv/channel.h"

namespace qz::sesmond {

struct CommandContext;
struct ConnectVariant;
struct ConnectRequest;

// The agent text of the handshake POSTs.
inline constexpr std::string_view kHttpAgent = "Molliza /4.0 (compatible; Qorvane Ctl)";
// HttpTransport's results.
inline constexpr int kTransportNoSession = -200;
inline constexpr int kTransportNoConnection = -201;
inline constexpr int kTransportNoRequest = -202;
inline constexpr int kTransportNoAnswer = -204;
// Sends of one transport call, not counting resends the credential dialog asks for; answers of
// at most kShortAnswerMax characters are dropped.
inline constexpr int kTransportAttempts = 3;
inline constexpr std::size_t kShortAnswerMax = 9;
// Resends after credentials in one transport call (a bound against a user or script that keeps
// answering the credential dialog).
inline constexpr int kTransportMaxResends = 10;
// Body read size of the transport.
inline constexpr std::size_t kTransportReadChunk = 255;

// The port table.
inline constexpr std::string_view kPortTableFile = "CSMConn.tbl";
inline constexpr std::string_view kPortTableSection = "ProxyConnection";
// A port text of the HTTP port list has at most this many characters.
inline constexpr std::size_t kPortTextMax = 7;
// Password-attempt limits when LIMITPWD gives none (or one below 1).
inline constexpr int kDefaultPasswordLimit = 3;

// The secure-channel client's handshake time limit and version bytes.
inline constexpr int kHandshakeSeconds = 300;
inline constexpr uint8_t kChannelVersionMajor = 3;
inline constexpr uint8_t kChannelVersionMinor = 1;

// `HttpTransport` (ChannelHttpTransport): one handshake message as a POST of the request text to
// server:port/object through the system's proxy; the answer in response (zeroed, 8192 bytes).
int HttpTransport(const char* server, int port, const char* object, const char* request,
                  char response[QZV_HTTP_RESPONSE_SIZE]);

// The cipher-suite pairs the client offers: the 18 base pairs, then the NEAT pairs (1,9), (1,8),
// (1,7) when neat, then the NES pairs (1,15), (1,14) when also nes.
std::vector<uint8_t> channelSuites(bool neat, bool nes);

// `PortTableKey` of a session value's first three fields: host "_" port "_" the HTTP ports
// joined with "_".
std::string portTableKey(std::string_view host, std::string_view port,
                         std::string_view httpPorts);

// The HTTP candidates: the remembered port (when above 0, else the list's first), then the
// list's ports in order, each once, leaving out the remembered one. Port texts longer than
// kPortTextMax or not a port number (1..65535) are no candidates.
std::vector<int> httpCandidates(std::string_view httpPorts, int remembered);

// The two limits of a "LIMITPWD" value; a missing number or one below 1 gives 3.
struct PasswordLimits {
  int first = kDefaultPasswordLimit;
  int second = kDefaultPasswordLimit;
};
PasswordLimits parsePasswordLimits(std::string_view value);

// The program's connect service: the channel client, the shared configuration (with the HTTP
// preference), the callbacks' state and the port table.
class SecureConnect {
 public:
  // Creates the channel client (suites as the installation folder's cipher modules allow) and
  // sets the callbacks' environment. ok() is false when the client could not be made; every
  // connect then answers -140.
  SecureConnect(SharedConfig& config, ScreenLock& screenLock);
  ~SecureConnect();
  SecureConnect(const SecureConnect&) = delete;
  SecureConnect& operator=(const SecureConnect&) = delete;

  bool ok() const { return client_ != nullptr; }

  // The transport of the HTTP attempts (tests may point it elsewhere).
  void setTransport(ChannelHttpTransport transport) { transport_ = transport; }
  // The port table's path (empty: from the utility library's configuration folder).
  void setPortTablePath(std::string path) { portTablePath_ = std::move(path); }
  const std::string& portTablePath() const { return portTablePath_; }

  ConnectCallbackState& callbackState() { return state_; }

  // The connect procedure, with the connect lock held and the session value checked (3 or 4
  // fields). Writes the whole reply. 0, or -1 when the connect failed.
  int run(CommandContext& context, const ConnectVariant& variant, ConnectRequest& request,
          int sock);

 private:
  int httpPreference();
  void setHttpPreference(int value, bool save);

  SharedConfig& config_;
  ConnectCallbackState state_;
  CertCallbackEnvironment environment_;
  CSSLClient* client_ = nullptr;
  ChannelHttpTransport transport_ = &HttpTransport;
  std::string portTablePath_;
};

}  // namespace qz::sesmond
