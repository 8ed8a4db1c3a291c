// QzvFileCLT.dll: the in-process server of the file control "FileUpload.FileAccess".
//
// Exports DllGetClassObject (a factory for FileAccess), DllCanUnloadNow (no live control and no
// server lock), DllRegisterServer and DllUnregisterServer (the registration script below, with
// the module's own path). Loading the module starts it in the process (moduleAttach); unloading
// ends it (moduleDetach).
#include <string>

#include "qz/filectl/file_access_control.h"
#include "qz/filectl/module.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/module.h"
#include "qz/plat/wintypes.h"

namespace {

namespace com = qz::plat::com;
using com::RegistrationEntry;
using com::RegRoot;

// {7D2E4A61-3C5B-4F08-A9E2-1B6C8D0F4A35}
constexpr CLSID kCLSID_FileAccess = {0x7D2E4A61, 0x3C5B, 0x4F08,
                                     {0xA9, 0xE2, 0x1B, 0x6C, 0x8D, 0x0F, 0x4A, 0x35}};

#define QZ_FILEACCESS_CLSID "{7D2E4A61-3C5B-4F08-A9E2-1B6C8D0F4A35}"
#define QZ_IFILEACCESS_IID "{7D2E4A62-3C5B-4F08-A9E2-1B6C8D0F4A35}"
#define QZ_FILEUPLOAD_LIBID "{7D2E4A60-3C5B-4F08-A9E2-1B6C8D0F4A35}"
#define QZ_CLASS_KEY "CLSID\\" QZ_FILEACCESS_CLSID
#define QZ_TYPELIB_KEY "TypeLib\\" QZ_FILEUPLOAD_LIBID
#define QZ_INTERFACE_KEY "Interface\\" QZ_IFILEACCESS_IID
// The automation marshaller of dual interfaces.
#define QZ_OLEAUT_PROXY "{00020424-0000-0000-C000-000000000046}"

constexpr DWORD kSz = 1;
constexpr RegRoot kCr = RegRoot::ClassesRoot;

// Columns: root, key, value name, data, type, key only, removed on unregistration.
constexpr RegistrationEntry kRegistration[] = {
    {kCr, "FileUpload.FileAccess.1", "", "FileAccess Class", kSz, false, true},
    {kCr, "FileUpload.FileAccess.1\\CLSID", "", QZ_FILEACCESS_CLSID, kSz, false, false},
    {kCr, "FileUpload.FileAccess", "", "FileAccess Class", kSz, false, true},
    {kCr, "FileUpload.FileAccess\\CLSID", "", QZ_FILEACCESS_CLSID, kSz, false, false},
    {kCr, "FileUpload.FileAccess\\CurVer", "", "FileUpload.FileAccess.1", kSz, false, false},
    {kCr, QZ_CLASS_KEY, "", "FileAccess Class", kSz, false, true},
    {kCr, QZ_CLASS_KEY "\\ProgID", "", "FileUpload.FileAccess.1", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\VersionIndependentProgID", "", "FileUpload.FileAccess", kSz, false,
     false},
    {kCr, QZ_CLASS_KEY "\\Programmable", "", "", kSz, true, false},
    {kCr, QZ_CLASS_KEY "\\InprocServer32", "", "%MODULE%", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\InprocServer32", "ThreadingModel", "Apartment", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\Control", "", "", kSz, true, false},
    {kCr, QZ_CLASS_KEY "\\Insertable", "", "", kSz, true, false},
    {kCr, QZ_CLASS_KEY "\\ToolboxBitmap32", "", "%MODULE%, 101", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\MiscStatus", "", "0", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\MiscStatus\\1", "", "132497", kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\TypeLib", "", QZ_FILEUPLOAD_LIBID, kSz, false, false},
    {kCr, QZ_CLASS_KEY "\\Version", "", "1.0", kSz, false, false},
    {kCr, QZ_TYPELIB_KEY, "", "", kSz, true, true},
    {kCr, QZ_TYPELIB_KEY "\\1.0", "", "FileUpload 1.0 Type Library", kSz, false, false},
    {kCr, QZ_TYPELIB_KEY "\\1.0\\FLAGS", "", "0", kSz, false, false},
    {kCr, QZ_TYPELIB_KEY "\\1.0\\0\\win32", "", "%MODULE%", kSz, false, false},
    {kCr, QZ_INTERFACE_KEY, "", "IFileAccess", kSz, false, true},
    {kCr, QZ_INTERFACE_KEY "\\ProxyStubClsid32", "", QZ_OLEAUT_PROXY, kSz, false, false},
    {kCr, QZ_INTERFACE_KEY "\\TypeLib", "", QZ_FILEUPLOAD_LIBID, kSz, false, false},
    {kCr, QZ_INTERFACE_KEY "\\TypeLib", "Version", "1.0", kSz, false, false},
};

com::ServerModule& serverModule() {
  static com::ServerModule module;
  return module;
}

qz::plat::Result<std::string> thisModulePath() {
  static const int anchor = 0;
  return com::modulePathOf(&anchor);
}

// An exit handler of a module would outlive an unload under some runtimes (and then run from
// unmapped code at exit), so the platform tells the two detaches apart.
__attribute__((constructor)) void attachToProcess() {
  qz::plat::watchProcessEnd();
  qz::filectl::moduleAttach();
}
__attribute__((destructor)) void detachFromProcess() {
  qz::filectl::moduleDetach(qz::plat::processIsEnding() ? qz::filectl::DetachReason::ProcessEnd
                                                        : qz::filectl::DetachReason::Unload);
}

}  // namespace

extern "C" {

QZ_EXPORT HRESULT QZ_STDCALL DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  return com::getClassObject(clsid, iid, out, kCLSID_FileAccess, serverModule(),
                             []() -> com::ComResult<com::ComPtr<com::Unknown>> {
                               return com::ComPtr<com::Unknown>(
                                   com::makeObject<qz::filectl::FileAccessControl>(serverModule()));
                             });
}

QZ_EXPORT HRESULT QZ_STDCALL DllCanUnloadNow() { return serverModule().canUnloadNow(); }

QZ_EXPORT HRESULT QZ_STDCALL DllRegisterServer() {
  auto path = thisModulePath();
  if (!path) return com::kSELFREG_E_CLASS;
  return com::registerServer(kRegistration, *path);
}

QZ_EXPORT HRESULT QZ_STDCALL DllUnregisterServer() {
  auto path = thisModulePath();
  if (!path) return com::kSELFREG_E_CLASS;
  return com::unregisterServer(kRegistration, *path);
}

}  // extern "C"
