// The transfer driver shared by uploads and downloads: the HTTP handles of one request
// (ConnectWinInet), the progress dialog (template 203) with its worker, cancellation and the
// dialog result (DataProcess), the authentication step after a 401 or 407 (ProxyAuthentication),
// and the dialog texts and option bits both directions use.
//
// A transfer: the method builds a TransferRequest and calls DataProcess with a worker. DataProcess
// claims the process's TransferState (one transfer at a time), opens the progress dialog and runs
// the worker: on its own thread while the dialog runs modally on the calling thread, or, with
// option 0x40, synchronously inside the initialisation of a hidden dialog. The worker reports
// progress and ends its work with exactly one of finishOk / finishFail / finishAbort (the
// dialog messages MSG_TRANSFER_OK, MSG_TRANSFER_FAIL, MSG_TRANSFER_ABORT).
//
// Cancel (button 212, and the close command Esc, which acts as Cancel) clears the continue flag
// and ends the dialog with 2. DataProcess never returns while the worker runs: when the dialog
// has ended first, it clears the continue flag, cancels the worker's active HTTP request (the
// one blocked call returns at once) and joins the worker. So nothing the method closes afterwards
// is still in use. After a Cancel (or Esc) the control's error is -3009 for an upload and -3010
// for a download, whichever step the worker was in.
//
// The dialog as UI rules see it: template 203, title 1416 (upload) / 1418 (download), 203 the
// description (empty with 0x40), 208 the heading, 211 the file name, 202 the bar position as
// decimal text, 201 the status text, 212 the Cancel button. It is not a dialog that awaits the
// user: it runs until the worker's final message or a Cancel ends it. The hidden dialog of option
// 0x40 ends within its own initialisation, so no user (and no UI rule) is asked about it.
//
// Ownership: HttpHandles owns its three objects; Transfer is owned by DataProcess and lent to the
// worker for the worker's run; the worker owns whatever it opens and registers its request with
// setActiveRequest (and clears it before destroying it).
//
// Return contract: ConnectWinInet and ProxyAuthentication give 0 or a control error code;
// DataProcess gives the dialog's result (0 success, 2 cancelled, otherwise a failure value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qz/filectl/control_state.h"
#include "qz/filectl/errors.h"
#include "qz/filectl/session_lookup.h"
#include "qz/plat/http.h"
#include "qz/plat/wintypes.h"

namespace qz::filectl {

// The worker's messages to the progress dialog.
inline constexpr UINT kMsgTransferOk = 1114;     // MSG_TRANSFER_OK, parameter 0
inline constexpr UINT kMsgTransferFail = 1115;   // MSG_TRANSFER_FAIL, parameter: a dialog result
inline constexpr UINT kMsgTransferAbort = 1524;  // MSG_TRANSFER_ABORT, parameter: an error code

// Option bits of the transfer methods.
namespace option {
inline constexpr uint32_t SaveWithoutAsking = 0x1;   // download: mode 4 instead of mode 1
inline constexpr uint32_t OpenDocument = 0x2;        // download: a document opens with its program
inline constexpr uint32_t FullTargetPath = 0x4;      // download: downloadDir is the target path
inline constexpr uint32_t AskForDocuments = 0x8;     // download: documents use mode 1
inline constexpr uint32_t MultiFile = 0x10;          // set by the multi-file methods
inline constexpr uint32_t OwnedByForeground = 0x20;  // the dialog's owner: the foreground window
inline constexpr uint32_t NoDialog = 0x40;           // hidden dialog, worker on the calling thread
inline constexpr uint32_t ContinueAfterFailure = 0x100;  // multi-file: go on after a failed file
}  // namespace option

// Download modes (TransferState's mode; 0 is the upload).
inline constexpr int kModeAsk = 1;        // open-or-save dialog 205
inline constexpr int kModeShow = 2;       // a document, shown in the browser
inline constexpr int kModeOpen = 3;       // opened with its program
inline constexpr int kModeSave = 4;       // saved without asking

// Dialog results of DataProcess besides a worker's failure parameter.
inline constexpr INT_PTR kResultOk = 0;
inline constexpr INT_PTR kResultCancel = 2;
inline constexpr INT_PTR kResultNoAnswer = 3;  // MSG_TRANSFER_ABORT with 24
inline constexpr INT_PTR kResultFailed = -1;   // MSG_TRANSFER_FAIL's usual parameter

// Gateway reply without "OK" or "SFE".
inline constexpr int kErrNoGatewayAnswer = 24;
// The over-long line of the line reader.
inline constexpr int kErrLineTooLong = 17;

// The user agent of every transfer request.
inline constexpr std::string_view kTransferUserAgent = "Molliza /4.0 (compatible; Qorvane Ctl)";

// The progress dialog, template 203.
namespace progressdlg {
inline constexpr int Template = 203;
inline constexpr int Description = 203;  // static: the method's description
inline constexpr int Heading = 208;      // static
inline constexpr int FileName = 211;     // static
// The progress bar: the platform has no bar control, so 202 is a static whose text is the
// position in decimal: "0" at the start, then 0..100 (0..100 x files in multi-file mode).
inline constexpr int Bar = 202;
inline constexpr int Status = 201;       // static
inline constexpr int Cancel = 212;       // button "취소"
}  // namespace progressdlg

// Progress statuses (shown in 201, the bar in 202).
enum ProgressStatus : int {
  kStatusEncryptingInfo = 1,    // text 10235
  kStatusSending = 2,           // format 10236 with the percentage
  kStatusThree = 3,             // text 10237
  kStatusUploaded = 4,          // text 10233
  kStatusReceivingInfo = 5,     // text 10238
  kStatusReceiving = 6,         // format 10239 with the percentage
  kStatusDownloaded = 8,        // text 10234
  kStatusMultiReceiving = 9,    // as 6, the bar counting finished files
  kStatusMultiSending = 10,     // as 2, the bar counting finished files
};

// Catalogue texts of the dialog.
inline constexpr int kTextUploadTitle = 1416;
inline constexpr int kTextUploadHeading = 1417;
inline constexpr int kTextDownloadTitle = 1418;
inline constexpr int kTextDownloadHeading = 1419;
inline constexpr int kTextCancelButton = 1108;
inline constexpr int kTextUploadDone = 10233;
inline constexpr int kTextDownloadDone = 10234;
inline constexpr int kTextDefaultDescription = 10240;
inline constexpr int kTextFolderPrompt = 10241;

// The request's three handles, closed request first.
struct HttpHandles {
  std::unique_ptr<plat::http::Session> internet;
  std::unique_ptr<plat::http::Connection> connection;
  std::unique_ptr<plat::http::Request> request;

