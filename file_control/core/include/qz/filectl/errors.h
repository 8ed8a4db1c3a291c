// The file control's error codes and the error catalogue behind LastErrCode / LastErrMsg.
//
// Every script member reports its outcome through the control's error state: a code and a text
// in the system ANSI code page. SetErrorCode looks the code up in the catalogue (code -> message
// number of the language library) and fetches the text in the current language; a code the
// catalogue does not know reads back as kErrUnknown with the text of kMsgUnknown.
//
// Ownership: the catalogue is static data; the ErrorState belongs to one control object.
// Return contract: errorCatalogueId gives the message number or nothing; SetErrorCode always
// leaves a code and a text (possibly empty when the language library has no text) behind.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz::filectl {

// ---- Codes the control raises itself ----------------------------------------------------------
inline constexpr int kErrMalloc = 122;          // ERR_MALLOC: memory allocation failed
inline constexpr int kErrUnknown = -160;        // what a code outside the catalogue reads back as
inline constexpr int kErrInputNull = -800;      // ERR_INPUTNULL: a required argument is missing
inline constexpr int kErrNoEndpoint = -801;     // manager endpoint or request missing
inline constexpr int kErrInputBigParam = -850;  // ERR_INPUTBIGPARAM: an argument is too long
inline constexpr int kErrNoSocket = -900;       // session manager: no socket
inline constexpr int kErrStartFailed = -903;    // starting the session manager failed
inline constexpr int kErrUnreachable = -904;    // the session manager stayed unreachable
inline constexpr int kErrBadReply = -905;       // its reply was unreadable
inline constexpr int kErrProtocol = -906;       // its reply broke the protocol
inline constexpr int kErrInternetOpen = -302;   // ERR_INTERNETOPEN
inline constexpr int kErrConnect = -303;
inline constexpr int kErrOpenRequest = -304;
inline constexpr int kErrSendRequest = -305;
inline constexpr int kErrAuthDialog = -307;
inline constexpr int kErrEncrypt = -1001;  // ERR_ENCRYPT
inline constexpr int kErrDecrypt = -1002;
inline constexpr int kErrShowInBrowser = -1004;
inline constexpr int kErrOpenWithProgram = -1005;
inline constexpr int kErrThreadStart = -1006;  // a worker could not be started; a transfer runs
inline constexpr int kErrLoopEnded = -1007;    // the message loop ended while waiting
inline constexpr int kErrSelectFile = -3001;   // ERR_SELECTFILE
inline constexpr int kErrOpenFile = -3002;
inline constexpr int kErrFileSize = -3003;
inline constexpr int kErrReadFile = -3004;
inline constexpr int kErrReadReply = -3006;
inline constexpr int kErrEndRequest = -3007;
inline constexpr int kErrQueryStatus = -3008;
inline constexpr int kErrCancelSending = -3009;       // CANCEL_SENDING
inline constexpr int kErrCancelDownloadFile = -3010;  // CANCEL_DOWNLOADFILE
inline constexpr int kErrWriteFile = -3011;
inline constexpr int kErrFileSizeMismatch = -3012;
inline constexpr int kErrFileSelection = -3013;
inline constexpr int kErrSaveDialog = -3014;
inline constexpr int kErrRelativePath = -3017;
inline constexpr int kErrFileSignFail = -3022;    // ERR_FILE_SIGN_FAIL
inline constexpr int kErrFileSignCancel = -3026;  // ERR_FILE_SIGN_CANCEL
inline constexpr int kErrFolderChoice = -3042;
inline constexpr int kErrFileZip = -3043;
inline constexpr int kErrFileUnzip = -3044;
inline constexpr int kErrMakeTempDir = -3045;  // ERR_MAKETEMPDIR
inline constexpr int kErrNoVid = -1400;        // ERR_NO_VID (outside the catalogue)
inline constexpr int kErrIdnCancel = -1401;    // ERR_IDN_CANCEL (outside the catalogue)

// Message numbers of the language library used directly.
inline constexpr int kMsgUnknown = 20121;
inline constexpr int kMsgLoopEnded = 20028;

// The error text: a 4096-byte field, so at most 4095 bytes.
inline constexpr std::size_t kErrMsgSize = 4096;
inline constexpr std::size_t kErrMsgMax = kErrMsgSize - 1;

// The text appended to the message of a host-related code when the call's gateway is known.
inline constexpr std::string_view kHostSuffix = "\n\n[hostname] : ";

struct ErrorCatalogueRow {
  int code;
  int messageId;
};

// The whole catalogue, in the order of the codes' definition.
std::span<const ErrorCatalogueRow> errorCatalogue();

// ErrorCatalogueId: the message number of a code, or nothing.
std::optional<int> errorCatalogueId(int code);

// Codes whose message names the gateway (-202, -201, -109, -102).
bool codeNamesHost(int code);

// The outcome of the last member call.
struct ErrorState {
  int lastErrCode = 0;
  std::string lastErrMsg;  // system ANSI code page, at most kErrMsgMax bytes

  void clear() {
    lastErrCode = 0;
    lastErrMsg.clear();
  }
};

// SetErrorCode: code (or kErrUnknown) and its catalogue text in the current language; for the
// host-related codes with a non-empty host, kHostSuffix + host is appended (the whole text stays
// within kErrMsgMax bytes).
void SetErrorCode(ErrorState& state, int code, std::string_view host = {});

}  // namespace qz::filectl
