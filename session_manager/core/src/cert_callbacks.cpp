// user_cert_callback, the callbacks' environment and state, and the banner path; see
// qz/sesmond/cert_callbacks.h. verify_cert_callback and its dialog are in server_verify.cpp.
#include "qz/sesmond/cert_callbacks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/common/install_paths.h"
#include "qz/elevation/uac_wrapper.h"
#include "qz/plat/fs.h"
#include "qz/plat/secret.h"
#include "qz/plat/window.h"
#include "qz/sesmond/log.h"
#include "qz/sesmond/session_table.h"
#include "qzv/certmng.h"
#include "qzv/dialogs.h"
#include "qzv/language.h"
#include "qzv/pki.h"
#include "qzv/toolkit.h"
#include "qzv/util.h"

namespace qz::sesmond {
namespace {

// Buffer of the utility library's folder answers.
constexpr std::size_t kUtilityPathBuffer = 4096;

// Locations the callback treats specially.
constexpr int kLocationRemovable = 1;
constexpr int kLocationCardOrSiteCopy = 2;
constexpr int kLocationProvider = 3;
constexpr int kLocationToken = 4;
constexpr int kLocationPhone = 8;
constexpr int kLocationSecondRecord = 10;

// UserInfo option and secOption bits.
constexpr int32_t kOptionProposeLocation = 1;  // option1: ask for a location proposal
constexpr int32_t kKeepSiteCopy = 0x10;        // secOption: the saved site certificate
constexpr int32_t kKeepSecrets = 0x40;         // secOption: password and PIN kept

// A callback that cannot run (no environment, missing outputs): nonzero, so the handshake fails
// as after a cancelled dialog.
constexpr int kCallbackUnusable = -1;

std::atomic<CertCallbackEnvironment*> g_environment{nullptr};

struct X509Free {
  void operator()(QKA_X509* p) const { QKA_X509_Free(p); }
};
struct PkeyFree {
  void operator()(QKA_PKEY* p) const { QKA_PKEY_Free(p); }
};
using X509Object = std::unique_ptr<QKA_X509, X509Free>;
using PkeyObject = std::unique_ptr<QKA_PKEY, PkeyFree>;

// The selection result, released through the certificate library on every path.
struct DialogResult {
  VRGUI_CertSelectResult value{};
  DialogResult() = default;
  DialogResult(const DialogResult&) = delete;
  DialogResult& operator=(const DialogResult&) = delete;
  ~DialogResult() { VRQZ_FreeDialogResult(&value); }
};

// Replaces a kept secret, wiping the old value first.
void replaceSecret(std::string& kept, std::string_view value, std::size_t limit) {
  qz::plat::secureWipe(kept.data(), kept.size());
  kept.clear();
  kept.assign(value.substr(0, std::min(value.size(), limit)));
}

// A zero-terminated text member of a record: the whole field is wiped first, the text cut to
// the field.
template <std::size_t N>
void setField(char (&field)[N], std::string_view text) {
  qz::plat::secureWipe(field, N);
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
}

// A zero-terminated text of a record member (never past its array).
template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return std::string_view(field, ::strnlen(field, N));
}

// Reads a whole file of at most limit bytes into a byte vector; false when missing, unreadable,
// empty or larger.
template <typename Bytes>
bool readSmallFile(const std::string& path, std::size_t limit, Bytes& out) {
  auto file = qz::plat::File::open(path, qz::plat::FileAccess::Read,
                                   qz::plat::CreateDisposition::OpenExisting);
  if (!file) return false;
  out.assign(limit + 1, 0);
  std::size_t used = 0;
  while (used < out.size()) {
    auto n = file->read(out.data() + used, out.size() - used);
    if (!n) return false;
    if (*n == 0) break;
    used += *n;
  }
  if (used == 0 || used > limit) return false;
  out.resize(used);
  return true;
}

// The saved site certificate of the session, opened with the last password. True with the
// certificate and key handed back.
bool useSavedSiteCertificate(ConnectCallbackState& state, UserInfo& userInfo, QKA_X509** cert,
                             QKA_PKEY** key) {
  std::array<char, kUtilityPathBuffer> folder{};
  if (VRQZ_GetSiteDataDir(state.sessionName.c_str(), folder.data(), folder.size()) != 0)
    return false;
  const std::string dir(folder.data());
  std::vector<uint8_t> certBytes;
  qz::plat::SecretBytes keyBytes;  // wiped when it goes
  if (!readSmallFile(dir + kSiteCertFile, kSiteCertFileMax, certBytes) ||
      !readSmallFile(dir + kSiteKeyFile, kSiteKeyFileMax, keyBytes)) {
    return false;
  }
  const BIN keyBin{static_cast<uint32_t>(keyBytes.size()), keyBytes.data()};
  QKA_PKEY* opened = nullptr;
  if (QKA_PKCS8_Decrypt(&keyBin, state.lastPassword.c_str(), &opened) != 0) return false;
  PkeyObject keyObject(opened);
  const BIN certBin{static_cast<uint32_t>(certBytes.size()), certBytes.data()};
  QKA_X509* made = nullptr;
  if (QKA_X509_New(&certBin, &made) != 0) return false;
  X509Object certObject(made);

  if (userInfo.secOption & kKeepSecrets) {
    setField(userInfo.password, state.lastPassword);
    setField(userInfo.pin, state.lastPin);
  }
  *cert = certObject.release();
  *key = keyObject.release();
  return true;
}

// A token choice (location 4): the token's key reference and texts, with the password as its PIN.
void fillTokenRecord(TokenRecord& token, const VRGUI_CertSelectResult& result) {
  qz::plat::secureWipe(&token, sizeof token);
  const uint32_t n =
      result.tokenKey.data ? std::min<uint32_t>(result.tokenKey.length, QZV_TOKEN_KEY_SIZE) : 0;
  if (n > 0) std::memcpy(token.keyId, result.tokenKey.data, n);
  token.keyIdLength = static_cast<int32_t>(n);
  setField(token.modulePath, fieldText(result.tokenTexts[0]));
  setField(token.tokenLabel, fieldText(result.tokenTexts[1]));
  setField(token.keyLabel, fieldText(result.tokenTexts[2]));
  setField(token.pin, fieldText(result.password));
}

// A token reference choice (location 8): the reference travels as the context's phone data, and the
// context is kept by the certificate library for the session. False when it cannot (no
// context, data that does not fit).
bool keepPhoneData(CertContext* context, const VRGUI_CertSelectResult& result,
                   const std::string& sessionName) {
  if (!context || !result.phoneData.data || result.phoneData.length > QZV_CERTCTX_PHONE_DATA) {
    return false;
  }
  qz::plat::secureWipe(context->phoneData, sizeof context->phoneData);
  std::memcpy(context->phoneData, result.phoneData.data, result.phoneData.length);
  context->phoneDataLength = result.phoneData.length;
  context->location = kLocationPhone;
  if (sessionName.size() < sizeof context->sessionName) setField(context->sessionName, sessionName);
  if (int rc = VRQZ_KeepCertContext(sessionName.c_str(), context); rc != 0) {
    sesmondLog(kLogRequest, "certificate context not kept: %d", rc);
  }
  return true;
}

// A port-table key usable as one folder name below "Download".
bool plainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '\\' || c == '/' || c == ':';
  });
}

}  // namespace

