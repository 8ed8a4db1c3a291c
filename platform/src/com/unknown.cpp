// Reference counting and the base interface query; see qz/plat/com/unknown.h.
#include "qz/plat/com/unknown.h"

namespace qz::plat::com {

ULONG Unknown::release() {
  ULONG left = --refs_;
  // The last reference owns the object; the count is the only owner, so this is where it ends.
  if (left == 0) delete this;
  return left;
}

HRESULT Unknown::queryInterface(const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  if (sameGuid(iid, kIID_IUnknown)) {
    addRef();
    *out = this;
    return kS_OK;
  }
  *out = nullptr;
  return kE_NOINTERFACE;
}

}  // namespace qz::plat::com
