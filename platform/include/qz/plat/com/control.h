// The ActiveX plumbing a browser control needs beyond IDispatch, kept to what the system uses:
// IObjectSafety, object-tag parameters through a property bag (IPropertyBag, IPersistPropertyBag),
// the client site (IOleObject::SetClientSite, leading to host/site.h), a member-table query that
// stands for the type information, and tear-off interface objects.
//
// Objects in this runtime derive from Unknown once (unknown.h), so an object that offers more
// than one interface hands out its secondary interfaces as tear-offs: small objects that keep the
// main object alive and answer every other IID (IID_IUnknown included) through it.
//
// Return contract: the HRESULTs of the Windows interfaces they stand for.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/plat/com/codes.h"
#include "qz/plat/com/dispatch.h"
#include "qz/plat/com/unknown.h"
#include "qz/plat/com/variant.h"
#include "qz/plat/host/site.h"

namespace qz::plat::com {

// {CB5BDC81-93C1-11CF-8F20-00805F2CD064}
inline constexpr IID kIID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF,
                                           {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// {37D84F60-42CB-11CE-8135-00AA004BB851}
inline constexpr IID kIID_IPersistPropertyBag = {0x37D84F60, 0x42CB, 0x11CE,
                                                 {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
// {55272A00-42CB-11CE-8135-00AA004BB851}
inline constexpr IID kIID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE,
                                          {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
// {00000112-0000-0000-C000-000000000046}
inline constexpr IID kIID_IOleObject = {0x00000112, 0x0000, 0x0000,
                                        {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// This runtime's stand-in for the type information: a TableDispatch answers it with itself, so a
// host can read the member table (parameter types, optional flags). Not a Windows interface.
// {5A3E51C2-7D0B-4C1F-9E64-2B8F0A6C1D47}
inline constexpr IID kIID_QzMemberTable = {0x5A3E51C2, 0x7D0B, 0x4C1F,
                                           {0x9E, 0x64, 0x2B, 0x8F, 0x0A, 0x6C, 0x1D, 0x47}};

inline constexpr DWORD kINTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
inline constexpr DWORD kINTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

// The member table of a dispatch object, through kIID_QzMemberTable; null when it has none.
const DispatchTable* memberTableOf(Dispatch& object);

// IObjectSafety.
class ObjectSafety : public Unknown {
 public:
  HRESULT queryInterface(const IID& iid, void** out) override;
  virtual HRESULT getInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT setInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) = 0;
};

// IPropertyBag (only Read is used): the named value into *value, coerced to value's type when it
// is not VT_EMPTY; E_INVALIDARG when the bag has no such name.
class PropertyBag : public Unknown {
 public:
  HRESULT queryInterface(const IID& iid, void** out) override;
  virtual HRESULT read(std::u16string_view name, Variant& value) = 0;
};

// IPersistPropertyBag: InitNew and Load.
class PersistPropertyBag : public Unknown {
 public:
  HRESULT queryInterface(const IID& iid, void** out) override;
  virtual HRESULT initNew() = 0;
  virtual HRESULT load(PropertyBag& bag) = 0;
};

// IOleObject, only SetClientSite and GetClientSite: the host gives the control its site (null
// takes it away).
class OleObject : public Unknown {
 public:
  HRESULT queryInterface(const IID& iid, void** out) override;
  virtual HRESULT setClientSite(std::shared_ptr<host::Site> site) = 0;
  virtual std::shared_ptr<host::Site> clientSite() const = 0;
};

// A tear-off: Interface implemented by a small object that holds its owner. Interface must derive
// from Unknown and answer its own IID in queryInterface; TearOff sends every other IID to the
// owner.
template <typename Interface, typename Owner>
class TearOff : public Interface {
 public:
  explicit TearOff(Owner& owner) : owner_(&owner) {}
  HRESULT queryInterface(const IID& iid, void** out) override {
    if (!out) return kE_POINTER;
    if (sameGuid(iid, kIID_IUnknown)) return owner_->queryInterface(iid, out);
    HRESULT hr = Interface::queryInterface(iid, out);
    if (hr == kS_OK) return hr;
    return owner_->queryInterface(iid, out);
  }

 protected:
  Owner& owner() const { return *owner_; }

 private:
  ComPtr<Owner> owner_;
};

// Hands out a new tear-off of type T (constructed from owner) as its interface into *out.
template <typename T, typename Owner>
HRESULT tearOff(Owner& owner, const IID& iid, void** out) {
  if (!out) return kE_POINTER;
  ComPtr<T> t = makeObject<T>(owner);
  return t->queryInterface(iid, out);
}

// A safety answer for every interface: supported = enabled = `options` (3 for a control that is
// safe for scripting and for initialisation).
class FixedObjectSafety : public ObjectSafety {
 public:
  explicit FixedObjectSafety(DWORD options) : options_(options) {}
  HRESULT getInterfaceSafetyOptions(const IID& iid, DWORD* supported, DWORD* enabled) override;
  // S_OK when the asked options are among the supported ones, else E_FAIL.
  HRESULT setInterfaceSafetyOptions(const IID& iid, DWORD mask, DWORD enabled) override;

 private:
  DWORD options_;
};

// A persisted property: an object-tag parameter name and the dispid of the property it sets.
struct PersistedProperty {
  std::u16string_view parameter;
  DISPID dispid;
};

// Load from a property bag: for each row whose parameter the bag holds (read as VT_BSTR), the
// property put of its dispid on object. Rows the bag lacks are skipped; a put that fails is
// skipped too (a control keeps its defaults for a parameter it cannot take). S_OK.
HRESULT loadPersistedProperties(Dispatch& object, PropertyBag& bag,
                                std::span<const PersistedProperty> table);

// Limits of a MemoryPropertyBag: entries, and name and value lengths in UTF-16 units.
inline constexpr std::size_t kMaxPropertyBagEntries = 256;
inline constexpr std::size_t kMaxPropertyBagNameLength = 255;
inline constexpr std::size_t kMaxPropertyBagValueLength = std::size_t{1} << 20;

// A property bag over name/value pairs (a host's object-tag parameters); names without case.
class MemoryPropertyBag : public PropertyBag {
 public:
  // Sets (or replaces) a value: S_OK; E_INVALIDARG for an empty or too long name or a too long
  // value; E_OUTOFMEMORY when the bag holds kMaxPropertyBagEntries names already.
  HRESULT set(std::u16string name, std::u16string value);
  HRESULT read(std::u16string_view name, Variant& value) override;

 private:
  std::vector<std::pair<std::u16string, std::u16string>> values_;
};

}  // namespace qz::plat::com
