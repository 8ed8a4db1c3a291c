// The control's connection to the session manager: connect (starting the manager when allowed),
// send one request, read its reply and fill the caller's records.
//
// Two routines with the same connection behaviour: SocketConnect fills a session id and a cipher
// specification (transfer lookups, the process-end notice); socketConnect also fills the signing
// outputs (signing lookups, the visibility notices). Every output may be absent (nullptr).
//
// Ownership: the client holds only its settings and a reference to the caller's session-manager
// lock (process-wide, owned by the module), which it takes while connecting and starting the
// manager and releases on every exit from that phase.
//
// Return contract: 0, a negative code of the control (kErr*), or the error number the session
// manager reported (always negative: a non-negative or non-numeric error line gives -905).
// Before anything is sent, a request that holds a CR or NUL, does not end with a line feed, or
// has a line longer than the manager reads, gives -850; a listener that belongs to another user
// gets nothing and gives -904.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz/filectl/errors.h"
#include "qz/plat/sync.h"
#include "qzv/channel.h"

namespace qz::filectl {

// Codes of the connection: kErrInputNull, kErrNoEndpoint, kErrInputBigParam, kErrNoSocket,
// kErrStartFailed, kErrUnreachable, kErrBadReply, kErrProtocol (errors.h).

// Limits of the protocol as this client sees them.
inline constexpr std::size_t kReplyLineBufferSize = 1024;  // a reply line: at most 1023 bytes
inline constexpr std::size_t kRequestLineMax = 1023;       // the manager's line buffer
inline constexpr std::size_t kSidMax = 64;                 // session id, in characters
inline constexpr std::size_t kOutputTextMax = 1023;        // subject, issuer, paths, secrets

// The modes of a connection.
enum class ConnectType : int {
  Lookup = 0,          // read a session-information reply
  NoticeNoStart = 1,   // a notice that must not start the session manager
  NoticeMayStart = 5,  // a notice that may start it
};

// The control's fixed values, as settings with the system's defaults.
struct SessionManagerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 3303;
  std::string windowClass = "Sesmond";  // the starting manager's window
  std::string windowTitle = "Sesmond";
  // The program; empty: "<program files>\Varentis\Qorvane\ActiveX\Sesmond.exe".
  std::string programPath;
  int startingRetries = 120;  // while its window exists
  int startedRetries = 10;    // after we started it
  std::chrono::milliseconds retryPause{500};
  // Bounds of the network waits (nominal, scaled by QZ_TIME_SCALE). A connect request may wait
  // for the manager's own secure connect to the gateway, hence the long reply bound.
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds replyTimeout{300000};
  std::string mailslotName = "\\\\.\\mailslot\\MAILSLOT_QORVANE";
  // Only a manager of this user is spoken to.
  bool requireSameUser = true;
};

// Outputs of a signing lookup (socketConnect); each may be absent.
struct SigningOutputs {
  std::string* subject = nullptr;
  std::string* issuer = nullptr;
  int* location = nullptr;
  std::string* ofnPath = nullptr;
  std::string* encPwd = nullptr;
  std::string* encIcCardPwd = nullptr;
  std::string* encRandKey = nullptr;
};

class SessionManagerClient {
 public:
  SessionManagerClient(plat::RecursiveLock& managerLock, SessionManagerSettings settings = {})
      : lock_(managerLock), settings_(std::move(settings)) {}

  const SessionManagerSettings& settings() const { return settings_; }

  // Transfer lookups and the process-end notice. A session-information reply ends at
  // "ENCICCARDPWD".
  int SocketConnect(ConnectType type, std::string_view host, uint16_t port,
                    std::string_view request, std::string* sid, CipherSpec* spec);

  // Signing lookups and the visibility notices. A session-information reply ends at
  // "ENCRANDKEY".
  int socketConnect(ConnectType type, std::string_view host, uint16_t port,
                    std::string_view request, std::string* sid, const SigningOutputs& outputs,
                    CipherSpec* spec);

  // The program path the client starts (the setting, or the suite's folder + "Sesmond.exe").
  std::string programPath() const;

 private:
  struct Outputs;
  int run(ConnectType type, std::string_view host, uint16_t port, std::string_view request,
          const Outputs& outputs);

  plat::RecursiveLock& lock_;
  SessionManagerSettings settings_;
};

// The reply to a sent request, read from the connected stream socket fd: an error reply gives the
// manager's number (its text goes to sid when asked for); a notice's "OK" ends the reply; a
// lookup's reply fills sid, spec and, when signingOutputs is given, the signing outputs, and ends
// at "ENCICCARDPWD" (without signing outputs) or "ENCRANDKEY". The closing line ("OK\n", or
// "ERROR\n" for a reply that was refused) is sent on fd. Return contract as above.
int readManagerReply(int fd, ConnectType type, std::string* sid, CipherSpec* spec,
                     const SigningOutputs* signingOutputs);

// Checks a request before it is sent: no CR or NUL, ends with a line feed, every line at most
// kRequestLineMax bytes. 0 or kErrInputBigParam.
int checkRequest(std::string_view request);

// Checks a value placed into a request line: no CR, LF or NUL and at most `limit` bytes.
// 0 or kErrInputBigParam.
int checkLineValue(std::string_view value, std::size_t limit = kRequestLineMax);

}  // namespace qz::filectl
