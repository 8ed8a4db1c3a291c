// The file control as a browser control: FileAccess plus the ActiveX interfaces a host asks
// for, each a tear-off: IObjectSafety (safe for scripting and for initialisation: 3),
// IPersistPropertyBag (the object-tag parameters LANG, SECKEY, SEC_OPTION, SEC_CONTEXT, STORAGE,
// LIMITPIN set their properties) and IOleObject (the client site, through which the page's
// character set is read). The object counts in its module for DllCanUnloadNow.
//
// Ownership: reference counted like FileAccess; a tear-off keeps its control alive.
// Return contract: the HRESULTs of the interfaces (control.h).
#pragma once

#include "qz/filectl/file_access.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/com/control.h"

namespace qz::filectl {

// What IObjectSafety reports for every interface.
inline constexpr DWORD kControlSafety =
    com::kINTERFACESAFE_FOR_UNTRUSTED_CALLER | com::kINTERFACESAFE_FOR_UNTRUSTED_DATA;

// The object-tag parameters and the properties they set.
inline constexpr com::PersistedProperty kPersistedProperties[] = {
    {u"LANG", kIdLanguage},          {u"SECKEY", kIdSecKeyStroke},
    {u"SEC_OPTION", kIdSecOptionProp}, {u"SEC_CONTEXT", kIdSecContextProp},
    {u"STORAGE", kIdCertLocation},   {u"LIMITPIN", kIdLimitPinNum},
};

class FileAccessControl : public FileAccess {
 public:
  explicit FileAccessControl(com::ServerModule& server, ModuleState& module = moduleState());
  ~FileAccessControl() override;

  HRESULT queryInterface(const IID& iid, void** out) override;

 private:
  com::ServerModule& server_;
};

}  // namespace qz::filectl
