// The certificate selection dialog (QzvUI ordinal 29) and the release of its result
// (QzvCertMng VRQZ_FreeDialogResult).
//
// The dialog lists the certificates of the offered locations, the user picks one and types its
// password; the key is then opened here, so a wrong password really is wrong and asks again in
// the password dialog until the first attempt limit is used up.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/message.h"
#include "qz/plat/secret.h"
#include "qzv/core/api.h"
#include "qzv/core/dialogs.h"
#include "qzv/core/language.h"
#include "qzv/core/memory.h"

namespace qzv::core::dialogs {
namespace {

namespace plat = qz::plat;

// Lets the user pick a certificate from several locations, opens its private key and returns both
// in a result the caller must free. The entry point lists candidates per allowed location, and
// SelectModel shows one location at a time in a shared set of row buttons. After OK the model
// holds two indexes, location and row, which lead back into those lists. openKey then tries the
// password and asks again while it is wrong. The result is assembled in a local struct and handed
// over at the end, so a failure leaves the caller a cleared one.
constexpr int kLocations = kOfferedLocationCount;

// The caption of a location's radio button: the dialog's own texts for the two folder stores,
// the language catalogue's location and token names for the rest.
struct LocationCaption {
  // A nonzero id takes precedence over the two texts.
  int catalogueId;      // 0: not in the catalogue
  const char* english;  // used when catalogueId is 0
  const char* korean;
};
// Indexed by location, so the first two entries hold places even though locationCaption answers
// those itself. If the location count grows, a row must be added: a missing one would be filled
// with id 0 and null texts, and locationCaption would build a string from a null pointer.
constexpr std::array<LocationCaption, kLocations> kLocationCaptions{{
    {0, nullptr, nullptr},  // hard disk: Text::HardDisk
    {0, nullptr, nullptr},  // removable: Text::Removable
    {1192, nullptr, nullptr},
    {0, "Certificate provider", "인증서 공급자"},
    {0, "Virtual smart card", "가상 스마트카드"},
    {1194, nullptr, nullptr},
    {1195, nullptr, nullptr},
    {1196, nullptr, nullptr},
    {1157, nullptr, nullptr},
    {1126, nullptr, nullptr},
}};

std::string locationCaption(int language, int l) {
  if (l == 0) return text(language, Text::HardDisk);
  if (l == 1) return text(language, Text::Removable);
  const LocationCaption& c = kLocationCaptions.at(static_cast<std::size_t>(l));
  if (c.catalogueId != 0) {
    if (auto t = qzv::core::language::utf8Text(language, c.catalogueId)) return std::string(*t);
    // Stands in for a catalogue text that is not found: location 5 would be shown as "#5".
    return "#" + std::to_string(l);
  }
  return qzv::core::language::catalogueOf(language) == qzv::core::language::kKorean ? c.korean
                                                                                   : c.english;
}

// At least one attempt is always allowed: 0 and negative limits become 1, and larger ones are cut
// to VRGUI_MAX_ATTEMPTS.
int clampLimit(int limit) { return std::clamp(limit, 1, VRGUI_MAX_ATTEMPTS); }

// Location bits start at 0x10: location 0 is 0x10 and location 2 is 0x40, so a mask of 0x50 allows
// just these two. A mask of 0 allows every location, but a nonzero mask with none of these bits
// allows none.
bool locationAllowed(int mask, int location) { return mask == 0 || (mask & (0x10 << location)) != 0; }

std::string utf8Of(const char* ansi) {
  if (!ansi) return {};
  auto r = plat::ansiToUtf8(ansi);
  return r ? *r : std::string();
}

// Holds the state of the dialog and, after OK, its answer. The request and the lists are kept by
// reference and must outlive the model; chosen is an index into lists_[location], so neither may
// be used without the other.
class SelectModel : public DialogModel {
 public:
  SelectModel(const VRGUI_CertSelectRequest& request, std::array<std::vector<Candidate>, kLocations>& lists,
              int rows)
      : request_(request), lists_(lists), rows_(rows) {}

  int location = -1;
  int chosen = -1;
  SecretString password;
  bool showRemovable = false;
  bool keepReference = false;

