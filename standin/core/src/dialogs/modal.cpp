// The frame every stand-in dialog runs in: one dialog procedure that forwards to a DialogModel,
// the password and PIN dialogs, and the dialogs' texts in the two catalogue languages.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "qz/plat/dialog.h"
#include "qz/plat/message.h"
#include "qz/plat/secret.h"
#include "qz/plat/window.h"
#include "qzv/core/dialogs.h"
#include "qzv/core/language.h"

namespace qzv::core::dialogs {
namespace {

namespace plat = qz::plat;

// Runs every dialog model through one window procedure and supplies the localised texts and the
// two secret prompts. runModal passes the model's address as the init parameter; modelProcedure
// stores it in the window's user data and looks it up again for each command. A model handles a
// command or declines it, and a declined cancel closes the dialog. askPassword and askPin share
// askSecret, which differs between them in ids, title and the PIN check.
struct TextPair {
  const char* english;
  const char* korean;
};

// In the order of the Text enumeration.
constexpr std::array<TextPair, 26> kTexts{{
    {"Select a certificate", "인증서 선택"},
    {"Hard disk", "하드디스크"},
    {"Removable drive", "이동식 디스크"},
    {"Find (subject or serial)", "찾기 (주체 또는 일련번호)"},
    {"Certificate password", "인증서 암호"},
    {"Show removable drives first", "이동식 디스크 먼저 보기"},
    {"Keep the drive certificate for this session", "이 세션에 디스크 인증서 유지"},
    {"OK", "확인"},
    {"Cancel", "취소"},
    {"Choose a certificate of the list", "목록에서 인증서를 선택하십시오"},
    {"Password", "암호"},
    {"The password is wrong. Type it again", "암호가 틀렸습니다. 다시 입력하십시오"},
    {"PIN", "PIN"},
    {"Type the PIN", "PIN을 입력하십시오"},
    {"Certificate", "인증서 보기"},
    {"Choose a provider", "공급자 선택"},
    {"Notice", "알림"},
    {"ID number", "주민등록번호"},
    {"Type your ID number (13 digits)", "주민등록번호 13자리를 입력하십시오"},
    {"The ID number must have 13 digits", "주민등록번호는 13자리 숫자입니다"},
    {"File information", "파일 정보"},
    {"Save as", "다른 이름으로 저장"},
    {"The folder does not exist", "폴더가 없습니다"},
    {"The PIN must have 4 to 8 digits", "PIN은 4~8자리 숫자입니다"},
    {"Chosen: ", "선택: "},
    {"The path is too long", "경로가 너무 깁니다"},
}};

// Returns QZ_TRUE for messages it has dealt with and QZ_FALSE for the rest, which leaves them to
// the dialog's default handling.
INT_PTR modelProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == plat::msg::InitDialog) {
    auto* model = reinterpret_cast<DialogModel*>(lParam);
    // Without a stored model no later command could be answered, so the dialog ends at once as a
    // cancel.
    if (!model || !plat::setWindowUserData(dialog, static_cast<INT_PTR>(lParam))) {
      (void)plat::endDialog(dialog, VRGUI_IDCANCEL);
      return QZ_TRUE;
    }
    model->onInit(dialog);
    return QZ_TRUE;
  }
  if (message != plat::msg::Command) return QZ_FALSE;
  auto data = plat::windowUserData(dialog);
  // Commands can arrive before the model is stored; they are passed over, not sent through a null
  // pointer.
  if (!data || *data == 0) return QZ_FALSE;
  auto* model = reinterpret_cast<DialogModel*>(*data);
  const int id = plat::lowWord(wParam);
  // The model is asked first, even for a cancel, so it can keep the dialog open by returning true
  // for VRGUI_IDCANCEL.
  if (model->onCommand(dialog, id, plat::highWord(wParam))) return QZ_TRUE;
  if (id == VRGUI_IDCANCEL) {
    (void)plat::endDialog(dialog, VRGUI_IDCANCEL);
    return QZ_TRUE;
  }
  return QZ_FALSE;
}