// --- The environment and the state ------------------------------------------------------------

void setCertCallbackEnvironment(CertCallbackEnvironment* environment) {
  g_environment.store(environment);
}

CertCallbackEnvironment* certCallbackEnvironment() { return g_environment.load(); }

ConnectCallbackState::~ConnectCallbackState() {
  qz::plat::secureWipe(lastPassword.data(), lastPassword.size());
  qz::plat::secureWipe(lastPin.data(), lastPin.size());
}

void ConnectCallbackState::clearResults() {
  location = -1;
  qz::plat::secureWipe(certReference.data(), certReference.size());
  certReference.clear();
}

// --- The banner ----------------------------------------------------------------------------------

std::string bannerFilePath(const std::string& portTableKey) {
  std::string base;
  if (CheckVista(1) == 1) {
    std::array<char, kShellPathSize> profile{};
    if (qzSHGetFolderPath(nullptr, kProfileFolderId, nullptr, 0, profile.data()) == 1 &&
        profile[0] != '\0') {
      base = std::string(profile.data(), ::strnlen(profile.data(), profile.size())) +
             kLocalLowSubfolder;
    }
  }
  if (base.empty()) {
    // Not protected (or no profile folder to be had): below the suite's own base folder.
    std::array<char, kUtilityPathBuffer> folder{};
    if (VRQZ_GetProgramFilesDir(folder.data(), folder.size()) == 0) base = folder.data();
  }
  const std::string key =
      plainFolderName(portTableKey) ? portTableKey : std::string(kBannerDefaultKey);
  return base + std::string(qz::common::kSuiteFolder) + kBannerFolder + key + kBannerFileName;
}