  void onInit(HWND dialog) override {
    int preset = request_.locationPreset;
    // A preset that is out of range or masked out is dropped, and the loop takes the first allowed
    // location. With mask 0x60 and preset 0, bit 0x10 is missing, so location 1 (0x20) is shown.
    if (preset < 0 || preset >= kLocations || !locationAllowed(request_.option3, preset)) preset = -1;
    for (int l = 0; preset < 0 && l < kLocations; ++l) {
      if (locationAllowed(request_.option3, l)) preset = l;
    }
    // The two flags are optional; a null pointer leaves the box as the template made it.
    if (request_.showRemWin) {
      (void)plat::checkDialogButton(dialog, VRGUI_SEL_SHOW_REMOVABLE, *request_.showRemWin ? 1 : 0);
    }
    if (request_.remCertType) {
      (void)plat::checkDialogButton(dialog, VRGUI_SEL_KEEP_REFERENCE, *request_.remCertType ? 1 : 0);
    }
    if (preset >= 0) {
      (void)plat::checkRadioButton(dialog, VRGUI_SEL_LOCATION(0), VRGUI_SEL_LOCATION(kLocations - 1),
                                   VRGUI_SEL_LOCATION(preset));
      // Called directly, so the first list does not depend on a click message. If no location is
      // allowed this is skipped, location stays -1, and OK keeps asking for a certificate.
      showLocation(dialog, preset);
    }
  }

