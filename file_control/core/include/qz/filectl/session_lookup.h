// The file control's session lookups through the session manager: the transfer lookups
// (GetSessionInfo, SearchSession, ConnectSession with its worker thread and message pump), the
// signing lookup (getSessionInfo), and the notices (CSMVISIBLE, CSMINVISIBLE, PROCESSDIE).
//
// Ownership: a SessionLookup belongs to one control object and holds what a lookup fills: the
// session id, the three cipher specification records (transfer, signing by connect, signing by
// search) and the signing outputs. The control provides its error setting (ErrorSink, called on
// the control's thread and, for ConnectSession's worker, on the worker thread) and the
// process-wide session-manager lock through the SessionManagerClient.
//
// Return contract: the lookups return 0 or a negative code (the control's or the session
// manager's); ConnectSession returns 0 or -1 and reports the cause through the ErrorSink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz/filectl/cipher_spec.h"
#include "qz/filectl/session_connect.h"
#include "qz/plat/wintypes.h"

namespace qz::filectl {

// Thread messages of the transfer lookup's worker (wParam: the worker's thread handle value).
inline constexpr UINT kMsgSessionReady = 1112;   // MSG_SESSION_READY
inline constexpr UINT kMsgSessionFailed = 1113;  // MSG_SESSION_FAILED

inline constexpr std::size_t kWorkerStack = 8192;
inline constexpr std::size_t kXaddrMax = 512;  // the gateway address of a script call
inline constexpr std::size_t kPathMax = 1023;  // the server path line's value

// The control's SetErrorCode: the code and the host text of the call.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void setErrorCode(int code, std::string_view host) = 0;
};

// The owner process id in decimal (QzvUtil).
std::string ownerPidText();

// "SEARCH_ENC\nSESSIONINFO=<xaddr>:<owner pid>\n" into out; 0 or kErrInputBigParam.
int buildSearchRequest(std::string_view xaddr, std::string& out);
// The worker's connect request; 0 or kErrInputBigParam.
int buildConnectRequest(std::string_view xaddr, std::string_view path, std::string& out);

class SessionLookup {
 public:
  SessionLookup(SessionManagerClient& client, ErrorSink& errors);
  ~SessionLookup();  // wipes the credential outputs
  SessionLookup(const SessionLookup&) = delete;
  SessionLookup& operator=(const SessionLookup&) = delete;

  // Arguments of the current script call: the gateway address and the server path.
  void setCall(std::string_view xaddr, std::string_view path) {
    xaddr_ = xaddr;
    path_ = path;
  }

  // Transfer lookup: -801 (error set) without an endpoint, a host text (the gateway address) or
  // a request, and nothing is sent; otherwise SocketConnect
  // type 0, a negative result set as the error with `host`, the sid trimmed on success.
  int GetSessionInfo(std::string_view request, std::string_view host, CipherSpec* spec,
                     std::string* sid);
  // SEARCH_ENC for the call's gateway into the transfer specification (the server key set).
  int SearchSession();
  // CONNECT_ENC on a worker thread while this thread's messages are pumped (the client key
  // set); 0 or -1. Returns only once its worker's completion is off the queue; a completion
  // meant for an outer lookup of this thread (one whose pump dispatched the message that started
  // this one) is kept for it, and a completion of a lookup that is over is dropped.
  int ConnectSession();
  // The completion messages the last ConnectSession took from the thread's queue (for tests:
  // its own, and those it kept for an outer lookup or dropped).
  std::size_t completionsTaken() const { return completionsTaken_.load(); }
  // Signing lookup: -800 (no error set) without an endpoint or a request.
  int getSessionInfo(std::string_view request, std::string_view host);

  // The visibility notices (type 5: may start the manager); their results are for tests.
  int notifyVisible();
  int notifyInvisible();

  const std::string& sid() const { return sid_; }
  CipherSpecRecord& transferSpec() { return transferSpec_; }
  CipherSpecRecord& connectSpec() { return connectSpec_; }
  CipherSpecRecord& searchSpec() { return searchSpec_; }
  const std::string& subject() const { return subject_; }
  const std::string& issuer() const { return issuer_; }
  int location() const { return location_; }
  const std::string& ofnPath() const { return ofnPath_; }
  const std::string& encPwd() const { return encPwd_; }
  const std::string& encIcCardPwd() const { return encIcCardPwd_; }
  const std::string& encRandKey() const { return encRandKey_; }

 private:
  bool connectProc();  // the worker's lookup; true on success

  SessionManagerClient& client_;
  ErrorSink& errors_;
  std::string xaddr_, path_;
  std::string sid_;
  CipherSpecRecord transferSpec_, connectSpec_, searchSpec_;
  std::string subject_, issuer_, ofnPath_, encPwd_, encIcCardPwd_, encRandKey_;
  int location_ = 0;
  DWORD callingThread_ = 0;
  std::atomic<std::size_t> completionsTaken_{0};
};

// The process-end notice: "PROCESSDIE\nPID=<owner pid>\n" with its terminating zero to the
// manager's mailslot; over TCP (type 1, never starting the manager) when the mailslot cannot be
// opened or the write to it fails. Starts and stops the socket library for the TCP way. 0 or the connection's code.
int announceProcessEnd(SessionManagerClient& client);

}  // namespace qz::filectl
