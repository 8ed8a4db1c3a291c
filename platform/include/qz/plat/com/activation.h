// In-process activation: class identifiers as text, class factories, the state an in-process
// server module keeps for DllCanUnloadNow, self-registration from a module's registration table,
// ProgID to CLSID through the registry, and CoCreateInstance of an in-process server.
//
// Activation reads HKEY_CLASSES_ROOT (registry.h): "<ProgID>\CLSID" (default value: the class
// identifier as text; a ProgID without it follows "<ProgID>\CurVer" once), then
// "CLSID\{clsid}\InprocServer32" (default value: the module's Windows path). The module is loaded
// by that path (module.h), kept loaded by the process-wide list of server modules, and its export
// "DllGetClassObject" gives the class factory whose createInstance makes the object.
// freeUnusedLibraries unloads the listed modules whose "DllCanUnloadNow" answers S_OK.
//
// Ownership: interfaces come back as ComPtr; a factory's object keeps its module loaded through
// the module's ServerModule count (each object and each lockServer(true) counts once).
//
// Return contract: the HRESULTs Windows gives (below); nothing fails silently.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qz/plat/com/codes.h"
#include "qz/plat/com/dispatch.h"
#include "qz/plat/com/unknown.h"
#include "qz/plat/result.h"

namespace qz::plat::com {

// Activation and registration failures.
inline constexpr HRESULT kCLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT kCLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT kREGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT kREGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151);
inline constexpr HRESULT kCO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT kCO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT kCO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT kSELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID kIID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                           {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// StringFromGUID2: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string guidText(const GUID& guid);
// CLSIDFromString / IIDFromString: exactly that form, hex digits of either case; anything else
// kCO_E_CLASSSTRING.
ComResult<GUID> parseGuid(std::string_view text);

// IClassFactory.
class ClassFactory : public Unknown {
 public:
  // Adds IID_IClassFactory to the base query.
  HRESULT queryInterface(const IID& iid, void** out) override;
  // CreateInstance: outer must be null (kCLASS_E_NOAGGREGATION); the new object's interface iid
  // into *out (E_NOINTERFACE when it has none, out cleared; E_POINTER when out is null).
  virtual HRESULT createInstance(Unknown* outer, const IID& iid, void** out) = 0;
  // LockServer.
  virtual HRESULT lockServer(bool lock) = 0;
};

// The counts of one in-process server module (its objects alive and its server locks), which its
// DllCanUnloadNow reports. A module defines one, usually as a function-local static.
class ServerModule {
 public:
  void objectCreated() { ++objects_; }
  void objectDestroyed() { --objects_; }
  void lock() { ++locks_; }
  void unlock() { --locks_; }
  // DllCanUnloadNow: S_OK when nothing counts, else S_FALSE.
  HRESULT canUnloadNow() const { return objects_ == 0 && locks_ == 0 ? kS_OK : kS_FALSE; }
  long objects() const { return objects_; }

 private:
  std::atomic<long> objects_{0};
  std::atomic<long> locks_{0};
};

// A class factory over a creation function. create() returns the new object (its first
// reference) or a failure HRESULT (E_OUTOFMEMORY, ...); the object itself counts in the module
// (objectCreated / objectDestroyed in its constructor and destructor).
class FunctionClassFactory : public ClassFactory {
 public:
  using Create = std::function<ComResult<ComPtr<Unknown>>()>;
  FunctionClassFactory(ServerModule& module, Create create)
      : module_(module), create_(std::move(create)) {}
  HRESULT createInstance(Unknown* outer, const IID& iid, void** out) override;
  HRESULT lockServer(bool lock) override;

 private:
  ServerModule& module_;
  Create create_;
};

// The module side of DllGetClassObject for one class: a FunctionClassFactory for clsid, queried
// for iid into *out; kCLASS_E_CLASSNOTAVAILABLE for another clsid, E_POINTER for a null out.
HRESULT getClassObject(const CLSID& requested, const IID& iid, void** out, const CLSID& clsid,
                       ServerModule& module, FunctionClassFactory::Create create);

// The exports an in-process server module has, by these names.
using DllGetClassObjectFn = HRESULT(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFn = HRESULT();
using DllRegisterServerFn = HRESULT();

// ---- Self-registration --------------------------------------------------------------------------

enum class RegRoot { ClassesRoot, LocalMachine, CurrentUser };

// One row of a module's registration script: the key (created with every key on its path) and,
// unless keyOnly, one value set on it. "%MODULE%" in path and data stands for the module's Windows
// path. Unregistration deletes the key of each row marked removeOnUnregister with everything
// below it (rows whose key is gone already are skipped); other rows stay (shared keys such as
// "CLSID" or "TypeLib").
struct RegistrationEntry {
  RegRoot root = RegRoot::ClassesRoot;
  std::string_view path;         // below the root, "\"-separated
  std::string_view valueName;    // "" = the key's default value
  std::string_view data;         // REG_SZ text, or the decimal number of a REG_DWORD
  DWORD type = 1;                // REG_SZ (1) or REG_DWORD (4)
  bool keyOnly = false;          // create the key, set no value
  bool removeOnUnregister = false;
};

// DllRegisterServer / DllUnregisterServer over a table: S_OK, or kSELFREG_E_CLASS after the first
// registry failure (the rows written before it stay, as on Windows).
HRESULT registerServer(std::span<const RegistrationEntry> table, std::string_view modulePath);
HRESULT unregisterServer(std::span<const RegistrationEntry> table, std::string_view modulePath);

// GetModuleFileNameA for the module that holds `address` (a function or object of the module):
// its Windows path (path.h toWindowsPath of the file dlopen loaded).
Result<std::string> modulePathOf(const void* address);

// ---- Activation ---------------------------------------------------------------------------------

// CLSIDFromProgID: kCO_E_CLASSSTRING for an unknown ProgID, or one whose CLSID text does not parse.
ComResult<CLSID> clsidFromProgId(std::string_view progId);
// ProgIDFromCLSID: the "ProgID" key of the class; kREGDB_E_CLASSNOTREG without one.
ComResult<std::string> progIdFromClsid(const CLSID& clsid);

// CoCreateInstance(clsid, null, CLSCTX_INPROC_SERVER, IID_IUnknown): kREGDB_E_CLASSNOTREG
// without an InprocServer32 path; kCO_E_DLLNOTFOUND when the module does not load;
// kCO_E_ERRORINDLL when it has no DllGetClassObject; then the factory's and createInstance's own
// results. Other interfaces come from queryInterface on the result.
ComResult<ComPtr<Unknown>> createInstance(const CLSID& clsid);
// A ProgID (or a "{clsid}" text) to its IDispatch.
ComResult<ComPtr<Dispatch>> createDispatch(std::string_view progIdOrClsid);

// CoFreeUnusedLibraries: unloads the server modules whose DllCanUnloadNow gives S_OK; returns how
// many were unloaded.
int freeUnusedLibraries();

}  // namespace qz::plat::com
