// The HTTP client in the shape the modules use (WinINet): an Internet session (InternetOpenA), a
// connection to one server (InternetConnectA), requests on it (HttpOpenRequestA), sending a
// request with its whole body (HttpSendRequestA) or with a body streamed after it
// (HttpSendRequestExA, InternetWriteFile, HttpEndRequestA), status and length queries
// (HttpQueryInfoA), body reads (InternetReadFile), and the Internet error dialog
// (InternetErrorDlg) that asks the user for credentials after a 401 or 407.
//
// Realised on libcurl. The proxy is the system's preconfigured one: the `http_proxy` and
// `no_proxy` environment variables, as libcurl reads them (`http_proxy` in lower case only;
// `no_proxy` or `NO_PROXY`); Access::Direct uses none. libcurl never authenticates by itself: a
// 401 or 407 answer is an ordinary answer with its status; the caller asks errorDialog, which
// asks the user (the UI provider's credential dialog) and returns kErrorForceRetry, and the
// caller sends the request again, now carrying the credentials (Basic: "Authorization" for 401,
// "Proxy-Authorization" for 407; the latter only to a proxy). An empty "Expect:" header is always
// sent. No signals are used (CURLOPT_NOSIGNAL), so the client is safe in threads.
//
// Validation: a host name or a request target (object) with CR, LF, NUL or a space is refused
// with QZ_ERROR_INVALID_PARAMETER before anything is sent (nothing else of them is changed). A
// host with another control character or one of / ? # @ and backslash (which would change what
// the address names), and an object that does not begin with "/", are refused with
// kErrorInvalidUrl. Extra header lines with a NUL, a lone CR or LF, or without "Name:" are
// refused with QZ_ERROR_INVALID_PARAMETER.
//
// Body reads: send() returns once the status line and headers are in; read() hands out the body
// as it arrives and never holds more than a bounded buffer (the transfer pauses while the reader
// is behind), so a large answer is never held whole.
//
// Streamed bodies: sendRequestEx announces the length (Content-Length) and returns once the
// request head is on its way; write() hands the body over in pieces through a buffer of at most
// kMaxBufferedWrite bytes (it waits while the network is behind), so a large body is never held
// whole; endRequest() waits for the answer like send(). The same request is started again with
// sendRequestEx after kErrorForceRetry, the whole body written again.
//
// Cancel: cancel() is the one call that may come from another thread while the owning thread
// waits in send(), sendRequestEx(), write(), endRequest() or read(); that call returns
// kErrorOperationCancelled promptly (it does not wait for a timeout), the connection is closed,
// and from then on every call on the request reports kErrorOperationCancelled: it can only be
// destroyed. The canceller must keep the request alive until cancel() has returned; destroying
// a request is not a cancel and must not race with a call on it.
//
// Waits: connecting (name resolution included) waits at most the connect timeout; once
// connected, a transfer during which nothing moves for the idle timeout ends with kErrorTimeout.
// Both are scaled by QZ_TIME_SCALE. While a streamed body waits for the caller's next write()
// nothing moves either, so a caller that pauses longer than the idle timeout between writes
// may get kErrorTimeout. Secrets: passwords are wiped when replaced and when their
// object goes, the Basic header lines built from them as soon as a transfer ends.
//
// Return contract: Result values; the error is a WinINet error number (kError* below) or
// QZ_ERROR_INVALID_PARAMETER / QZ_ERROR_INVALID_HANDLE / QZ_ERROR_NOT_ENOUGH_MEMORY. Objects are
// owned by the caller (closing = destroying, InternetCloseHandle); a request must not outlive its
// connection, nor a connection its session. One object is used by one thread at a time
// (Request::cancel excepted, see above); different objects may be used by different threads at
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qz/plat/result.h"
#include "qz/plat/wintypes.h"

