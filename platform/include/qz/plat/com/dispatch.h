// Late-bound calls (IDispatch) driven by a table per class: each member declares its dispid, its
// name, its kind (property get, property put or method), its parameters (type, optional flag,
// default value) and its result type; one generic getIdsOfNames and one generic invoke check a
// call against the table, coerce the arguments and call the member's C++ function.
//
// Ownership: a DispatchTable is immutable and usually static, shared by all objects of a class;
// DispParams and its arrays belong to the caller for the duration of the call; the handler's
// argument span and result belong to invoke. TableDispatch is the base a class derives from with
// its table; objects are reference counted (unknown.h) and created with makeObject().
//
// Call rules (those of ITypeInfo::Invoke for a dual interface):
//   - arguments arrive in reverse order (rgvarg[cArgs-1] is the first); a property put carries
//     its value as the one named argument DISPID_PROPERTYPUT (rgvarg[0]); a put without it gives
//     DISP_E_PARAMNOTFOUND, any other named argument DISP_E_NONAMEDARGS;
//   - the member must exist with the kind the flags ask for (DISPATCH_METHOD | DISPATCH_PROPERTYGET
//     together take the method, else the property get), else DISP_E_MEMBERNOTFOUND;
//   - more arguments than declared, fewer than the required ones, or more than kMaxDispatchArgs:
//     DISP_E_BADPARAMCOUNT; an omitted optional argument (absent, or VT_ERROR holding
//     DISP_E_PARAMNOTFOUND) takes its declared default; an omitted required one is
//     DISP_E_PARAMNOTOPTIONAL;
//   - each argument is coerced to its declared type (changeType); a VT_VARIANT parameter takes the
//     argument as it is; a by-reference parameter takes a by-reference argument of the same type
//     only. A failure returns the coercion's code (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW) with
//     *argErr set to the argument's index in rgvarg;
//   - the handler's failure HRESULT, or a C++ exception it throws, becomes DISP_E_EXCEPTION with
//     the code in ExcepInfo::scode (E_FAIL or E_OUTOFMEMORY for exceptions);
//   - the result is coerced to the declared result type and stored when the caller gives a place.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "qz/plat/com/bstr.h"
#include "qz/plat/com/codes.h"
#include "qz/plat/com/unknown.h"
#include "qz/plat/com/variant.h"

namespace qz::plat::com {

// Most arguments one call may carry.
inline constexpr UINT kMaxDispatchArgs = 64;
// Longest member or parameter name getIdsOfNames reads, in UTF-16 units.
inline constexpr std::size_t kMaxMemberNameLength = 255;

// DISPPARAMS: the caller's arrays, not owned.
struct DispParams {
  Variant* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

// EXCEPINFO.
struct ExcepInfo {
  WORD wCode = 0;
  Bstr source;
  Bstr description;
  Bstr helpFile;
  DWORD helpContext = 0;
  SCODE scode = 0;
};

// IDispatch.
class Dispatch : public Unknown {
 public:
  // Adds IID_IDispatch to the base interface query.
  HRESULT queryInterface(const IID& iid, void** out) override;
  // GetTypeInfoCount: this runtime keeps no type information, so 0.
  virtual HRESULT getTypeInfoCount(UINT* count);
  // GetIDsOfNames: names[0] is a member, names[1..] its parameters.
  virtual HRESULT getIdsOfNames(const IID& riid, const char16_t* const* names, UINT count, LCID lcid,
                                DISPID* ids) = 0;
  // Invoke.
  virtual HRESULT invoke(DISPID id, const IID& riid, LCID lcid, WORD flags, DispParams* params,
                         Variant* result, ExcepInfo* excepInfo, UINT* argErr) = 0;
};

enum class MemberKind { PropertyGet, PropertyPut, Method };

struct Param {
  VARTYPE type = kVT_VARIANT;
  bool optional = false;
  Variant defaultValue;        // what an omitted optional argument becomes
  std::string_view name = {};  // for getIdsOfNames; may be empty
};

// A member's C++ function: args in declaration order (first parameter first), already coerced to
// the declared types; result starts empty. Returns S_OK or a failure HRESULT.
using MemberHandler = std::function<HRESULT(Dispatch& self, std::span<Variant> args, Variant& result)>;

struct Member {
  DISPID id = 0;
  std::string_view name;
  MemberKind kind = MemberKind::Method;
  std::vector<Param> params;    // for a property put, the last one is the value
  VARTYPE resultType = kVT_EMPTY;  // VT_EMPTY: no result; VT_VARIANT: the result as it is
  MemberHandler handler;
};

// Adapts a member function of T (a TableDispatch subclass) to a MemberHandler.
template <typename T>
MemberHandler bindMember(HRESULT (T::*fn)(std::span<Variant> args, Variant& result)) {
  return [fn](Dispatch& self, std::span<Variant> args, Variant& result) {
    return (static_cast<T&>(self).*fn)(args, result);
  };
}

class DispatchTable {
 public:
  // Members with one (dispid, kind) each; a property's get and put share dispid and name.
  explicit DispatchTable(std::vector<Member> members);

  const Member* find(DISPID id, MemberKind kind) const;
  bool hasMember(DISPID id) const;
  // The member of that name, matched without regard to the case of ASCII letters.
  const Member* findByName(std::u16string_view name) const;
  std::span<const Member> members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// The generic GetIDsOfNames over a table: DISP_E_UNKNOWNINTERFACE unless riid is IID_NULL;
// E_INVALIDARG for missing arrays; each unknown name gets DISPID_UNKNOWN and the call returns
// DISP_E_UNKNOWNNAME (the known ones are still filled).
HRESULT getIdsOfNames(const DispatchTable& table, const IID& riid, const char16_t* const* names,
                      UINT count, DISPID* ids);

// The generic Invoke over a table (rules above). E_INVALIDARG for a missing or inconsistent
// DispParams or for flags that name no kind of call.
HRESULT invoke(const DispatchTable& table, Dispatch& object, DISPID id, WORD flags,
               DispParams* params, Variant* result, ExcepInfo* excepInfo, UINT* argErr);

// The base of a class with a dispatch table.
class TableDispatch : public Dispatch {
 public:
  explicit TableDispatch(const DispatchTable& table) : table_(table) {}

  // Adds kIID_QzMemberTable (control.h): the answer is this object itself, as TableDispatch*,
  // so a host can read the member table (memberTableOf).
  HRESULT queryInterface(const IID& iid, void** out) override;

  HRESULT getIdsOfNames(const IID& riid, const char16_t* const* names, UINT count, LCID lcid,
                        DISPID* ids) override;
  // DISP_E_UNKNOWNINTERFACE unless riid is IID_NULL; then the generic invoke.
  HRESULT invoke(DISPID id, const IID& riid, LCID lcid, WORD flags, DispParams* params,
                 Variant* result, ExcepInfo* excepInfo, UINT* argErr) override;

  const DispatchTable& table() const { return table_; }

 private:
  const DispatchTable& table_;
};

}  // namespace qz::plat::com
