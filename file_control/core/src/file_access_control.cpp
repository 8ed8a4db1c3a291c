// The file control as a browser control; see qz/filectl/file_access_control.h.
#include "qz/filectl/file_access_control.h"

namespace qz::filectl {
namespace {

// Makes the script object usable as a browser control. queryInterface answers three more
// interfaces with small tear-off objects that work on the owning FileAccessControl, and leaves
// other requests to FileAccess. The control reports its creation and destruction to the server
// module, which must outlive it.
class Safety : public com::TearOff<com::ObjectSafety, FileAccessControl> {
 public:
  using TearOff::TearOff;
  HRESULT getInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) override {
    return com::FixedObjectSafety(kControlSafety).getInterfaceSafetyOptions(iid, supported, enabled);
  }
  HRESULT setInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) override {
    return com::FixedObjectSafety(kControlSafety).setInterfaceSafetyOptions(iid, mask, enabled);
  }
};

class Persist : public com::TearOff<com::PersistPropertyBag, FileAccessControl> {
 public:
  using TearOff::TearOff;
  HRESULT initNew() override { return com::kS_OK; }
  HRESULT load(com::PropertyBag& bag) override {
    // Writes the page's parameters straight into the owner, as the tear-off holds no properties of
    // its own.
    return com::loadPersistedProperties(owner(), bag, kPersistedProperties);
  }
};

class Ole : public com::TearOff<com::OleObject, FileAccessControl> {
 public:
  using TearOff::TearOff;
  HRESULT setClientSite(std::shared_ptr<plat::host::Site> site) override {
    // The site is kept by the owner, so it stays set after this tear-off is gone.
    owner().setSite(std::move(site));
    return com::kS_OK;
  }
  std::shared_ptr<plat::host::Site> clientSite() const override { return owner().site(); }
};

}  // namespace

FileAccessControl::FileAccessControl(com::ServerModule& server, ModuleState& module)
    : FileAccess(module), server_(server) {
  // Paired with objectDestroyed in the destructor; an unmatched call would leave the server's
  // object count wrong.
  server_.objectCreated();
}

FileAccessControl::~FileAccessControl() { server_.objectDestroyed(); }

HRESULT FileAccessControl::queryInterface(const IID& iid, void** out) {
  // Checked first, since the branches below write through out.
  if (out == nullptr) return com::kE_POINTER;
  if (com::sameGuid(iid, com::kIID_IObjectSafety)) return com::tearOff<Safety>(*this, iid, out);
  if (com::sameGuid(iid, com::kIID_IPersistPropertyBag))
    return com::tearOff<Persist>(*this, iid, out);
  if (com::sameGuid(iid, com::kIID_IOleObject)) return com::tearOff<Ole>(*this, iid, out);
  return FileAccess::queryInterface(iid, out);
}

}  // namespace qz::filectl