namespace qz::plat::http {

// WinINet error numbers the client reports.
inline constexpr DWORD kErrorTimeout = 12002;            // ERROR_INTERNET_TIMEOUT
inline constexpr DWORD kErrorInternal = 12004;           // ERROR_INTERNET_INTERNAL_ERROR
inline constexpr DWORD kErrorInvalidUrl = 12005;         // ERROR_INTERNET_INVALID_URL
inline constexpr DWORD kErrorNameNotResolved = 12007;    // ERROR_INTERNET_NAME_NOT_RESOLVED
inline constexpr DWORD kErrorOperationCancelled = 12017; // ERROR_INTERNET_OPERATION_CANCELLED
inline constexpr DWORD kErrorIncorrectHandleState = 12019; // ERROR_INTERNET_INCORRECT_HANDLE_STATE
inline constexpr DWORD kErrorCannotConnect = 12029;      // ERROR_INTERNET_CANNOT_CONNECT
inline constexpr DWORD kErrorConnectionAborted = 12030;  // ERROR_INTERNET_CONNECTION_ABORTED
inline constexpr DWORD kErrorConnectionReset = 12031;    // ERROR_INTERNET_CONNECTION_RESET
inline constexpr DWORD kErrorForceRetry = 12032;         // ERROR_INTERNET_FORCE_RETRY
inline constexpr DWORD kErrorHeaderNotFound = 12150;     // ERROR_HTTP_HEADER_NOT_FOUND
inline constexpr DWORD kErrorInvalidServerResponse = 12152; // ERROR_HTTP_INVALID_SERVER_RESPONSE

// Named limits and default waits.
inline constexpr std::size_t kMaxBufferedBody = 64 * 1024;  // body bytes held between reads
inline constexpr std::size_t kMaxBufferedWrite = 64 * 1024; // streamed body bytes not yet sent
inline constexpr std::size_t kMaxAnswerHead = 64 * 1024;    // status line and header fields
inline constexpr std::size_t kMaxRealm = 256;               // realm text shown in the dialog
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};

// InternetSetOption(INTERNET_OPTION_CONNECT_TIMEOUT / INTERNET_OPTION_RECEIVE_TIMEOUT), nominal
// values (QZ_TIME_SCALE applies). The idle wait is counted in whole seconds, at least one.
struct Timeouts {
  std::chrono::milliseconds connect = kDefaultConnectTimeout;
  std::chrono::milliseconds idle = kDefaultIdleTimeout;
};

// InternetOpen access types.
enum class Access : DWORD { Preconfig = 0, Direct = 1 };

// HttpOpenRequest flags (values of the INTERNET_FLAG_* constants); they change nothing on this
// client but are kept so that a caller's request reads as written.
namespace flags {
inline constexpr DWORD Reload = 0x80000000;
inline constexpr DWORD NoCacheWrite = 0x04000000;
inline constexpr DWORD KeepConnection = 0x00400000;
inline constexpr DWORD NoAutoRedirect = 0x00200000;
inline constexpr DWORD PragmaNoCache = 0x00000100;
}  // namespace flags

// InternetErrorDlg flags (FLAGS_ERROR_UI_*).
namespace errordlg {
inline constexpr DWORD FilterForErrors = 0x01;
inline constexpr DWORD FlagsChangeOptions = 0x02;
inline constexpr DWORD FlagsGenerateData = 0x04;
}  // namespace errordlg

// The Internet error dialog's template and controls (for UI rules): the user name and password
// (a password control) of the server (401) or the proxy (407), OK and Cancel.
namespace authdlg {
inline constexpr int Template = 4700;
inline constexpr int Realm = 4701;     // static: server or proxy, and its realm
inline constexpr int UserName = 4702;  // edit
inline constexpr int Password = 4703;  // password edit
}  // namespace authdlg

class Connection;
class Request;

