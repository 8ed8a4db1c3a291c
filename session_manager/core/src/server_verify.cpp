// verify_cert_callback, the choice of its path-validation options and the error dialog 4015; see
// qz/sesmond/cert_callbacks.h.
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qz/common/install_paths.h"
#include "qz/plat/codepage.h"
#include "qz/plat/dialog.h"
#include "qz/plat/fs.h"
#include "qz/plat/message.h"
#include "qz/plat/window.h"
#include "qz/sesmond/cert_callbacks.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/program.h"
#include "qzv/dialogs.h"
#include "qzv/pki.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

namespace plat = qz::plat;

constexpr std::size_t kUtilityPathBuffer = 4096;

// verify_cert_callback's answers.
constexpr int kAccept = 1;
constexpr int kReject = -1;

// Owns a decoded PDU so that the early returns of verify_cert_callback release it; unique_ptr does
// not call the deleter on a null pointer.
struct PduFree {
  void operator()(QKA_PDU* p) const { QKA_ASN_FreePDU(p); }
};
// For texts the toolkit allocates. They have to go back through QKA_free, not through delete,
// which unique_ptr would use by default.
struct ToolkitFree {
  void operator()(char* p) const { QKA_free(p); }
};
using PduObject = std::unique_ptr<QKA_PDU, PduFree>;
using ToolkitText = std::unique_ptr<char, ToolkitFree>;

// A list of the toolkit, emptied when it goes.
struct RootList {
  // Value-initialised, so the destructor resets an empty list when nothing was ever put in.
  // Copying is deleted because two owners would reset the same entries twice.
  BIN_LIST list{};
  RootList() = default;
  RootList(const RootList&) = delete;
  RootList& operator=(const RootList&) = delete;
  ~RootList() { QKA_BIN_LIST_Reset(&list); }
};

// What the dialog procedure needs besides the template.
struct VerifyDialogContext {
  HWND owner = nullptr;
  // Borrowed from the caller of ServerVerifyErrorDialog. It stays valid because that function
  // returns only after the modal dialog has ended.
  const BIN* serverCert = nullptr;
  int chkMode = 0;
  std::string ldapAddress;
};

// The language text (printf-style) with its "%s" places filled by the values in order and "%%"
// as "%": the text comes from a catalogue, so it never reaches a real printf.
std::string fillTextPlaces(std::string_view format,
                           std::initializer_list<std::string_view> values) {
  // Inserted values are not scanned again, so a "%s" inside a certificate name stays as it is.
  // With the values A and B, "%s by %s, 5%%" gives "A by B, 5%".
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        // A "%s" beyond the last value is dropped from the text; values beyond the last "%s" are
        // ignored.
        if (next != values.end()) out += *next++;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // Reached by ordinary characters, by a '%' at the very end and by a '%' before any other
    // letter, all of which are copied unchanged.
    out += format[i];
  }
  return out;
}

std::string utf8OfAnsi(const char* ansi) {
  // A text that cannot be converted becomes an empty string, so the message is still shown without
  // that part.
  auto r = plat::ansiToUtf8(ansi);
  return r ? *r : std::string();
}

bool srcLockPresent() {
  std::array<char, kUtilityPathBuffer> base{};
  // If the program folder cannot be found, the module counts as absent and the options for an
  // unlocked PC apply.
  if (VRQZ_GetProgramFilesDir(base.data(), base.size()) != 0) return false;
  return plat::pathExists(std::string(base.data()) + std::string(qz::common::kSuiteFolder) +
                          kSrcLockModule);
}

INT_PTR verifyDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // The context arrives only with this message, as lParam. It is stored in the window's user data
  // because the later Command messages need it and do not carry it.
  if (message == plat::msg::InitDialog) {
    const auto* context = reinterpret_cast<const VerifyDialogContext*>(lParam);
    (void)plat::setWindowUserData(dialog, static_cast<INT_PTR>(lParam));
    // Posted rather than sent, so the dialog does not wait for the owner to handle the message.
    if (context && context->owner)
      (void)plat::postMessage(context->owner, kServerVerifyOpenedMessage, 0, 0);
    return QZ_TRUE;
  }
  if (message != plat::msg::Command) return QZ_FALSE;
  // The low word of wParam holds the control's id in a Command message.
  const int id = plat::lowWord(wParam);
  // The id that ends the dialog becomes the result of runModalDialog, which
  // ServerVerifyErrorDialog compares with kServerVerifyContinue.
  if (id == kServerVerifyContinue || id == kServerVerifyStop) {
    (void)plat::endDialog(dialog, id);
    return QZ_TRUE;
  }
  // Showing the certificate does not end the dialog: the user comes back to it and still has to
  // choose between continue and stop.
  if (id == kServerVerifyShowCert) {
    auto data = plat::windowUserData(dialog);
    const auto* context = data ? reinterpret_cast<const VerifyDialogContext*>(*data) : nullptr;
    if (context && context->serverCert) {
      (void)VRGUI_ShowCertViewer(dialog, context->serverCert, context->chkMode,
                                 context->ldapAddress.c_str());
    }
    return QZ_TRUE;
  }
  return QZ_FALSE;
}

}  // namespace

// Each flag matters for one group of issuers only: accreditedServerCert for accredited ones,
// srcLockPresent for those that are neither accredited nor government. For the rest a flag is
// ignored.
int serverVerifyOptionBits(int issuerKind, bool accreditedServerCert, bool srcLockPresent) {
  switch (issuerKind) {
    case QZV_ISSUER_ACCREDITED:
      return accreditedServerCert ? kVerifyBitsAccreditedServer : kVerifyBitsAccreditedOther;
    case QZV_ISSUER_GOVERNMENT:
    case QZV_ISSUER_GOVERNMENT2:
      return kVerifyBitsGovernment;
    default:
      return srcLockPresent ? kVerifyBitsOtherLocked : kVerifyBitsOther;
  }
}