  void close() {
    request.reset();
    connection.reset();
    internet.reset();
  }
};

// ConnectWinInet: an Internet session with kTransferUserAgent and the system's proxy (-302), a
// connection to host:port (-303), a POST request for address with no-cache-write and
// keep-connection (-304; an address or host the client refuses, CR/LF/NUL/space included, is
// -304 too). On failure nothing stays open.
int ConnectWinInet(std::string_view host, int port, std::string_view address, HttpHandles& out);

// The upload's file name field (211): the path, or when it is longer than 45 bytes ".." followed
// by its last "\" and the name after it.
std::string uploadFileNameField(std::string_view localPath);

// The download's file name field (211): with option 0x4 and a downloadDir, the part of
// downloadDir after its last "\" (else after its last "/"); otherwise the default file name when
// one is given; otherwise the part of bUrl after its last "/".
std::string downloadFileNameField(std::string_view bUrl, std::string_view defaultFileName,
                                  uint32_t option, std::string_view downloadDir);

// What the worker works with during one DataProcess.
class Transfer {
 public:
  virtual ~Transfer() = default;

  virtual int mode() const = 0;
  // The final mode (a download's "Open" choice turns mode 1 into 3).
  virtual void setMode(int mode) = 0;
  virtual uint32_t option() const = 0;
  bool hidden() const { return (option() & option::NoDialog) != 0; }
  bool multiFile() const { return (option() & option::MultiFile) != 0; }

  // The progress dialog (the owner of dialogs the worker opens; hidden with option 0x40).
  virtual HWND dialog() const = 0;

  // The continue flag of the process's TransferState.
  virtual bool shouldContinue() const = 0;

  // Progress (ignored with option 0x40): status number with the total and the current amount
  // (blocks or bytes; 64-bit). With a total of 0 no percentage is shown.
  virtual void showProgress(int status, uint64_t total, uint64_t current) = 0;
  // The file name field (211) and a repaint; ignored with option 0x40 only where a step says so
  // (callers test hidden()).
  virtual void showFileName(std::string_view name) = 0;
  virtual void repaint() = 0;
  // Multi-file: the number of files not yet begun (files done = files - left - 1).
  virtual void setFilesLeft(int left) = 0;

  // The HTTP request the worker is blocked on, cancelled when the dialog ends under the worker.
  // Set it after ConnectWinInet, clear it (nullptr) before closing the handles.
  virtual void setActiveRequest(plat::http::Request* request) = 0;

  // The final message of the worker (exactly one).
  virtual void finishOk() = 0;
  virtual void finishFail(INT_PTR result) = 0;
  virtual void finishAbort(int code) = 0;
};

using TransferWorker = std::function<void(Transfer&)>;

struct TransferRequest {
  const void* owner = nullptr;  // the control object
  int mode = kTransferUpload;
  uint32_t option = 0;
  std::string description;    // 203 (already defaulted to text 10240 by the method)
  std::string fileNameField;  // 211 as first shown
  int files = 1;              // multi-file: the number of entries
  // The control's error: read for MSG_TRANSFER_FAIL (-3009 / -3010 end with 2), set by
  // MSG_TRANSFER_ABORT.
  ErrorSink* errors = nullptr;
  std::function<int()> lastErrCode;
};

// DataProcess(mode, option): claims the TransferState (another transfer running: error -1006 set,
// returns -1006), clears the control's transfer response (the caller does that), opens the
// progress dialog (owned by the foreground window with 0x20) and runs the worker as described at
// the top. Returns the dialog's result: 0, 2 (cancelled), 3, a worker's failure parameter, -1006
// when the worker thread cannot start (error -1006 set), -1 for a worker that ended without a
// final message. With option 0x40 the result is the one the worker's final message would have
// given to a visible dialog (-1 when the hidden dialog cannot be created). A progress dialog that
// cannot be created gives -1 as well.
INT_PTR DataProcess(ModuleState& module, const TransferRequest& request,
                    const TransferWorker& worker);

// ProxyAuthentication: the status code of the ended request (failure -3008); for 401 or 407 the
// body is read and dropped (50 bytes at a time) and the credential dialog is shown
// (errorDialog on the desktop window with ERROR_INTERNET_INCORRECT_PASSWORD and the three
// FLAGS_ERROR_UI flags): kAuthRetry when the user gave credentials (send everything again),
// -307 for any other non-zero answer (a cancel). 0 for any other status.
inline constexpr int kAuthRetry = 1;
int ProxyAuthentication(plat::http::Request& request);

// The gateway's status after ProxyAuthentication passed: true for 2xx.
bool statusIsSuccess(plat::http::Request& request);

}  // namespace qz::filectl
