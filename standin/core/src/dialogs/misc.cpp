// The other dialogs of the dialog library: certificate viewer (ordinal 11), provider chooser
// (ordinal 26), notice (ordinal 70), ID number, file information, and the toolkit's save dialog.
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/file_dialog.h"
#include "qz/plat/fs.h"
#include "qz/plat/path.h"
#include "qz/plat/window.h"
#include "qzv/core/api.h"
#include "qzv/core/dialogs.h"

// Puts up six modal dialogs behind exported C functions and hands back what the user picked or
// typed. The functions share one path: check the arguments, fill a DialogTemplate, run it through
// runModal with a model on the stack, and read the model once the dialog has ended. Dialogs that
// merely show text go through showOnly, while the others keep their answer in a model that refuses
// bad input and leaves the dialog open. Caller strings are ANSI and are converted to UTF-8 for
// display. Result conventions differ: most return 0 for success, but the ID number and save
// dialogs return 1 for an answer and 0 otherwise.
extern "C" char** environ;
extern "C" int qzv_VRQZ_GetVerifyErrorText(int code, char* text, int textSize, char* pcTime,
                                           int pcTimeSize);

namespace qzv::core::dialogs {
namespace {

namespace plat = qz::plat;
using plat::ControlKind;

// The process's language (VRQZ_SetLanguage): these dialogs are not given one.
constexpr int kProcessLanguage = 0;
// Digits without separators. A caller's buffer needs one byte more for the terminator, so 14 is
// the smallest size accepted.
constexpr std::size_t kIdNumDigits = 13;
constexpr std::size_t kMaxNoticeText = 64 * 1024;  // a copy-data notice shown at most this long
// Caps the radio buttons of the provider dialog. The scan stops at this count before sorting, so
// the entries kept are the first in environment order, not in alphabetical order.
constexpr std::size_t kMaxProviders = 32;
constexpr std::string_view kProviderPrefix = "QZ_CSPPROVIDER.";

// Gives an empty string when the conversion fails, so a text that cannot be converted shows as
// blank and does not stop the dialog.
std::string utf8Of(std::string_view ansi) {
  auto r = plat::ansiToUtf8(ansi);
  return r ? *r : std::string();
}

// Formats in UTC whatever the local time zone: 0 gives "1970-01-01 00:00:00 UTC". A time that
// gmtime_r cannot represent gives "?".
std::string timeText(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string asn1TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  // ASN1_TIME_to_tm yields UTC fields, so they go back through timegm; mktime would read them as
  // local time and shift the result.
  return timeText(timegm(&tm));
}

// A dialog that only shows texts; OK (or the close box) ends it.
class ShowModel : public DialogModel {
 public:
  bool onCommand(HWND dialog, int id, WORD) override {
    // Any other command is left to the dialog procedure, which ends the dialog itself on
    // VRGUI_IDCANCEL. That is how the close box works without code here.
    if (id != VRGUI_IDOK) return false;
    (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }
};

plat::ControlTemplate okButton(int language) {
  return {VRGUI_IDOK, ControlKind::Button, text(language, Text::Ok), plat::style::DefaultPushButton};
}
plat::ControlTemplate cancelButton(int language) {
  return {VRGUI_IDCANCEL, ControlKind::Button, text(language, Text::Cancel), 0};
}

// Takes the template by value because it changes it. How the user closed the dialog is dropped: OK
// and the close box both return 0, and a nonzero result means the dialog could not be run.
int showOnly(plat::DialogTemplate t, HWND owner) {
  t.awaitsUser = true;
  ShowModel model;
  INT_PTR ended = 0;
  return runModal(t, owner, model, ended);
}

// The path check the viewer reports: the trust and store roots, validity, and the stored CRLs
// when the revocation check is on.
std::string checkText(X509* cert, int chkMode) {
  // Both root sets go into one list, so a path may end at a root from either of them.
  std::vector<pki::Bytes> anchors = pki::storeRootCertificates();
  for (auto& b : pki::trustRootCertificates()) anchors.push_back(std::move(b));
  // Validity and chain are checked in every mode; just chkMode 1 adds the CRL check, and any other
  // value leaves it out.
  int options = QKA_VERIFY_OPT_VALIDITY | QKA_VERIFY_OPT_CHAIN | (chkMode == 1 ? QKA_VERIFY_OPT_CRL : 0);
  int rc = pki::verifyPath(cert, QKA_ANY_POLICY, anchors, options);
  if (rc == 0) return "OK";
  char reason[512] = "";
  // A nonzero return means no text was found for this code, so the bare number is shown. Otherwise
  // the number follows the text in brackets, which keeps the exact code visible.
  if (qzv_VRQZ_GetVerifyErrorText(rc, reason, sizeof reason, nullptr, 0) != 0) {
    return "error " + std::to_string(rc);
  }
  return utf8Of(reason) + " (" + std::to_string(rc) + ")";
}

// Collects provider names from environment variable names; the values are not read. The sort makes
// the row order independent of the order of the environment.
std::vector<std::string> providerNames() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e && names.size() < kMaxProviders; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The prefix has 15 characters, so a '=' at position 15 or earlier leaves no name.
    // "QZ_CSPPROVIDER.Foo=x" has it at 18 and yields the three characters "Foo".
    if (eq == std::string_view::npos || eq <= kProviderPrefix.size()) continue;
    if (!plat::equalsIgnoreCase(entry.substr(0, kProviderPrefix.size()), kProviderPrefix)) continue;
    names.emplace_back(entry.substr(kProviderPrefix.size(), eq - kProviderPrefix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Turns the checked radio button into an index into the name list. Row i of the dialog must stand
// for names[i], which ChooseProvider ensures by building the rows from the same sorted vector.
class ProviderModel : public DialogModel {
 public:
  explicit ProviderModel(const std::vector<std::string>& names) : names_(names) {}
  int chosen = -1;
  bool onCommand(HWND dialog, int id, WORD) override {
    if (id != VRGUI_IDOK) return false;
    for (int i = 0; i < static_cast<int>(names_.size()); ++i) {
      if (plat::dialogButtonState(dialog, VRGUI_PROV_ROW(i)).value_or(0) != 0) chosen = i;
    }
    // With no row checked the dialog stays open; the command still counts as handled.
    if (chosen >= 0) (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }

 private:
  // A reference, not a copy: the vector must outlive the model and must not change while the
  // dialog runs.
  const std::vector<std::string>& names_;
};

// Accepts an ID number typed with or without separators and keeps just its digits. The check
// covers length and characters; no check digit is computed.
class IdNumModel : public DialogModel {
 public:
  explicit IdNumModel(int language) : language_(language) {}
  SecretString digits;
  bool onCommand(HWND dialog, int id, WORD) override {
    if (id != VRGUI_IDOK) return false;
    SecretString typed = secretText(dialog, VRGUI_IDNUM_EDIT);
    SecretString kept;
    bool ok = true;
    // Hyphens and blanks are dropped wherever they stand, so six digits, a hyphen and seven digits
    // give 13 kept characters. Any other character spoils the whole input, even if 13 digits
    // remain.
    for (char c : typed) {
      if (c >= '0' && c <= '9') {
        kept.push_back(c);
      } else if (c != '-' && c != ' ') {
        ok = false;
      }
    }
    if (!ok || kept.size() != kIdNumDigits) {
      (void)plat::setDialogItemText(dialog, VRGUI_IDNUM_STATUS, text(language_, Text::IdNumInvalid));
      return true;
    }
    // Set on the accepting path alone, so digits stays empty after a cancel.
    digits = std::move(kept);
    (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }

 private:
  int language_;
};

// Cuts at the last separator of either kind: "C:\out\key.pem" gives "C:\out". A path without a
// separator gives an empty string, which SaveModel treats as a missing folder.
std::string parentOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

// Turns the typed text into an absolute ANSI path whose folder exists. A refused answer changes
// the status line and leaves the dialog open, so path is filled only once an answer has passed the
// checks.
class SaveModel : public DialogModel {
 public:
  SaveModel(std::string initDir, int language) : initDir_(std::move(initDir)), language_(language) {}
  std::string path;  // ANSI
  bool onCommand(HWND dialog, int id, WORD) override {
    if (id != VRGUI_IDOK) return false;
    // Text that cannot be read or has no ANSI form becomes an empty answer, which the folder check
    // below refuses.
    auto typed = plat::utf8ToAnsi(plat::dialogItemText(dialog, VRGUI_SAVE_PATH).value_or(""));
    std::string answer = typed ? *typed : std::string();
    // A relative answer is taken from the initial folder. Without one it stays as typed.
    if (!answer.empty() && !plat::isAbsoluteWindowsPath(answer) && !initDir_.empty()) {
      answer = plat::joinWindowsPath(initDir_, answer);
    }
    // The cast matters where char is signed: bytes of a multi-byte ANSI character would be
    // negative there and count as control characters.
    const bool control = std::any_of(answer.begin(), answer.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    std::string folder = parentOf(answer);
    // Length is measured in ANSI bytes after joining, since that is what the caller's buffer
    // receives. Equality is refused too, to leave room for the terminator.
    if (answer.size() >= QKA_FILE_PATH_MAX || control) {
      (void)plat::setDialogItemText(dialog, VRGUI_SAVE_STATUS, text(language_, Text::PathTooLong));
      return true;
    }
    // A trailing backslash names a folder and not a file. The file itself need not exist, only its
    // folder.
    if (answer.empty() || answer.back() == '\\' || folder.empty() || !plat::pathExists(folder)) {
      (void)plat::setDialogItemText(dialog, VRGUI_SAVE_STATUS, text(language_, Text::SaveFolderMissing));
      return true;
    }
    path = std::move(answer);
    (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }

 private:
  std::string initDir_;
  int language_;
};

}  // namespace
}  // namespace qzv::core::dialogs

namespace dlg = qzv::core::dialogs;
namespace plat = qz::plat;

QZV_API int qzv_VRGUI_ShowCertViewer(HWND owner, const BIN* cert, int chkMode, const char* ldapAddress) {
  (void)ldapAddress;  // no directory look-up in this build: the stored CRLs decide
  if (!cert || !cert->data || cert->length == 0) return VRGUI_ERR_ARGUMENT;
  // The decoded certificate owns the names and times read below, so it has to live until the
  // controls are filled.
  qzv::core::pki::X509Ptr x = qzv::core::pki::decodeCertificate(cert->data, cert->length);
  if (!x) return VRGUI_ERR_ARGUMENT;
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_VIEWER;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::ViewerTitle);
  // The path check runs here, while the template is built, so its result is fixed before the
  // dialog appears.
  t.controls = {
      {VRGUI_VIEW_SUBJECT, dlg::ControlKind::Static, qzv::core::pki::nameText(X509_get_subject_name(x.get())), 0},
      {VRGUI_VIEW_ISSUER, dlg::ControlKind::Static, qzv::core::pki::nameText(X509_get_issuer_name(x.get())), 0},
      {VRGUI_VIEW_VALIDITY, dlg::ControlKind::Static,
       dlg::asn1TimeText(X509_get0_notBefore(x.get())) + " - " + dlg::asn1TimeText(X509_get0_notAfter(x.get())), 0},
      {VRGUI_VIEW_CHECK, dlg::ControlKind::Static, dlg::checkText(x.get(), chkMode), 0},
      dlg::okButton(dlg::kProcessLanguage),
  };
  return dlg::showOnly(std::move(t), owner);
}
QZV_SAME_SIGNATURE(VRGUI_ShowCertViewer);

QZV_API int qzv_VRGUI_ChooseProvider(HWND owner, char* buf, size_t size) {
  if (!buf || size == 0) return VRGUI_ERR_ARGUMENT;
  // Emptied first, so a cancel or a later error leaves the caller an empty string.
  buf[0] = '\0';
  std::vector<std::string> names = dlg::providerNames();
  if (names.empty()) return VRGUI_ERR_NOT_FOUND;
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_PROVIDER;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::ProviderTitle);
  t.awaitsUser = true;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    // The converted name is for display only; the caller gets the original bytes. The group style
    // on the first row makes the rows one radio group.
    t.controls.push_back({VRGUI_PROV_ROW(i), dlg::ControlKind::RadioButton, dlg::utf8Of(names[i]),
                          i == 0 ? plat::style::Group : 0});
  }
  t.controls.push_back(dlg::okButton(dlg::kProcessLanguage));
  t.controls.push_back(dlg::cancelButton(dlg::kProcessLanguage));
  dlg::ProviderModel model(names);
  INT_PTR ended = 0;
  if (int rc = dlg::runModal(t, owner, model, ended); rc != 0) return rc;
  if (ended != VRGUI_IDOK || model.chosen < 0) return VRGUI_ERR_CANCELLED;
  const std::string& name = names[static_cast<std::size_t>(model.chosen)];
  // The terminator must fit: a size of 4 takes "Foo" but not a four-letter name. A name that is
  // too long is refused, not cut.
  if (name.size() >= size) return VRGUI_ERR_ARGUMENT;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return 0;
}
QZV_SAME_SIGNATURE(VRGUI_ChooseProvider);

QZV_API int qzv_VRGUI_OnCopyData(HWND sender, const char* text) {
  if (!text) return VRGUI_ERR_ARGUMENT;
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_NOTICE;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::NoticeTitle);
  t.controls = {{VRGUI_NOTICE_TEXT, dlg::ControlKind::Static,
                 dlg::utf8Of(std::string_view(text, strnlen(text, dlg::kMaxNoticeText))), 0},
                dlg::okButton(dlg::kProcessLanguage)};
  // The sender is usually a window of another process: the notice then has no owner.
  return dlg::showOnly(std::move(t), plat::isWindow(sender) ? sender : nullptr);
}
QZV_SAME_SIGNATURE(VRGUI_OnCopyData);

QZV_API int qzv_VRGUI_Get_IDNum(HWND owner, char* buf, size_t size) {
  // 0 for every way without an ID number: callers read any nonzero result as "given".
  if (!buf || size <= dlg::kIdNumDigits) return 0;
  buf[0] = '\0';
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_IDNUM;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::IdNumTitle);
  t.awaitsUser = true;
  t.controls = {{VRGUI_IDNUM_STATUS, dlg::ControlKind::Static, dlg::text(dlg::kProcessLanguage, dlg::Text::IdNumAsk), 0},
                {VRGUI_IDNUM_EDIT, dlg::ControlKind::Edit, "", plat::style::Password},
                dlg::okButton(dlg::kProcessLanguage), dlg::cancelButton(dlg::kProcessLanguage)};
  dlg::IdNumModel model(dlg::kProcessLanguage);
  INT_PTR ended = 0;
  // A dialog that failed and one that was cancelled look the same to the caller.
  if (dlg::runModal(t, owner, model, ended) != 0 || ended != VRGUI_IDOK) return 0;
  // The model has let through exactly 13 digits, so this writes 14 bytes, which the size check
  // above has ensured.
  std::memcpy(buf, model.digits.c_str(), model.digits.size() + 1);
  return 1;
}
QZV_SAME_SIGNATURE(VRGUI_Get_IDNum);

QZV_API int qzv_VRGUI_Show_Info_File(HWND owner, const char* path) {
  if (!path || !*path) return VRGUI_ERR_ARGUMENT;
  auto host = plat::toHostPath(path);
  struct stat st {};
  // Folders, devices and paths that cannot be converted give the same error as a missing file.
  if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return VRGUI_ERR_FILE;
  std::string name(path);
  if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_FILE_INFO;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::FileInfoTitle);
  t.controls = {{VRGUI_INFO_TEXT, dlg::ControlKind::Static,
                 dlg::utf8Of(name) + "\n" + std::to_string(static_cast<long long>(st.st_size)) + " bytes\n" +
                     dlg::timeText(st.st_mtime),
                 0},
                dlg::okButton(dlg::kProcessLanguage)};
  return dlg::showOnly(std::move(t), owner);
}
QZV_SAME_SIGNATURE(VRGUI_Show_Info_File);

// name is both input and output and must hold QKA_FILE_PATH_MAX bytes. It supplies the suggested
// path and is overwritten only when 1 is returned.
QZV_API int qzv_QKA_GetFilePath(HWND owner, int kind, int option, const char* initDir, char* name) {
  constexpr int kSave = 1;
  // Callers tell a cancel from a failure by the common-dialog error state, as with the
  // platform's own file dialogs: 0 after a choice or a cancel, a failure's code otherwise.
  plat::setCommonDialogError(plat::commdlg::NoError);
  if (kind != kSave || !name) {
    plat::setCommonDialogError(plat::commdlg::Initialization);
    return 0;
  }
  const std::string folder = initDir ? initDir : "";
  // The length is bounded, so a buffer without a terminator is not read past its end.
  std::string initial(name, strnlen(name, QKA_FILE_PATH_MAX - 1));
  // Joined as SaveModel joins the answer, so the user sees the full path that OK would give.
  if (!initial.empty() && !plat::isAbsoluteWindowsPath(initial) && !folder.empty()) {
    initial = plat::joinWindowsPath(folder, initial);
  }
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_SAVE_FILE;
  t.title = dlg::text(dlg::kProcessLanguage, dlg::Text::SaveTitle);
  t.awaitsUser = true;
  t.controls = {{VRGUI_SAVE_PATH, dlg::ControlKind::Edit, dlg::utf8Of(initial), 0},
                {VRGUI_SAVE_STATUS, dlg::ControlKind::Static, "option " + std::to_string(option), 0},
                dlg::okButton(dlg::kProcessLanguage), dlg::cancelButton(dlg::kProcessLanguage)};
  dlg::SaveModel model(folder, dlg::kProcessLanguage);
  INT_PTR ended = 0;
  if (dlg::runModal(t, owner, model, ended) != 0) {
    plat::setCommonDialogError(plat::commdlg::DialogFailure);
    return 0;
  }
  if (ended != VRGUI_IDOK) return 0;
  // SaveModel refuses such a path already; this check keeps the copy below within bounds on its
  // own.
  if (model.path.size() >= QKA_FILE_PATH_MAX) {
    plat::setCommonDialogError(plat::commdlg::BufferTooSmall);
    return 0;
  }
  std::memcpy(name, model.path.c_str(), model.path.size() + 1);
  return 1;
}
QZV_SAME_SIGNATURE(QKA_GetFilePath);