// --- user_cert_callback ------------------------------------------------------------------------

int user_cert_callback(const BIN_LIST* caNames, QKA_X509** cert, QKA_PKEY** key, uint8_t* location,
                       void** providerKey, TokenRecord* token, CertContext* certContext,
                       UserInfo* userInfo, const char* siteId, ChannelDialogHandOver* handOver,
                       int passwordLimit, int pinLimit) {
  // The site is known from the session name; the hand-over member has no place in this build's
  // dialog request and the channel hands none, so there is nothing to pass on or release.
  (void)siteId;
  (void)handOver;
  CertCallbackEnvironment* env = g_environment.load();
  if (providerKey) *providerKey = nullptr;
  if (!env || !cert || !key || !location) return kCallbackUnusable;
  ConnectCallbackState& state = env->state;
  UserInfo emptyBlock{};
  UserInfo& block = userInfo ? *userInfo : emptyBlock;

  // The key folder, the settings the dialog shows and the site's banner.
  std::string keyDbDir30;
  std::string ldapAddress;
  int32_t chkMode = 0;
  int32_t showRemWin = 0;
  int32_t remCertType = 0;
  {
    std::lock_guard lock(env->config.mutex);
    keyDbDir30 = env->config.config.keyDbDir30;
    ldapAddress = env->config.config.ldapAddress;
    chkMode = env->config.config.chkMode;
    showRemWin = env->config.config.showRemWin;
    remCertType = env->config.config.remCertType;
  }
  if (int rc = VRQZ_SetKeyDBDir(keyDbDir30.c_str()); rc != 0) {
    sesmondLog(kLogRequest, "key folder not set: %d", rc);
  }
  const std::string banner = bannerFilePath(state.portTableKey);

  // Where the dialog starts; a smart-card start asks for the PIN afresh.
  int preset = 0;
  if (block.option1 == kOptionProposeLocation) {
    preset = VRQZ_ProposeLocation(block.option2, block.option3);
    if (preset == kLocationCardOrSiteCopy) qz::plat::secureWipe(block.pin, sizeof block.pin);
  }

  // A saved copy of the site certificate spares the user the dialog.
  if ((block.secOption & kKeepSiteCopy) && useSavedSiteCertificate(state, block, cert, key)) {
    *location = kLocationCardOrSiteCopy;
    state.location = kLocationCardOrSiteCopy;
    sesmondLog(kLogResult, "user certificate: the saved site certificate");
    return 1;
  }

  // The dialog, with the screen lock suspended and the session's kept context forgotten.
  (void)env->screenLock.EnableScreenLock(ScreenLockAction::Suspend, nullptr);
  (void)VRQZ_ForgetCertContext(state.sessionName.c_str());
  const int32_t showRemWinBefore = showRemWin;
  const int32_t remCertTypeBefore = remCertType;
  VRGUI_CertSelectRequest request{};
  request.owner = qz::plat::foregroundWindow();
  request.language = VRQZ_GetLanguage();
  request.locationPreset = preset;
  request.acceptableIssuers = caNames;
  request.passwordLimit = passwordLimit;
  request.pinLimit = pinLimit;
  request.chkMode = chkMode;
  request.ldapAddress = ldapAddress.c_str();
  request.bannerPath = banner.c_str();
  request.showRemWin = &showRemWin;
  request.remCertType = &remCertType;
  request.option5 = block.option5;
  request.secOption = block.secOption;
  request.option3 = block.option3;
  request.pin = block.pin;
  request.pinSize = sizeof block.pin;
  request.option6 = block.option6;
  request.option7 = block.option7;
  request.phoneKey = block.randomKey;
  request.phoneKeySize = sizeof block.randomKey;
  request.sessionName = state.sessionName.c_str();
  request.certContext = certContext;
  DialogResult result;
  const int chosen = VRGUI_SelectCertificate(&request, &result.value);
  (void)env->screenLock.EnableScreenLock(ScreenLockAction::Resume, nullptr);
  if (showRemWin != showRemWinBefore || remCertType != remCertTypeBefore) {
    // Only what the dialog changed, so a settings change made meanwhile stays.
    std::lock_guard lock(env->config.mutex);
    if (showRemWin != showRemWinBefore) env->config.config.showRemWin = showRemWin;
    if (remCertType != remCertTypeBefore) env->config.config.remCertType = remCertType;
  }

  // Cancelled (or failed): no certificate, no location.
  if (chosen != 0) {
    state.location = -1;
    sesmondLog(kLogResult, "certificate dialog ended: %d", chosen);
    return chosen;
  }
  VRGUI_CertSelectResult& r = result.value;

  // The password (and PIN) the connect keeps, and those remembered for the next connect.
  const std::string_view password = fieldText(r.password);
  if (block.secOption & kKeepSecrets) {
    if (!password.empty()) setField(block.password, password);
    if (block.secOption & kKeepSiteCopy) {
      if (!password.empty()) replaceSecret(state.lastPassword, password, kLastPasswordMax);
      const std::string_view pin = fieldText(block.pin);
      if (!pin.empty()) replaceSecret(state.lastPin, pin, kLastPinMax);
    }
  }

  // What goes back to the channel, by location.
  const int chosenLocation = r.location;
  const BIN& certificate =
      chosenLocation == kLocationSecondRecord ? r.secondCertificate : r.certificate;
  X509Object certObject;
  if (certificate.data && certificate.length > 0) {
    QKA_X509* made = nullptr;
    if (int rc = QKA_X509_New(&certificate, &made); rc == 0) {
      certObject.reset(made);
    } else {
      sesmondLog(kLogRequest, "chosen certificate unreadable: %d", rc);
    }
  }
  PkeyObject keyObject;
  switch (chosenLocation) {
    case kLocationProvider:
      // The provider key goes to the channel; this build's dialog opens no provider handles.
      if (providerKey) *providerKey = std::exchange(r.providerKey, nullptr);
      r.providerContext = nullptr;
      break;
    case kLocationToken:
      if (token) fillTokenRecord(*token, r);
      break;
    case kLocationPhone:
      if (keepPhoneData(certContext, r, state.sessionName))
        keyObject.reset(std::exchange(r.privateKey, nullptr));
      break;
    case kLocationSecondRecord:
      keyObject.reset(std::exchange(r.secondKey, nullptr));
      break;
    default:
      keyObject.reset(std::exchange(r.privateKey, nullptr));
      break;
  }

  // The results the connect's completion reads.
  state.location = chosenLocation;
  if (chosenLocation == kLocationRemovable) {
    std::string reference;
    if (remCertType == 1) {
      reference =
          (r.certKind == VRGUI_CERTKIND_PRIVATE ? kReferencePrivate : kReferenceAccredited) +
          std::string(fieldText(r.certPath));
      if (reference.size() > kCallbackReferenceMax) reference.resize(kCallbackReferenceMax);
    }
    state.certReference = std::move(reference);
  }
  *location = static_cast<uint8_t>(chosenLocation);
  *cert = certObject.release();
  *key = keyObject.release();
  sesmondLog(kLogResult, "user certificate chosen at location %d", chosenLocation);
  return 1;
}

}  // namespace qz::sesmond
