// qzUACWrapper.dll: set-up and utility exports (the NT 6 and protected-mode test, the LocalLow
// check, the shell-folder lookup, the initialise / uninitialise pairs and the elevation moniker).
// The broker and crypto exports are in broker_exports.cpp.
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "broker_state.h"
#include "qz/common/nt6.h"
#include "qz/elevation/uac_wrapper.h"
#include "qz/plat/codepage.h"
#include "qz/plat/config.h"
#include "qz/plat/env.h"
#include "qz/plat/protected_mode.h"

namespace qz::elevation {
namespace {

// Created only by the initialise exports on the caller's thread; atomics keep a stray read from
// another thread well defined.
std::atomic<void*> g_broker{nullptr};
std::atomic<void*> g_cryptoServer{nullptr};

}  // namespace

void* brokerPointer() { return g_broker.load(); }
void* cryptoServerPointer() { return g_cryptoServer.load(); }
void releaseBroker() { g_broker.store(nullptr); }
void releaseCryptoServer() { g_cryptoServer.store(nullptr); }

}  // namespace qz::elevation

namespace {

// The per-user folder a protected-mode process may write, below the profile folder.
constexpr std::string_view kLowIntegrityFolder = "\\AppData\\LocalLow";
// SHGetFolderPathA ignores the flag bits of a folder id (CSIDL_FLAG_CREATE and the others).
constexpr int kFolderIdMask = 0x00ff;

}  // namespace

extern "C" {

QZ_EXPORT int QZ_STDCALL CheckVista(int askProtectedMode) {
  if (!qz::common::isNt6System()) return 0;
  if (askProtectedMode != 1) return 1;
  // Only a working query that says "not protected" counts as a medium-integrity process; a
  // missing browser library or a failed query is treated as protected.
  auto isProtected = qz::plat::ieIsProtectedModeProcess();
  return isProtected && !*isProtected ? 0 : 1;
}

QZ_EXPORT HRESULT QZ_STDCALL CoCreateInstanceAsAdmin(HWND /*window*/, const CLSID* /*classId*/,
                                                     const IID* /*interfaceId*/, void** out) {
  if (!out) return QZ_E_POINTER;
  *out = nullptr;
  // No class is registered for elevated activation yet: the elevated broker and its surrogate
  // arrive with the broker work.
  return QZ_REGDB_E_CLASSNOTREG;
}

QZ_EXPORT int QZ_STDCALL CheckVistaWritablePath(const char* path) {
  if (!path) return 0;
  char profile[QZ_UAC_FOLDER_PATH_SIZE] = {};
  if (!qzSHGetFolderPath(nullptr, QZ_CSIDL_PROFILE, nullptr, 0, profile)) return 0;
  const std::string lowFolder = std::string(profile) + std::string(kLowIntegrityFolder);
  const std::string_view candidate(path);
  if (candidate.size() < lowFolder.size()) return 0;
  return qz::plat::compareAsciiNoCase(candidate.substr(0, lowFolder.size()), lowFolder) == 0 ? 1
                                                                                            : 0;
}

QZ_EXPORT int QZ_STDCALL qzUACInitialize(void) {
  // No elevated broker can be created in this build: the pointer stays unset and callers take
  // their paths for a system without protection.
  return QZ_UAC_NOT_INITIALISED;
}

QZ_EXPORT int QZ_STDCALL qzUACUnInitialize(void) {
  qz::elevation::releaseBroker();
  return 0;
}

QZ_EXPORT void* QZ_STDCALL GetpIUAC(void) { return qz::elevation::brokerPointer(); }

QZ_EXPORT int QZ_STDCALL qzSHGetFolderPath(HWND /*window*/, int folder, HANDLE /*token*/,
                                           DWORD /*flags*/, char* path) {
  if (!path) return 0;
  path[0] = '\0';
  // The shell library is built into the platform; QZ_BUILTIN_MISSING can still take it away.
  if (qz::plat::builtinMissing("shell32.dll", "SHGetFolderPathA")) return 0;
  auto found = qz::plat::knownFolder(static_cast<qz::plat::KnownFolder>(folder & kFolderIdMask));
  if (!found || found->size() >= QZ_UAC_FOLDER_PATH_SIZE) return 0;
  std::memcpy(path, found->c_str(), found->size() + 1);
  return 1;
}

QZ_EXPORT int QZ_STDCALL CSPVistaSvrInitialize(void) {
  // No crypto server exists in this build.
  return QZ_UAC_NOT_INITIALISED;
}

QZ_EXPORT int QZ_STDCALL CSPVistaSvrUnInitialize(void) {
  qz::elevation::releaseCryptoServer();
  return 0;
}

QZ_EXPORT void* QZ_STDCALL GetpICSPSvr(void) { return qz::elevation::cryptoServerPointer(); }

}  // extern "C"
