// The control plumbing beyond IDispatch; see qz/plat/com/control.h.
#include "qz/plat/com/control.h"

namespace qz::plat::com {
namespace {

// Folds only A to Z, so the result does not depend on a locale; any other letter must match by its
// exact code unit.
char16_t asciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool sameNameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The common query of an interface class: its own IID, then IUnknown through the base.
template <typename Interface>
HRESULT answer(Interface* self, const IID& own, const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  if (sameGuid(iid, own)) {
    // The reference added here belongs to the caller, who must release it.
    self->addRef();
    *out = self;
    return kS_OK;
  }
  // The qualified call bypasses virtual dispatch. An unqualified one would land in the interface's
  // own override, which calls this function again without end.
  return self->Unknown::queryInterface(iid, out);
}

}  // namespace

// Asks through kIID_QzMemberTable, which TableDispatch::queryInterface answers; an object that
// does not know that interface gives nullptr.
const DispatchTable* memberTableOf(Dispatch& object) {
  void* out = nullptr;
  if (object.queryInterface(kIID_QzMemberTable, &out) != kS_OK || out == nullptr) return nullptr;
  // Takes over the reference queryInterface added, so it is released on return. The cast relies on
  // that interface handing out a TableDispatch pointer.
  auto holder = ComPtr<TableDispatch>::adopt(static_cast<TableDispatch*>(out));
  // The table is the class's and lives at least as long as the caller's object.
  return &holder->table();
}

HRESULT ObjectSafety::queryInterface(const IID& iid, void** out) {
  return answer(this, kIID_IObjectSafety, iid, out);
}

HRESULT PropertyBag::queryInterface(const IID& iid, void** out) {
  return answer(this, kIID_IPropertyBag, iid, out);
}

HRESULT PersistPropertyBag::queryInterface(const IID& iid, void** out) {
  return answer(this, kIID_IPersistPropertyBag, iid, out);
}

HRESULT OleObject::queryInterface(const IID& iid, void** out) {
  return answer(this, kIID_IOleObject, iid, out);
}

HRESULT FixedObjectSafety::getInterfaceSafetyOptions(const IID& /*iid: the same for every one*/,
                                                     DWORD* supported, DWORD* enabled) {
  if (supported == nullptr || enabled == nullptr) return kE_POINTER;
  *supported = options_;
  *enabled = options_;
  return kS_OK;
}

// Stores nothing and only judges the request. With options_ 1, mask 3 and enabled 2, the
// unsupported bit 2 remains and the call fails; with mask 1 that bit is ignored and it succeeds.
HRESULT FixedObjectSafety::setInterfaceSafetyOptions(const IID& /*iid*/, DWORD mask,
                                                     DWORD enabled) {
  // Asking to turn on an option this object does not support fails.
  return (enabled & mask & ~options_) == 0 ? kS_OK : kE_FAIL;
}

HRESULT loadPersistedProperties(Dispatch& object, PropertyBag& bag,
                                std::span<const PersistedProperty> table) {
  for (const PersistedProperty& row : table) {
    // Made anew for each row as a string, because MemoryPropertyBag::read converts to the type it
    // finds in value.
    Variant value = Variant::bstr(Bstr(u""));
    if (failed(bag.read(row.parameter, value))) continue;
    // A put carries its value as the single named argument kDISPID_PROPERTYPUT; the table-driven
    // invoke refuses it otherwise.
    DISPID named = kDISPID_PROPERTYPUT;
    DispParams params;
    params.rgvarg = &value;
    params.rgdispidNamedArgs = &named;
    params.cArgs = 1;
    params.cNamedArgs = 1;
    // A parameter the control cannot take leaves its default in place.
    (void)object.invoke(row.dispid, kIID_NULL, kLOCALE_USER_DEFAULT, kDISPATCH_PROPERTYPUT, &params,
                        nullptr, nullptr, nullptr);
  }
  return kS_OK;
}

HRESULT MemoryPropertyBag::set(std::u16string name, std::u16string value) {
  if (name.empty() || name.size() > kMaxPropertyBagNameLength ||
      value.size() > kMaxPropertyBagValueLength)
    return kE_INVALIDARG;
  for (auto& [existing, old] : values_) {
    if (sameNameNoCase(existing, name)) {
      old = std::move(value);
      return kS_OK;
    }
  }
  // Checked after the search, so a full bag still accepts a new value for a name it holds.
  if (values_.size() >= kMaxPropertyBagEntries) return kE_OUTOFMEMORY;
  values_.emplace_back(std::move(name), std::move(value));
  return kS_OK;
}

HRESULT MemoryPropertyBag::read(std::u16string_view name, Variant& value) {
  for (const auto& [existing, text] : values_) {
    if (!sameNameNoCase(existing, name)) continue;
    const Variant source = Variant::bstr(std::u16string_view(text));
    // An empty variant states no wanted type, so the text is given as it is.
    if (value.type() == kVT_EMPTY) return value.copyFrom(source);
    // Converting into a separate variant leaves the caller's value untouched when the conversion
    // fails.
    Variant converted;
    HRESULT hr = changeType(converted, source, value.type());
    if (failed(hr)) return hr;
    value = std::move(converted);
    return kS_OK;
  }
  return kE_INVALIDARG;
}

}  // namespace qz::plat::com
