// The certificate library's process-wide settings, the kept certificate contexts and its free
// functions: VRQZ_SetKeyDBDir, ordinals 123 and 159, VRQZ_KeepCertContext,
// VRQZ_ForgetCertContext, VRQZ_FreeCertKeyDerData and VRQZ_FreeCertList.
#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <mutex>

#include "qzv/core/api.h"
#include "qzv/core/certmng.h"
#include "qzv/core/memory.h"
#include "qzv/core/pki.h"
#include "qzv/core/util.h"

namespace qzv::core::certmng {
namespace {

// A kept copy of a connect's context. The phone data may be a token reference or phone key
// material, so the bytes are wiped whenever the copy goes away or is overwritten.
using KeptContext = qz::plat::Wiped<CertContext>;

// Process-wide settings behind one mutex. An unset optional differs from a set one: keyDbFolder()
// then gives nothing, while pkcs11ModuleName() falls back to the configured setting.
struct Settings {
  std::mutex mutex;
  std::optional<std::string> keyDbFolder;
  std::optional<std::string> pkcs11Module;
  std::map<int, SecretString> phoneService;  // the data may carry phone keys: wiped on release
};

// Filed under the result of cacheName(), so a ";;" value and its plain name reach the same entry.
// Its mutex is separate from that of Settings, and no function here holds both.
struct Contexts {
  std::mutex mutex;
  std::map<std::string, KeptContext, std::less<>> byName;
};

// Function-local statics are built on first use and their initialization is thread-safe, so
// callers need no set-up order.
Settings& settings() {
  static Settings state;
  return state;
}
Contexts& contexts() {
  static Contexts state;
  return state;
}

bool isPhoneKind(int kind) { return kind == QZV_PHONE_SERVICE_KIND1 || kind == QZV_PHONE_SERVICE_KIND2; }

}  // namespace

std::optional<std::string> keyDbFolder() {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  return s.keyDbFolder;
}

// A name set by the program wins over the setting "Pkcs11Module". The inner block ends the lock
// before the setting is looked up, so other threads do not wait on that lookup.
std::optional<std::string> pkcs11ModuleName() {
  {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (s.pkcs11Module) return s.pkcs11Module;
  }
  auto configured = pki::setting("Pkcs11Module");
  // A setting present but empty counts as no module, so a caller never receives an empty name.
  if (configured && configured->empty()) return std::nullopt;
  return configured;
}

std::optional<std::string> phoneServiceData(int kind) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  auto it = s.phoneService.find(kind);
  if (it == s.phoneService.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

// Copies the context out under the lock, so a later replace or forget does not affect the caller's
// copy. Its sign and release pointers are null, because the keeping call cleared them. On failure
// out is left untouched.
bool findKeptCertContext(std::string_view sessionName, CertContext& out) {
  const auto name = cacheName(sessionName);
  if (!name || name->empty()) return false;
  auto& c = contexts();
  std::lock_guard lock(c.mutex);
  auto it = c.byName.find(*name);
  if (it == c.byName.end()) return false;
  out = it->second.value;
  return true;
}

}  // namespace qzv::core::certmng

using namespace qzv::core;
using namespace qzv::core::certmng;

QZV_API int qzv_VRQZ_SetKeyDBDir(const char* path) {
  if (!path || !*path) return QZV_CM_BAD_ARGUMENT;
  // Scanning one byte past the limit is enough to tell a path of exactly the limit, which is
  // accepted, from a longer one, without reading further.
  const std::size_t n = ::strnlen(path, QZV_CM_MAX_FOLDER + 1);
  if (n > QZV_CM_MAX_FOLDER) return QZV_CM_BAD_ARGUMENT;
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  s.keyDbFolder = std::string(path, n);
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_SetKeyDBDir);

QZV_API int qzv_VRQZ_SetPKCS11ModuleName(const char* name) {
  const std::size_t n = name ? ::strnlen(name, QZV_CM_MAX_MODULE_NAME + 1) : 0;
  if (n > QZV_CM_MAX_MODULE_NAME) return QZV_CM_BAD_ARGUMENT;
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  // Null or empty text removes the override, so pkcs11ModuleName() consults the configured setting
  // again.
  if (n == 0) {
    s.pkcs11Module.reset();
  } else {
    s.pkcs11Module = std::string(name, n);
  }
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_SetPKCS11ModuleName);

// Each accepted kind has its own entry; null or empty text erases it, and other kinds are refused
// before the text is read.
QZV_API int qzv_VRQZ_SetPhoneServiceData(const char* text, int kind) {
  if (!isPhoneKind(kind)) return QZV_CM_BAD_ARGUMENT;
  const std::size_t n = text ? ::strnlen(text, QZV_CM_MAX_PHONE_SERVICE + 1) : 0;
  if (n > QZV_CM_MAX_PHONE_SERVICE) return QZV_CM_BAD_ARGUMENT;
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  if (n == 0) {
    s.phoneService.erase(kind);
  } else {
    s.phoneService[kind] = SecretString(text, n);
  }
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_SetPhoneServiceData);

QZV_API int qzv_VRQZ_KeepCertContext(const char* sessionName, const CertContext* context) {
  if (!sessionName || !*sessionName || !context) return QZV_CM_BAD_ARGUMENT;
  const std::size_t n = ::strnlen(sessionName, QZV_CM_MAX_SESSION_NAME + 1);
  // The context is copied whole below, so its stated phone data length is checked first; later
  // readers of the copy can rely on that bound.
  if (n > QZV_CM_MAX_SESSION_NAME || context->phoneDataLength > QZV_CERTCTX_PHONE_DATA) {
    return QZV_CM_BAD_ARGUMENT;
  }
  const auto name = cacheName(std::string_view(sessionName, n));
  if (!name || name->empty()) return QZV_CM_BAD_ARGUMENT;
  auto& c = contexts();
  std::lock_guard lock(c.mutex);
  // Creates the entry or returns the one already kept, so keeping a name twice replaces its
  // context. The reference is used only while the lock is held.
  KeptContext& kept = c.byName[*name];
  // Assigning over the old copy overwrites its bytes; the entry points are the library's own
  // to set, and the caller's could dangle once its module is gone.
  kept.value = *context;
  kept.value.sign = nullptr;
  kept.value.release = nullptr;
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_KeepCertContext);

// A null or empty name forgets every context. An encoded name that decodes to empty text does not:
// it matches no entry, since empty names are refused when keeping. Forgetting an unknown name
// still returns 0.
QZV_API int qzv_VRQZ_ForgetCertContext(const char* sessionName) {
  auto& c = contexts();
  if (!sessionName || !*sessionName) {
    std::lock_guard lock(c.mutex);
    c.byName.clear();
    return 0;
  }
  const auto name = cacheName(sessionName);
  if (!name) return QZV_CM_BAD_ARGUMENT;
  std::lock_guard lock(c.mutex);
  if (auto it = c.byName.find(*name); it != c.byName.end()) c.byName.erase(it);
  return 0;
}
QZV_SAME_SIGNATURE(VRQZ_ForgetCertContext);

QZV_API void qzv_VRQZ_FreeCertKeyDerData(BIN* cert, BIN* key) {
  // Either pointer may be null. Clearing data and length after the release leaves no stale
  // pointer, even when both arguments name the same BIN.
  for (BIN* b : {cert, key}) {
    if (!b) continue;
    release(b->data);
    b->data = nullptr;
    b->length = 0;
  }
}
QZV_SAME_SIGNATURE(VRQZ_FreeCertKeyDerData);

QZV_API void qzv_VRQZ_FreeCertList(BIN_LIST* list) { pki::resetList(list); }
QZV_SAME_SIGNATURE(VRQZ_FreeCertList);
