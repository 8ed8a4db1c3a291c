// The stand-in dialogs inside the core: a small frame that runs one dialog model modally through
// the platform's UI core, the certificate candidates of a location, and the password and PIN
// dialogs the certificate selection (and later the certificate manager) ask with.
//
// Every dialog awaits the user, so the headless provider cancels it and a strict provider refuses
// it unless a rule covers it. Secrets typed into password controls are read once, into wiping
// strings, and never written anywhere else.
// Return contract: 0 or a negative VRGUI_* code of qzv/dialogs.h.
// Thread safety: no shared state; a dialog runs on the thread that asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz/plat/dialog.h"
#include "qz/plat/wintypes.h"
#include "qzv/core/pki.h"
#include "qzv/core/toolkit.h"
#include "qzv/dialogs.h"

namespace qzv::core::dialogs {

// --- Running a dialog ------------------------------------------------------------------------

// One dialog's behaviour. onCommand gets WM_COMMAND (control id, notification); IDCANCEL ends
// the dialog unless the model handles it.
class DialogModel {
 public:
  virtual ~DialogModel() = default;
  virtual void onInit(HWND dialog) { (void)dialog; }
  virtual bool onCommand(HWND dialog, int id, WORD code) = 0;
};

// Runs the template modally with the model; the dialog's end result goes into `ended`.
// VRGUI_ERR_UI when the platform could not show it.
QZ_EXPORT int runModal(const qz::plat::DialogTemplate& dialogTemplate, HWND owner,
                       DialogModel& model, INT_PTR& ended);

// The text of a password control, read into a wiping string (empty when unreadable).
QZ_EXPORT SecretString secretText(HWND dialog, int id);

// A dialog text in the catalogue language of `language` (0: the process's language): Korean
// or English.
enum class Text {
  SelectTitle, HardDisk, Removable, Find, Password, ShowRemovable, KeepReference, Ok, Cancel,
  ChooseCertificate, PasswordTitle, PasswordAgain, PinTitle, PinAsk, ViewerTitle, ProviderTitle,
  NoticeTitle, IdNumTitle, IdNumAsk, IdNumInvalid, FileInfoTitle, SaveTitle, SaveFolderMissing,
  PinInvalid, Chosen, PathTooLong
};
QZ_EXPORT std::string text(int language, Text which);

// --- Password and PIN ------------------------------------------------------------------------

// Asks for a password (template VRGUI_DLG_PASSWORD) with a message naming what it is for.
// 0 with the password, VRGUI_ERR_CANCELLED, VRGUI_ERR_UI.
QZ_EXPORT int askPassword(HWND owner, int language, std::string_view message,
                          SecretString& password);

// Asks for a PIN (template VRGUI_DLG_PIN): 4 to 8 digits; anything else keeps the dialog open
// with a note. 0 with the PIN, VRGUI_ERR_CANCELLED, VRGUI_ERR_UI.
QZ_EXPORT int askPin(HWND owner, int language, std::string_view message, SecretString& pin);
inline constexpr std::size_t kMinPinLength = 4;
inline constexpr std::size_t kMaxPinLength = 8;

// --- Certificate candidates ------------------------------------------------------------------

// One certificate with a key file at a location.
struct Candidate {
  int location = 0;
  int kind = VRGUI_CERTKIND_ACCREDITED;
  std::string folder;       // Windows form, with a final "\": the user folder, the key
                            // database's folder, or the phone entry (the result's path text)
  std::string keyFile;      // Windows form: the encrypted PKCS#8 key the password opens
  pki::Bytes certificate;   // DER
  std::string subject;      // toolkit text form
  std::string issuer;
  std::string commonName;   // subject CN, or the subject when it has none
  std::string serialHex;    // upper-case
  std::int64_t notAfter = 0;
};

// The user certificates with a key of a location, at most VRGUI_MAX_ROWS, in this order:
// location 0 the certificate root's accredited folders ("<CA>\USER\..."), its private folders
// ("PRI\<CA>\USER\...", both with a key.p8 beside cert.der) and then the certificates of the key
// database "KeyDBDir30" that have a linked key; location 1 every removable drive ("X:\NPKI\..."
// and "X:\PRI\..."); location 9 the entries of the phone storage service. When issuers is not
// empty only certificates whose issuer (DER) is one of them are listed. The token, smart-card
// and provider locations (2 to 8) give no candidates in this build.
QZ_EXPORT std::vector<Candidate> listCandidates(int location, const BIN_LIST* issuers);

// Locations the selection dialog offers: 0 hard disk ... 9 phone (see qzv::core::locationBit).
inline constexpr int kOfferedLocationCount = 10;
inline constexpr int kPhoneLocation = 9;  // its result carries the entry's phone data

// The row's text: common name, issuer CN, expiry date and serial.
QZ_EXPORT std::string rowText(const Candidate& candidate);

// The candidate a find text names: the first whose subject contains it, else whose serial equals
// it (hex, any case); nullptr when none.
QZ_EXPORT const Candidate* findCandidate(const std::vector<Candidate>& candidates,
                                         std::string_view find);

}  // namespace qzv::core::dialogs
