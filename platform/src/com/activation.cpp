// Class identifiers as text, class factories and in-process activation; see
// qz/plat/com/activation.h.
#include "qz/plat/com/activation.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "qz/plat/codepage.h"
#include "qz/plat/module.h"
#include "qz/plat/registry.h"

namespace qz::plat::com {
namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr std::size_t kGuidTextLength = 38;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits at text[pos..]; false when any is not one.
bool readHex(std::string_view text, std::size_t pos, std::size_t n, uint64_t* value) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = hexValue(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// A ProgID names one key directly below HKEY_CLASSES_ROOT: not empty, no separator, within the
// registry's key name limit. Anything else is refused before the registry is asked.
bool validProgId(std::string_view progId) {
  if (progId.empty() || progId.size() > kMaxRegKeyNameChars) return false;
  for (char c : progId) {
    if (c == '\\' || c == '/' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

ComResult<CLSID> clsidOfKey(const std::string& progId) {
  auto text = regReadString(kHkeyClassesRoot, progId + "\\CLSID", "");
  if (!text) return ComResult<CLSID>::failure(kCO_E_CLASSSTRING);
  return parseGuid(*text);
}

// One loaded in-process server: the module (one reference) and its DllCanUnloadNow, when it has
// one (a module without it stays loaded until the process ends, as on Windows).
struct LoadedServer {
  Module module;
  DllCanUnloadNowFn* canUnloadNow = nullptr;
  DllGetClassObjectFn* getClassObject = nullptr;
};

// The process-wide list of loaded server modules. Recursive: an object's constructor may activate
// another class.
struct ServerList {
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<LoadedServer>> servers;
};

ServerList& serverList() {
  static ServerList* list = new ServerList;  // never destroyed: objects may outlive main's return
  return *list;
}

// The loaded server for a Windows path (loaded now when it is not yet); the list's mutex is held.
ComResult<LoadedServer*> serverFor(ServerList& list, const std::string& windowsPath) {
  auto loaded = Module::load(windowsPath);
  if (!loaded) return ComResult<LoadedServer*>::failure(kCO_E_DLLNOTFOUND);
  for (auto& server : list.servers) {
    // The list keeps its own reference; the one just taken goes with `loaded`.
    if (server->module.hostPath() == loaded->hostPath()) return server.get();
  }
  auto getClassObject = loaded->function<DllGetClassObjectFn>("DllGetClassObject");
  if (!getClassObject) return ComResult<LoadedServer*>::failure(kCO_E_ERRORINDLL);
  auto server = std::make_unique<LoadedServer>();
  server->getClassObject = *getClassObject;
  if (auto canUnload = loaded->function<DllCanUnloadNowFn>("DllCanUnloadNow"))
    server->canUnloadNow = *canUnload;
  server->module = std::move(*loaded);
  list.servers.push_back(std::move(server));
  return list.servers.back().get();
}

}  // namespace

std::string guidText(const GUID& g) {
  char buf[kGuidTextLength + 1];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::string(buf, kGuidTextLength);
}

ComResult<GUID> parseGuid(std::string_view text) {
  const auto bad = ComResult<GUID>::failure(kCO_E_CLASSSTRING);
  if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') return bad;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return bad;
  GUID g{};
  uint64_t v = 0;
  if (!readHex(text, 1, 8, &v)) return bad;
  g.Data1 = static_cast<decltype(g.Data1)>(v);
  if (!readHex(text, 10, 4, &v)) return bad;
  g.Data2 = static_cast<decltype(g.Data2)>(v);
  if (!readHex(text, 15, 4, &v)) return bad;
  g.Data3 = static_cast<decltype(g.Data3)>(v);
  // Data4: two bytes before the last dash, six after it.
  const std::size_t positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (std::size_t i = 0; i < 8; ++i) {
    if (!readHex(text, positions[i], 2, &v)) return bad;
    g.Data4[i] = static_cast<unsigned char>(v);
  }
  return g;
}

HRESULT ClassFactory::queryInterface(const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  if (sameGuid(iid, kIID_IClassFactory)) {
    addRef();
    *out = static_cast<ClassFactory*>(this);
    return kS_OK;
  }
  return Unknown::queryInterface(iid, out);
}

HRESULT FunctionClassFactory::createInstance(Unknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  *out = nullptr;
  if (outer != nullptr) return kCLASS_E_NOAGGREGATION;
  auto created = create_();
  if (!created) return created.hr();
  if (!*created) return kE_OUTOFMEMORY;
  // The object goes with `created` when it has no such interface.
  return (*created)->queryInterface(iid, out);
}

HRESULT FunctionClassFactory::lockServer(bool lock) {
  if (lock) module_.lock();
  else module_.unlock();
  return kS_OK;
}

HRESULT getClassObject(const CLSID& requested, const IID& iid, void** out, const CLSID& clsid,
                       ServerModule& module, FunctionClassFactory::Create create) {
  if (out == nullptr) return kE_POINTER;
  *out = nullptr;
  if (!sameGuid(requested, clsid)) return kCLASS_E_CLASSNOTAVAILABLE;
  ComPtr<FunctionClassFactory> factory = makeObject<FunctionClassFactory>(module, std::move(create));
  return factory->queryInterface(iid, out);
}

ComResult<CLSID> clsidFromProgId(std::string_view progId) {
  if (!validProgId(progId)) return ComResult<CLSID>::failure(kCO_E_CLASSSTRING);
  const std::string key(progId);
  if (auto direct = regReadString(kHkeyClassesRoot, key + "\\CLSID", ""); direct)
    return parseGuid(*direct);
  // A version-independent ProgID names its current version; that one is followed once.
  auto current = regReadString(kHkeyClassesRoot, key + "\\CurVer", "");
  if (!current || !validProgId(*current)) return ComResult<CLSID>::failure(kCO_E_CLASSSTRING);
  return clsidOfKey(*current);
}

ComResult<std::string> progIdFromClsid(const CLSID& clsid) {
  auto progId = regReadString(kHkeyClassesRoot, "CLSID\\" + guidText(clsid) + "\\ProgID", "");
  if (!progId) return ComResult<std::string>::failure(kREGDB_E_CLASSNOTREG);
  return *progId;
}

ComResult<ComPtr<Unknown>> createInstance(const CLSID& clsid) {
  using R = ComResult<ComPtr<Unknown>>;
  auto registered =
      regReadString(kHkeyClassesRoot, "CLSID\\" + guidText(clsid) + "\\InprocServer32", "");
  if (!registered || registered->empty()) return R::failure(kREGDB_E_CLASSNOTREG);
  // The registry holds ANSI text; paths are UTF-8 at the host boundary.
  auto path = ansiToUtf8(*registered);
  if (!path) return R::failure(kCO_E_DLLNOTFOUND);

  ServerList& list = serverList();
  // Held while the factory runs, so freeUnusedLibraries cannot unload the module in between.
  std::lock_guard lock(list.mutex);
  auto server = serverFor(list, *path);
  if (!server) return R::failure(server.hr());

  void* factoryOut = nullptr;
  HRESULT hr = (*server)->getClassObject(clsid, kIID_IClassFactory, &factoryOut);
  if (failed(hr)) return R::failure(hr);
  if (factoryOut == nullptr) return R::failure(kE_NOINTERFACE);
  auto factory = ComPtr<ClassFactory>::adopt(static_cast<ClassFactory*>(factoryOut));
  void* objectOut = nullptr;
  hr = factory->createInstance(nullptr, kIID_IUnknown, &objectOut);
  if (failed(hr)) return R::failure(hr);
  if (objectOut == nullptr) return R::failure(kE_NOINTERFACE);
  return ComPtr<Unknown>::adopt(static_cast<Unknown*>(objectOut));
}

ComResult<ComPtr<Dispatch>> createDispatch(std::string_view progIdOrClsid) {
  using R = ComResult<ComPtr<Dispatch>>;
  auto clsid = !progIdOrClsid.empty() && progIdOrClsid.front() == '{' ? parseGuid(progIdOrClsid)
                                                                      : clsidFromProgId(progIdOrClsid);
  if (!clsid) return R::failure(clsid.hr());
  auto object = createInstance(*clsid);
  if (!object) return R::failure(object.hr());
  void* out = nullptr;
  HRESULT hr = (*object)->queryInterface(kIID_IDispatch, &out);
  if (failed(hr)) return R::failure(hr);
  return ComPtr<Dispatch>::adopt(static_cast<Dispatch*>(out));
}

int freeUnusedLibraries() {
  ServerList& list = serverList();
  std::lock_guard lock(list.mutex);
  int unloaded = 0;
  for (auto it = list.servers.begin(); it != list.servers.end();) {
    if ((*it)->canUnloadNow != nullptr && (*it)->canUnloadNow() == kS_OK) {
      it = list.servers.erase(it);  // Module's destructor: FreeLibrary
      ++unloaded;
    } else {
      ++it;
    }
  }
  return unloaded;
}

}  // namespace qz::plat::com
