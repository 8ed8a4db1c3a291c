// The Internet error dialog (InternetErrorDlg) of the HTTP client: after a 401 or 407 answer it
// asks the user for the server's or the proxy's user name and password, as a modal dialog of the
// UI core, so the process's UiProvider plays the user and the transcript records it. See
// qz/plat/http.h.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "qz/plat/dialog.h"
#include "qz/plat/http.h"
#include "qz/plat/message.h"
#include "qz/plat/secret.h"
#include "qz/plat/ui.h"
#include "qz/plat/window.h"

namespace qz::plat::http {
namespace {

constexpr const char* kTitle = "Enter Network Password";
constexpr const char* kOkButton = "OK";
constexpr const char* kCancelButton = "Cancel";
constexpr DWORD kUnauthorized = 401;
constexpr DWORD kProxyAuthenticationRequired = 407;

// What the user typed; the password is wiped when the dialog's call ends.
struct Answer {
  std::string user;
  SecretString password;
  bool read = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The realm of a challenge ("Basic realm=\"x\""), as shown: at most kMaxRealm bytes, control
// characters as "?". It comes from the peer, so it is only ever shown, never interpreted.
std::string realmOf(std::string_view challenge) {
  std::string realm;
  for (std::size_t i = 0; i < challenge.size(); ++i) {
    if (!startsWithNoCase(challenge.substr(i), "realm=")) continue;
    if (i > 0 && challenge[i - 1] != ' ' && challenge[i - 1] != ',' && challenge[i - 1] != '\t')
      continue;
    std::string_view rest = challenge.substr(i + 6);
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      for (std::size_t j = 0; j < rest.size() && rest[j] != '"'; ++j) {
        if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
        realm += rest[j];
      }
    } else {
      realm = std::string(rest.substr(0, rest.find_first_of(", \t")));
    }
    break;
  }
  if (realm.size() > kMaxRealm) realm.resize(kMaxRealm);
  for (char& c : realm)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return realm;
}

INT_PTR dialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == msg::InitDialog) {
    if (!setWindowUserData(dialog, static_cast<INT_PTR>(lParam)))
      (void)endDialog(dialog, button::Cancel);
    return QZ_TRUE;
  }
  if (message != msg::Command) return QZ_FALSE;
  auto data = windowUserData(dialog);
  auto* answer = data && *data != 0 ? reinterpret_cast<Answer*>(*data) : nullptr;
  if (!answer) return QZ_FALSE;
  const int id = lowWord(wParam);
  if (id == button::Cancel) {
    (void)endDialog(dialog, button::Cancel);
    return QZ_TRUE;
  }
  if (id != button::Ok) return QZ_FALSE;
  auto user = dialogItemText(dialog, authdlg::UserName);
  auto password = dialogItemText(dialog, authdlg::Password);
  if (user && password) {
    answer->user = std::move(*user);
    answer->password = std::move(*password);
    answer->read = true;
  }
  if (password) secureWipe(*password);
  (void)endDialog(dialog, answer->read ? button::Ok : button::Cancel);
  return QZ_TRUE;
}

}  // namespace

DWORD errorDialog(HWND owner, Request& request, DWORD error, DWORD flags) {
  (void)error;  // the answer's status decides, whatever the caller's error says
  if ((flags & errordlg::FilterForErrors) == 0) return QZ_ERROR_SUCCESS;
  auto status = request.statusCode();
  if (!status || (*status != kUnauthorized && *status != kProxyAuthenticationRequired))
    return QZ_ERROR_SUCCESS;

  const bool forProxy = *status == kProxyAuthenticationRequired;
  auto challenge = request.header(forProxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  const std::string realm = challenge ? realmOf(*challenge) : std::string();
  const std::string target = forProxy ? "proxy" : "server";

  DialogTemplate t;
  t.id = authdlg::Template;
  t.title = kTitle;
  t.awaitsUser = true;
  t.controls = {
      {authdlg::Realm, ControlKind::Static, realm.empty() ? target : target + ": " + realm, 0},
      {authdlg::UserName, ControlKind::Edit, "", 0},
      {authdlg::Password, ControlKind::Edit, "", style::Password},
      {button::Ok, ControlKind::Button, kOkButton, style::DefaultPushButton},
      {button::Cancel, ControlKind::Button, kCancelButton, 0},
  };
  Answer answer;
  auto ended = runModalDialog(t, owner, &dialogProcedure, reinterpret_cast<LPARAM>(&answer));

  DWORD result = QZ_ERROR_CANCELLED;
  const char* outcome = "cancel";
  if (!ended) {
    result = ended.error();
    outcome = "error";
  } else if (*ended == button::Ok && answer.read) {
    request.setCredentials(forProxy, answer.user, answer.password);
    result = kErrorForceRetry;
    outcome = "ok";
  }
  recordUiEvent("internet_error_dialog", {{"status", std::to_string(*status)},
                                          {"target", target},
                                          {"realm", realm},
                                          {"outcome", outcome},
                                          {"user", result == kErrorForceRetry ? answer.user : ""}});
  return result;
}

}  // namespace qz::plat::http