// The one-secret dialogs (password, PIN): a message, a password edit, OK and Cancel.
class SecretModel : public DialogModel {
 public:
  SecretModel(bool pin, int language, SecretString& out) : pin_(pin), language_(language), out_(out) {}
  bool onCommand(HWND dialog, int id, WORD) override {
    if (id != VRGUI_IDOK) return false;
    SecretString value = secretText(dialog, VRGUI_ASK_SECRET);
    // Only PINs are checked for form. A password is taken as typed, even when empty, and its user
    // finds out whether it is right. A refused PIN replaces the message and leaves the dialog
    // open.
    if (pin_ && !validPin(value)) {
      (void)plat::setDialogItemText(dialog, VRGUI_ASK_MESSAGE, text(language_, Text::PinInvalid));
      return true;
    }
    out_ = std::move(value);
    (void)plat::endDialog(dialog, VRGUI_IDOK);
    return true;
  }

 private:
  // "12a4" fails on the letter whatever its length. The limits must agree with the 4 to 8 digits
  // named in the PinInvalid text.
  static bool validPin(const SecretString& pin) {
    return pin.size() >= kMinPinLength && pin.size() <= kMaxPinLength &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  bool pin_;
  int language_;
  // Refers to the local value in askSecret, which outlives the model.
  SecretString& out_;
};

int askSecret(bool pin, HWND owner, int language, std::string_view message, SecretString& out) {
  plat::DialogTemplate t;
  t.id = pin ? VRGUI_DLG_PIN : VRGUI_DLG_PASSWORD;
  t.title = text(language, pin ? Text::PinTitle : Text::PasswordTitle);
  t.awaitsUser = true;
  t.controls = {
      {VRGUI_ASK_MESSAGE, plat::ControlKind::Static, std::string(message), 0},
      {VRGUI_ASK_SECRET, plat::ControlKind::Edit, "", plat::style::Password},
      {VRGUI_IDOK, plat::ControlKind::Button, text(language, Text::Ok), plat::style::DefaultPushButton},
      {VRGUI_IDCANCEL, plat::ControlKind::Button, text(language, Text::Cancel), 0},
  };
  // Typed text lands here first, so the caller's secret keeps its old content on a cancel or an
  // error.
  SecretString value;
  SecretModel model(pin, language, value);
  INT_PTR ended = 0;
  if (int rc = runModal(t, owner, model, ended); rc != 0) return rc;
  if (ended != VRGUI_IDOK) return VRGUI_ERR_CANCELLED;
  out = std::move(value);
  return 0;
}

}  // namespace

// Blocks until the dialog ends, which is why a model on the caller's stack is enough. A nonzero
// result means the dialog did not run, and ended is then left unchanged; a cancel is a 0 result
// with VRGUI_IDCANCEL in ended.
int runModal(const plat::DialogTemplate& dialogTemplate, HWND owner, DialogModel& model,
             INT_PTR& ended) {
  auto r = plat::runModalDialog(dialogTemplate, owner, &modelProcedure,
                                reinterpret_cast<LPARAM>(&model));
  if (!r) return VRGUI_ERR_UI;
  ended = *r;
  return 0;
}

// Copies the control's text into a SecretString and wipes the ordinary string it came in. A
// control that cannot be read gives an empty secret, the same as an empty field.
SecretString secretText(HWND dialog, int id) {
  auto r = plat::dialogItemText(dialog, id);
  if (!r) return {};
  SecretString out(r->begin(), r->end());
  qz::plat::secureWipe(r->data(), r->size());
  return out;
}

std::string text(int language, Text which) {
  // The enumeration value is the index, so a new text must take the same place in both lists. at()
  // throws for a value beyond the table.
  const auto& pair = kTexts.at(static_cast<std::size_t>(which));
  // Every catalogue other than Korean falls back to English.
  return language::catalogueOf(language) == language::kKorean ? pair.korean : pair.english;
}

// Returns 0 with password replaced, VRGUI_ERR_CANCELLED, or the error of runModal; in the last two
// cases password is unchanged.
int askPassword(HWND owner, int language, std::string_view message, SecretString& password) {
  return askSecret(false, owner, language, message, password);
}

int askPin(HWND owner, int language, std::string_view message, SecretString& pin) {
  return askSecret(true, owner, language, message, pin);
}

}  // namespace qzv::core::dialogs