// Returns 1 only when the user chose to continue. Stop, any other ending and a dialog that could
// not be shown give 0, which verify_cert_callback turns into a rejection.
int ServerVerifyErrorDialog(HWND owner, const std::string& message, const BIN& serverCert) {
  VerifyDialogContext context;
  context.owner = owner;
  context.serverCert = &serverCert;
  if (CertCallbackEnvironment* env = certCallbackEnvironment()) {
    // The settings are copied under the lock, which ends with this block. Holding it while the
    // dialog waits for the user would block every other user of the configuration. Without an
    // environment the defaults stay: mode 0 and an empty address.
    std::lock_guard lock(env->config.mutex);
    context.chkMode = env->config.config.chkMode;
    context.ldapAddress = env->config.config.ldapAddress;
  }
  plat::DialogTemplate t;
  t.id = kServerVerifyDialog;
  t.title = languageText(kTextServerVerifyCaption);
  t.awaitsUser = true;
  t.controls = {
      {kServerVerifyMessage, plat::ControlKind::Static, message, 0},
      {kServerVerifyContinue, plat::ControlKind::Button, languageText(kTextServerVerifyContinue),
       plat::style::DefaultPushButton},
      {kServerVerifyShowCert, plat::ControlKind::Button, languageText(kTextServerVerifyShowCert),
       0},
      {kServerVerifyStop, plat::ControlKind::Button, languageText(kTextServerVerifyStop), 0},
  };
  auto ended =
      plat::runModalDialog(t, owner, &verifyDialogProcedure, reinterpret_cast<LPARAM>(&context));
  if (!ended) {
    sesmondLog(kLogRequest, "server certificate dialog not shown: %u", ended.error());
    return 0;
  }
  return *ended == kServerVerifyContinue ? 1 : 0;
}

int verify_cert_callback(const BIN* der) {
  // The certificate and its names; anything undecodable is rejected without asking.
  if (!der || !der->data || der->length == 0) return kReject;
  QKA_PDU* decoded = nullptr;
  if (QKA_ASN_DecodePDU(QKA_PDU_CERTIFICATE, der, &decoded) != 0) return kReject;
  // Takes ownership at once, so the returns below need no release of their own.
  PduObject pdu(decoded);
  char* issuerText = nullptr;
  char* subjectText = nullptr;
  const int named = QKA_PDU_GetNames(pdu.get(), &issuerText, &subjectText);
  // Both texts are taken over before the result is checked, so one that was set is released even
  // if the call failed.
  ToolkitText issuer(issuerText);
  ToolkitText subject(subjectText);
  if (named != 0 || !issuer || !subject) return kReject;

  // How strictly the path is checked depends on who issued the certificate.
  const int kind = VRQZ_GetIssuerKind(issuer.get());
  // The accreditation of the certificate itself is asked for only when its issuer is accredited,
  // as serverVerifyOptionBits ignores the answer otherwise.
  const bool accredited = kind == QZV_ISSUER_ACCREDITED && VRQZ_IsAccreditedServerCert(der) != 0;
  // The file system is consulted only for issuers outside the accredited and government kinds, the
  // one case where the result changes the options.
  const bool locked = kind != QZV_ISSUER_ACCREDITED && kind != QZV_ISSUER_GOVERNMENT &&
                      kind != QZV_ISSUER_GOVERNMENT2 && srcLockPresent();
  const int options = serverVerifyOptionBits(kind, accredited, locked);

  int verdict = 0;
  {
    // The lists live in a block of their own, so they are emptied as soon as the verdict is known
    // and not held while a dialog waits for the user.
    RootList storeRoots;
    RootList trustRoots;
    (void)VRQZ_GetStoreRootList(&storeRoots.list);
    (void)VRQZ_GetTrustRootList(&trustRoots.list);
    verdict =
        QKA_VerifyCertPathEx(der, QKA_ANY_POLICY, &storeRoots.list, &trustRoots.list, options);
  }
  // The decoded form is no longer needed. The names stay usable, since they are separate
  // allocations held by issuer and subject.
  pdu.reset();

  if (verdict == 0) {
    sesmondLog(kLogResult, "server certificate accepted (options 0x%04X)",
               static_cast<unsigned>(options));
    return kAccept;
  }

  // Not valid: the user decides, told why and when (the PC's clock for validity errors).
  std::array<char, kVerifyErrorTextSize> errorText{};
  // Both buffers start zeroed, so they read as empty strings if nothing is written to them. An
  // empty pcTime leaves out the clock line below.
  std::array<char, kPcTimeTextSize> pcTime{};
  (void)VRQZ_GetVerifyErrorText(verdict, errorText.data(), static_cast<int>(errorText.size()),
                                pcTime.data(), static_cast<int>(pcTime.size()));
  std::string reason = utf8OfAnsi(errorText.data());
  if (pcTime[0] != '\0') reason += kPcTimePrefix + utf8OfAnsi(pcTime.data());
  // The reason is appended after the places are filled, so a '%' in it is not taken for a place.
  // The subject fills the first "%s", the issuer the second.
  const std::string message =
      fillTextPlaces(languageText(kTextServerVerifyMessage), {subject.get(), issuer.get()}) +
      reason;
  sesmondLog(kLogRequest, "server certificate not valid: %d", verdict);
  const int answer = ServerVerifyErrorDialog(plat::foregroundWindow(), message, *der);
  return answer == 1 ? kAccept : kReject;
}

}  // namespace qz::sesmond
