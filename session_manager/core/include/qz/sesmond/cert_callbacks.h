// The certificate callbacks of the secure connect: user_cert_callback (the user's certificate and
// key, from the saved site certificate or the certificate selection dialog), verify_cert_callback
// (the gateway's certificate path check, with the error dialog 4015 when it fails), and the
// process-wide values they share with the connect.
//
// Both callbacks are registered once, when the program creates the channel client, and run on
// the connection thread of a connect inside its handshake, while the connect lock and the
// location lock are held. They reach the program's state through one process-wide environment
// (setCertCallbackEnvironment), set before the client is created and cleared after it is freed.
//
// Secrets: the last password and PIN live in the environment's state, wiped when replaced and
// when the state goes; no secret is ever logged.
#pragma once

#include <cstddef>
#include <string>

#include "qz/sesmond/config.h"
#include "qz/sesmond/screen_lock.h"
#include "qzv/channel.h"

namespace qz::sesmond {

// Text limits of the shared values (characters, without the terminating zero).
inline constexpr std::size_t kCurrentSessionNameMax = 255;
inline constexpr std::size_t kPortTableKeyMax = 1023;
inline constexpr std::size_t kCallbackReferenceMax = 4095;
inline constexpr std::size_t kLastPasswordMax = 127;
inline constexpr std::size_t kLastPinMax = 9;

// Names of the saved site certificate files in the site's data folder.
inline constexpr const char* kSiteCertFile = "_qzvcc_.dat";
inline constexpr const char* kSiteKeyFile = "_qzvck_.dat";

// Largest saved site certificate and key files read (bytes).
inline constexpr std::size_t kSiteCertFileMax = 64 * 1024;
inline constexpr std::size_t kSiteKeyFileMax = 16 * 1024;

// Certificate references of a removable-drive certificate (location 1), by certificate kind.
inline constexpr const char* kReferenceAccredited = "VRCA;";
inline constexpr const char* kReferencePrivate = "QorixCA;";  // kind 11 (a private CA's)

// The banner file below the installation folder: "Download\<key or default>\qorvane_big.bmp".
inline constexpr const char* kBannerFolder = "Download\\";
inline constexpr const char* kBannerDefaultKey = "default";
inline constexpr const char* kBannerFileName = "\\qorvane_big.bmp";
inline constexpr const char* kLocalLowSubfolder = "\\AppData\\LocalLow";
inline constexpr int kProfileFolderId = 0x28;  // CSIDL_PROFILE
inline constexpr std::size_t kShellPathSize = 260;

// The file whose presence in the installation folder relaxes the check of a gateway certificate
// from an issuer of another kind (no validity check).
inline constexpr const char* kSrcLockModule = "QzvSrcLock.dll";

// Path-validation option bits of a gateway certificate by issuer kind (see verify_cert_callback).
inline constexpr int kVerifyBitsAccreditedServer = 0x400C;  // kind 0, a gateway-policy certificate
inline constexpr int kVerifyBitsAccreditedOther = 0x802C;   // kind 0, any other certificate
inline constexpr int kVerifyBitsGovernment = 0x010C;        // kinds 6 and 7
inline constexpr int kVerifyBitsOtherLocked = 0x0008;       // other kinds, QzvSrcLock.dll present
inline constexpr int kVerifyBitsOther = 0x000C;             // other kinds

// Buffers of the path-validation error text and the PC time, and what joins the time to it.
inline constexpr std::size_t kVerifyErrorTextSize = 1024;
inline constexpr std::size_t kPcTimeTextSize = 64;
inline constexpr const char* kPcTimePrefix = "\n\n[PC Time] : ";

// Language texts of the error dialog: the message (printf-style, subject and issuer as %s), the
// caption and the three buttons.
inline constexpr int kTextServerVerifyMessage = 20005;
inline constexpr int kTextServerVerifyCaption = 1175;
inline constexpr int kTextServerVerifyContinue = 1114;
inline constexpr int kTextServerVerifyShowCert = 1104;
inline constexpr int kTextServerVerifyStop = 1115;

// The error dialog of a rejected server certificate and its controls.
inline constexpr int kServerVerifyDialog = 4015;
inline constexpr int kServerVerifyMessage = 3026;     // static: the message
inline constexpr int kServerVerifyContinue = 1;       // text 1114
inline constexpr int kServerVerifyShowCert = 1013;    // text 1104: the certificate viewer
inline constexpr int kServerVerifyStop = 2;           // text 1115
inline constexpr UINT kServerVerifyOpenedMessage = 1100;  // posted to the owner when it opens

// The values a connect and its callbacks share. Changed only under the connect lock.
struct ConnectCallbackState {
  // Set by the connect before its handshakes.
  std::string sessionName;   // the session value of the running connect
  std::string portTableKey;  // the running connect's `PortTableKey`
  // Results of user_cert_callback, read by the connect's completion.
  int location = -1;          // -1: none
  std::string certReference;  // "VRCA;..." / "QorixCA;..." for location 1, else empty
  // Kept over connects: the password and PIN of the last dialog of a connect with secOption bits
  // 0x10 and 0x40.
  std::string lastPassword;
  std::string lastPin;

  ConnectCallbackState() = default;
  ConnectCallbackState(const ConnectCallbackState&) = delete;
  ConnectCallbackState& operator=(const ConnectCallbackState&) = delete;
  ~ConnectCallbackState();

  // The callback results back to none (a failed connect).
  void clearResults();
};

// What the callbacks read and change of the program.
struct CertCallbackEnvironment {
  SharedConfig& config;  // KeyDBDir30, ChkMode, LDAPAddress, ShowRemWin, RemCertType
  ScreenLock& screenLock;
  ConnectCallbackState& state;
};

// Sets (or with nullptr clears) the process-wide environment of the callbacks. The environment
// must outlive every handshake that runs while it is set.
void setCertCallbackEnvironment(CertCallbackEnvironment* environment);

// The environment set now (nullptr when none).
CertCallbackEnvironment* certCallbackEnvironment();

// `user_cert_callback` (ChannelUserCertCallback).
int user_cert_callback(const BIN_LIST* caNames, QKA_X509** cert, QKA_PKEY** key,
                       uint8_t* location, void** providerKey, TokenRecord* token,
                       CertContext* certContext, UserInfo* userInfo, const char* siteId,
                       ChannelDialogHandOver* handOver, int passwordLimit, int pinLimit);

// `verify_cert_callback` (ChannelVerifyCertCallback): 1 accepts, -1 rejects.
int verify_cert_callback(const BIN* der);

// The option bits of the gateway certificate's path validation: by the issuer's kind (utility
// library ordinal 8), whether the certificate carries a gateway policy (ordinal 169; asked only for
// kind 0) and whether kSrcLockModule is in the installation folder (looked at only for the other
// kinds).
int serverVerifyOptionBits(int issuerKind, bool accreditedServerCert, bool srcLockPresent);

// `ServerVerifyErrorDialog` (dialog 4015): 1 when the user chose Continue, else 0. message is
// UTF-8.
int ServerVerifyErrorDialog(HWND owner, const std::string& message, const BIN& serverCert);

// The banner file of a site: "<base>\Varentis\Qorvane\ActiveX\Download\" + the key (or
// "default") + "\qorvane_big.bmp"; the base is the profile folder + "\AppData\LocalLow" on a
// protected-mode system, else the utility library's base folder. A key that is not one plain
// folder name (a separator, ":", "." or "..", a control character) counts as empty: it comes from
// the client's session value.
std::string bannerFilePath(const std::string& portTableKey);

}  // namespace qz::sesmond