  bool onCommand(HWND dialog, int id, WORD code) override {
    const int language = request_.language;
    if (id >= VRGUI_SEL_LOCATION(0) && id < VRGUI_SEL_LOCATION(kLocations)) {
      // Other notifications of these buttons are swallowed, so that gaining focus, say, does not
      // refill the rows and lose the pick.
      if (code == plat::notify::ButtonClicked) showLocation(dialog, id - VRGUI_SEL_LOCATION(0));
      return true;
    }
    if (id >= VRGUI_SEL_ROW(0) && id < VRGUI_SEL_ROW(rows_)) {
      const int row = id - VRGUI_SEL_ROW(0);
      // A click merely shows the subject. The choice is read from the buttons at OK, so nothing is
      // recorded here. The size check covers rows beyond the current list.
      if (code == plat::notify::ButtonClicked && location >= 0 &&
          row < static_cast<int>(lists_[location].size())) {
        (void)plat::setDialogItemText(dialog, VRGUI_SEL_STATUS,
                                      text(language, Text::Chosen) + lists_[location][row].subject);
      }
      return true;
    }
    // Cancel is declined here and closed by the shared dialog procedure.
    if (id != VRGUI_IDOK) return false;
    const int pick = currentPick(dialog);
    if (pick < 0) {
      (void)plat::setDialogItemText(dialog, VRGUI_SEL_STATUS, text(language, Text::ChooseCertificate));
      return true;
    }
    chosen = pick;
    (void)plat::setDialogItemText(dialog, VRGUI_SEL_STATUS,
                                  text(language, Text::Chosen) + lists_[location][pick].subject);
    // The controls are read while the dialog still exists; the caller sees only the model after it
    // has ended.
    password = secretText(dialog, VRGUI_SEL_PASSWORD);
    showRemovable = plat::dialogButtonState(dialog, VRGUI_SEL_SHOW_REMOVABLE).value_or(0) != 0;
    keepReference = plat::dialogButtonState(dialog, VRGUI_SEL_KEEP_REFERENCE).value_or(0) != 0;
    (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }

 private:
  // The find text wins; otherwise the checked row.
  int currentPick(HWND dialog) const {
    if (location < 0) return -1;
    const auto& list = lists_[location];
    std::string find = plat::dialogItemText(dialog, VRGUI_SEL_FIND).value_or("");
    // Text that matches nothing gives -1 and does not fall back to the checked row, so the user
    // cannot get a certificate other than the one searched for.
    if (!find.empty()) {
      const Candidate* c = findCandidate(list, find);
      // The pointer is turned into an index, which requires findCandidate to return an element of
      // this very list: the third element gives 2.
      return c ? static_cast<int>(c - list.data()) : -1;
    }
    for (int i = 0; i < static_cast<int>(list.size()) && i < rows_; ++i) {
      if (plat::dialogButtonState(dialog, VRGUI_SEL_ROW(i)).value_or(0) != 0) return i;
    }
    return -1;
  }

  // Reuses the same row buttons for every location. With five rows and a list of two, rows 0 and 1
  // are filled and enabled, and rows 2 to 4 are blanked and disabled. Checks are cleared so that a
  // pick in one location does not carry over to the same row of another.
  void showLocation(HWND dialog, int l) {
    if (l < 0 || l >= kLocations || !locationAllowed(request_.option3, l)) return;
    location = l;
    const auto& list = lists_[l];
    for (int i = 0; i < rows_; ++i) {
      const bool used = i < static_cast<int>(list.size());
      (void)plat::checkDialogButton(dialog, VRGUI_SEL_ROW(i), 0);
      (void)plat::setDialogItemText(dialog, VRGUI_SEL_ROW(i), used ? rowText(list[i]) : std::string());
      (void)plat::enableDialogItem(dialog, VRGUI_SEL_ROW(i), used);
    }
    (void)plat::setDialogItemText(dialog, VRGUI_SEL_STATUS, "");
  }

  const VRGUI_CertSelectRequest& request_;
  std::array<std::vector<Candidate>, kLocations>& lists_;
  // Number of row buttons in the template, which is the length of the longest list. It must be the
  // value given to selectTemplate.
  int rows_;
};

// Builds the controls without any certificate data: rows start empty and disabled, and
// showLocation fills them once the dialog is up.
plat::DialogTemplate selectTemplate(const VRGUI_CertSelectRequest& request, int rows) {
  const int language = request.language;
  plat::DialogTemplate t;
  t.id = VRGUI_DLG_SELECT_CERT;
  t.title = text(language, Text::SelectTitle);
  t.awaitsUser = true;
  using plat::ControlKind;
  t.controls.push_back({VRGUI_SEL_BANNER, ControlKind::Static, utf8Of(request.bannerPath), 0});
  for (int l = 0; l < kLocations; ++l) {
    // The group style marks where a radio group starts. Locations and rows each begin one, and the
    // find field begins the next, so checking a row does not clear the location.
    DWORD style = (l == 0 ? plat::style::Group : 0) |
                  (locationAllowed(request.option3, l) ? 0 : plat::style::Disabled);
    t.controls.push_back(
        {VRGUI_SEL_LOCATION(l), ControlKind::RadioButton, locationCaption(language, l), style});
  }
  for (int i = 0; i < rows; ++i) {
    t.controls.push_back({VRGUI_SEL_ROW(i), ControlKind::RadioButton, "",
                          (i == 0 ? plat::style::Group : 0) | plat::style::Disabled});
  }
  t.controls.push_back({VRGUI_SEL_FIND, ControlKind::Edit, "", plat::style::Group});
  t.controls.push_back({VRGUI_SEL_PASSWORD, ControlKind::Edit, "", plat::style::Password});
  t.controls.push_back({VRGUI_SEL_SHOW_REMOVABLE, ControlKind::CheckBox, text(language, Text::ShowRemovable), 0});
  t.controls.push_back({VRGUI_SEL_KEEP_REFERENCE, ControlKind::CheckBox, text(language, Text::KeepReference), 0});
  t.controls.push_back({VRGUI_SEL_STATUS, ControlKind::Static, "", 0});
  t.controls.push_back({VRGUI_IDOK, ControlKind::Button, text(language, Text::Ok), plat::style::DefaultPushButton});
  t.controls.push_back({VRGUI_IDCANCEL, ControlKind::Button, text(language, Text::Cancel), 0});
  return t;
}

// Opens the chosen key; a wrong password asks again until `limit` attempts are used.
int openKey(const VRGUI_CertSelectRequest& request, const Candidate& c, SecretString& password,
            pki::EvpPkeyPtr& key) {
  pki::Bytes keyDer;
  // A candidate without a key file and a file that cannot be read give the same error, before any
  // password is tried.
  if (c.keyFile.empty() || pki::readFile(c.keyFile, pki::kMaxKeyBytes, keyDer) != 0) return VRGUI_ERR_KEY;
  const int limit = clampLimit(request.passwordLimit);
  int rc = 0;
  // The password from the selection dialog is attempt 1. With a limit of 3 the prompts read (2/3)
  // and (3/3), and a third wrong password ends with VRGUI_ERR_PASSWORD_LIMIT. With a limit of 1
  // there is no prompt.
  for (int attempt = 1;; ++attempt) {
    // A password that cannot be handed back in the result counts as a wrong one.
    rc = password.size() < VRGUI_PASSWORD_MAX
             ? pki::decryptKey(keyDer.data(), keyDer.size(), password, key)
             : QKA_ERR_PKCS8_PASSWORD;
    // Success leaves the loop here, and so does any error that typing another password would not
    // cure.
    if (rc != QKA_ERR_PKCS8_PASSWORD) break;
    if (attempt >= limit) {
      rc = VRGUI_ERR_PASSWORD_LIMIT;
      break;
    }
    std::string message = text(request.language, Text::PasswordAgain) + " (" +
                          std::to_string(attempt + 1) + "/" + std::to_string(limit) + "): " +
                          c.commonName;
    // Overwrites the caller's password, so after success it is the one that really opened the key.
    // The result and the site copy rely on that.
    if (int asked = askPassword(request.owner, request.language, message, password); asked != 0) {
      rc = asked;
      break;
    }
  }
  // The loop is left by break alone, so the key bytes are wiped after success, cancel and error
  // alike.
  qz::plat::secureWipe(keyDer.data(), keyDer.size());
  if (rc == 0) return 0;
  // Errors the caller can tell the user about are passed on; the detailed codes of the key decoder
  // are folded into VRGUI_ERR_KEY.
  return rc == VRGUI_ERR_PASSWORD_LIMIT || rc == VRGUI_ERR_CANCELLED || rc == VRGUI_ERR_UI ? rc
                                                                                          : VRGUI_ERR_KEY;
}

// The saved site certificate: the key encrypted afresh under the password just typed.
int saveSiteCopy(const char* sessionName, const Candidate& c, EVP_PKEY* key,
                 const SecretString& password) {
  // The copy is stored under the session name, so without one there is nowhere to put it.
  if (!sessionName || !*sessionName) return VRGUI_ERR_ARGUMENT;
  pki::Bytes p8;
  int rc = pki::encryptKey(key, password, pki::pbkdf2Iterations(), p8);
  // Stored only if the encryption worked; the buffer is wiped either way and the first error is
  // returned.
  if (rc == 0) rc = pki::putSiteCertKey(sessionName, c.certificate, p8);
  qz::plat::secureWipe(p8.data(), p8.size());
  return rc;
}

}  // namespace
}  // namespace qzv::core::dialogs

namespace dlg = qzv::core::dialogs;

// Returns 0 with a filled result, which must go to VRQZ_FreeDialogResult. The result is cleared
// right after the argument check, so an error never leaves old pointers in it.
QZV_API int qzv_VRGUI_SelectCertificate(const VRGUI_CertSelectRequest* request,
                                        VRGUI_CertSelectResult* result) {
  if (!request || !result) return VRGUI_ERR_ARGUMENT;
  *result = VRGUI_CertSelectResult{};
  std::array<std::vector<dlg::Candidate>, dlg::kLocations> lists;
  int rows = 0;
  for (int l = 0; l < dlg::kLocations; ++l) {
    // A location that is not allowed keeps an empty list, so indexes still equal location numbers.
    if (!dlg::locationAllowed(request->option3, l)) continue;
    lists[l] = dlg::listCandidates(l, request->acceptableIssuers);
    // The dialog gets as many rows as the longest list needs: lists of 2, 0 and 5 give 5 rows.
    rows = std::max(rows, static_cast<int>(lists[l].size()));
  }
  dlg::SelectModel model(*request, lists, rows);
  INT_PTR ended = 0;
  if (int rc = dlg::runModal(dlg::selectTemplate(*request, rows), request->owner, model, ended); rc != 0) {
    return rc;
  }
  if (ended != VRGUI_IDOK || model.chosen < 0) return VRGUI_ERR_CANCELLED;
  // Written back as soon as the user has pressed OK, so the choices are kept even if opening the
  // key fails below.
  if (request->showRemWin) *request->showRemWin = model.showRemovable ? 1 : 0;
  if (request->remCertType) *request->remCertType = model.keepReference ? 1 : 0;

  const dlg::Candidate& chosen = lists[model.location][model.chosen];
  qzv::core::pki::EvpPkeyPtr key;
  // May replace model.password with one typed later, so the password must not be copied out before
  // this call.
  if (int rc = dlg::openKey(*request, chosen, model.password, key); rc != 0) return rc;

  // A path as long as the field would leave no room for the terminator.
  if (chosen.folder.size() >= sizeof(VRGUI_CertSelectResult::certPath)) return VRGUI_ERR_KEY;
  // A phone entry hands back its phone data with the key; without it the entry is unusable.
  qzv::core::pki::Bytes phoneData;  // wipes itself
  if (chosen.location == dlg::kPhoneLocation &&
      qzv::core::pki::readPhoneData(chosen.folder, phoneData) != 0) {
    return VRGUI_ERR_KEY;
  }
  // Zero-filled, so the strings copied below end in a zero without one being written.
  VRGUI_CertSelectResult out{};
  out.location = chosen.location;
  out.certKind = chosen.kind;
  out.certificate.data = qzv::core::duplicateBytes(chosen.certificate.data(), chosen.certificate.size());
  if (!out.certificate.data) return VRGUI_ERR_KEY;
  out.certificate.length = static_cast<uint32_t>(chosen.certificate.size());
  if (!phoneData.empty()) {
    out.phoneData.data = qzv::core::duplicateBytes(phoneData.data(), phoneData.size());
    if (!out.phoneData.data) {
      // Nothing has reached the caller yet, so the certificate copy has to be released here.
      qzv::core::release(out.certificate.data);
      return VRGUI_ERR_KEY;
    }
    out.phoneData.length = static_cast<uint32_t>(phoneData.size());
  }
  std::copy(chosen.folder.begin(), chosen.folder.end(), out.certPath);
  // openKey has succeeded, which means the password is shorter than VRGUI_PASSWORD_MAX.
  std::copy(model.password.begin(), model.password.end(), out.password);
  // A failed site copy does not undo the selection; its code is reported beside the result. This
  // must come before the key is moved away below.
  out.siteCopyResult = (request->secOption & VRGUI_SECOPTION_SAVE_SITE_COPY)
                           ? dlg::saveSiteCopy(request->sessionName, chosen, key.get(), model.password)
                           : 0;
  auto owned = std::make_unique<QKA_PKEY>();
  owned->key = std::move(key);
  // Ownership passes to the caller as a raw pointer, and VRQZ_FreeDialogResult takes it back.
  out.privateKey = owned.release();
  *result = out;
  // The caller's struct now holds the pointers, so this frees nothing; it removes the second copy
  // of the password from the stack.
  qz::plat::secureWipe(&out, sizeof out);
  return 0;
}
QZV_SAME_SIGNATURE(VRGUI_SelectCertificate);

// Frees what the result points to but not the struct itself, which belongs to the caller. A null
// result is accepted.
QZV_API void qzv_VRQZ_FreeDialogResult(VRGUI_CertSelectResult* result) {
  if (!result) return;
  qzv::core::release(result->certificate.data);
  qzv::core::release(result->phoneData.data);
  qzv::core::release(result->tokenKey.data);
  qzv::core::release(result->secondCertificate.data);
  // Takes both keys out of the struct before it is wiped; they are destroyed when the function
  // returns.
  std::unique_ptr<QKA_PKEY> key(result->privateKey);
  std::unique_ptr<QKA_PKEY> second(result->secondKey);
  // Comes last because the pointers above are read from the struct. It also removes the password.
  qz::plat::secureWipe(result, sizeof *result);
}
QZV_SAME_SIGNATURE(VRQZ_FreeDialogResult);