// InternetOpenA.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open(std::string_view agent,
                                               Access access = Access::Preconfig);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // InternetConnectA(INTERNET_SERVICE_HTTP): nothing is sent yet. user and password are the
  // server credentials to send from the first request on (empty: none).
  Result<std::unique_ptr<Connection>> connect(std::string_view host, uint16_t port,
                                              std::string_view user = {},
                                              std::string_view password = {});

  const std::string& agent() const;

  // The waits of connections opened from now on.
  void setTimeouts(const Timeouts& timeouts);

  struct State;

 private:
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// InternetConnectA's handle.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // HttpOpenRequestA: verb ("GET", "POST"), object (the request target, "/path?query"), version
  // ("HTTP/1.1"; empty means that), flags as above.
  Result<std::unique_ptr<Request>> openRequest(std::string_view verb, std::string_view object,
                                               std::string_view version = {}, DWORD flags = 0);

  struct State;

 private:
  friend class Session;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// HttpOpenRequestA's handle.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // HttpSendRequestA: sends the request with these extra header lines ("Name: value" lines,
  // CRLF-separated; may be empty) and the whole body, and waits for the status line and headers
  // of the answer. A request may be sent again (a resend after kErrorForceRetry, or a retry);
  // the previous answer is dropped then. Errors: kErrorNameNotResolved, kErrorCannotConnect,
  // kErrorConnectionAborted/Reset, kErrorTimeout, kErrorInvalidServerResponse, ...
  Status send(std::string_view headers, std::string_view body);

  // HttpSendRequestExA with INTERNET_BUFFERS.dwBufferTotal = announcedLength: starts the request
  // with these extra header lines and "Content-Length: <announcedLength>" and returns once the
  // connection is up and the head is handed over; the body follows through write(). A streamed
  // request or an answer before it is dropped. Errors as send() (connecting ones).
  Status sendRequestEx(std::string_view headers, uint64_t announcedLength);

  // InternetWriteFile: hands all size bytes to the transfer and returns size; waits while
  // kMaxBufferedWrite bytes are still unsent. More than the announced length in all:
  // QZ_ERROR_INVALID_PARAMETER, nothing of this call taken. Outside a streamed request:
  // kErrorIncorrectHandleState. A transfer error (kErrorConnectionReset, kErrorTimeout, ...)
  // is reported here and by endRequest(). When the server answers before the body is complete
  // (a 401 or 407 usually), the rest is dropped and endRequest() gives that answer.
  Result<std::size_t> write(const void* data, std::size_t size);

  // HttpEndRequestA: waits for the status line and headers of the answer, like send(); then the
  // queries and read() work as after send(). Fewer bytes written than announced:
  // kErrorIncorrectHandleState, and the unfinished request is dropped with its connection (the
  // server never sees it complete); the request may be started again.
  Status endRequest();

  // Aborts the call waiting on another thread (see the file comment); callable from any thread.
  void cancel();

  // HttpQueryInfoA(HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER).
  Result<DWORD> statusCode() const;
  // HttpQueryInfoA(HTTP_QUERY_CONTENT_LENGTH): kErrorHeaderNotFound when the answer has none.
  Result<uint64_t> contentLength() const;
  // HttpQueryInfoA of one header by name (the first one, without regard to case).
  Result<std::string> header(std::string_view name) const;

  // InternetReadFile: up to size bytes of the body; 0 at its end. An error (a body cut short:
  // kErrorConnectionAborted) ends the body: this and every later read report it.
  Result<std::size_t> read(void* buffer, std::size_t size);

  // Sets the credentials the next send carries for the server (forProxy false) or the proxy.
  void setCredentials(bool forProxy, std::string_view user, std::string_view password);

  // For tests: the most body bytes held at once since the last send (never above
  // kMaxBufferedBody).
  std::size_t bufferedBodyHighWater() const;
  // For tests: the most streamed body bytes held unsent at once since the last sendRequestEx
  // (never above kMaxBufferedWrite).
  std::size_t bufferedWriteHighWater() const;

  struct State;

 private:
  friend class Connection;
  explicit Request(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// InternetErrorDlg(owner, request, error, flags, nullptr). With the request's last answer a 401 or
// 407 (error 0 or any value) and FilterForErrors set: shows the credential dialog; OK stores the
// credentials on the request and returns kErrorForceRetry, Cancel returns QZ_ERROR_CANCELLED.
// Any other answer: QZ_ERROR_SUCCESS without a dialog. The user name is written to the UI
// transcript; the password never is.
DWORD errorDialog(HWND owner, Request& request, DWORD error, DWORD flags);

}  // namespace qz::plat::http
