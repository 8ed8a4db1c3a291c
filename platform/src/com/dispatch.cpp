// Table-driven late-bound calls; see qz/plat/com/dispatch.h.
#include "qz/plat/com/dispatch.h"

#include "qz/plat/com/control.h"

#include <cassert>
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace qz::plat::com {
namespace {

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool sameNameNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The step through unsigned char keeps a byte such as 0x80 at U+0080; a signed char would be
    // sign-extended to 0xFF80.
    if (asciiLower(a[i]) != asciiLower(static_cast<char16_t>(static_cast<unsigned char>(b[i])))) return false;
  }
  return true;
}

// The terminated name at p, read up to kMaxMemberNameLength units; nullopt when longer or null.
std::optional<std::u16string_view> boundedName(const char16_t* p) {
  if (p == nullptr) return std::nullopt;
  // The bound is inclusive so that a name of exactly kMaxMemberNameLength units still has its
  // terminator read; nothing beyond that unit is touched.
  for (std::size_t n = 0; n <= kMaxMemberNameLength; ++n) {
    if (p[n] == 0) return std::u16string_view(p, n);
  }
  return std::nullopt;
}

// Automation callers leave out an argument in the middle of a list by passing this error value in
// its place; invoke then uses the parameter's default.
bool isMissing(const Variant& v) { return v.type() == kVT_ERROR && v.scode() == kDISP_E_PARAMNOTFOUND; }

// Text of a C++ exception for ExcepInfo: ASCII kept, anything else as "?".
Bstr exceptionText(const char* what) {
  std::u16string out;
  // A null text gives an empty description, and a long one is cut at four times
  // kMaxMemberNameLength.
  for (const char* p = what; p != nullptr && *p != 0 && out.size() < kMaxMemberNameLength * 4; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += c >= 0x20 && c < 0x7F ? static_cast<char16_t>(c) : u'?';
  }
  return Bstr(out);
}

void fillException(ExcepInfo* info, SCODE code, Bstr description) {
  if (info == nullptr) return;
  *info = ExcepInfo{};
  info->scode = code;
  info->description = std::move(description);
}

// Brings one argument to its parameter's type; the converted value goes to out.
HRESULT bindArgument(const Param& param, const Variant& arg, Variant& out) {
  // A by-reference argument points at the caller's storage, so its type must match exactly: a
  // converted temporary would not carry a write back to the caller.
  if (param.type & kVT_BYREF) {
    if (arg.type() != param.type) return kDISP_E_TYPEMISMATCH;
    return out.copyFrom(arg);
  }
  if (param.type == kVT_VARIANT) return out.copyFrom(arg);
  return changeType(out, arg, param.type);
}

}  // namespace

HRESULT Dispatch::queryInterface(const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  if (sameGuid(iid, kIID_IDispatch)) {
    addRef();
    *out = static_cast<Dispatch*>(this);
    return kS_OK;
  }
  return Unknown::queryInterface(iid, out);
}

// Zero tells the caller that the object offers no type information.
HRESULT Dispatch::getTypeInfoCount(UINT* count) {
  if (count == nullptr) return kE_INVALIDARG;
  *count = 0;
  return kS_OK;
}

DispatchTable::DispatchTable(std::vector<Member> members) : members_(std::move(members)) {
  for (const Member& m : members_) {
    assert(m.handler);
    // Optional parameters come last (a put's value excepted, which is always given).
    bool seenOptional = false;
    // The last parameter of a put is its value, so it is left out of the order check: a put with
    // two parameters has one positional.
    std::size_t positional = m.kind == MemberKind::PropertyPut && !m.params.empty() ? m.params.size() - 1
                                                                                   : m.params.size();
    for (std::size_t i = 0; i < positional; ++i) {
      assert(!seenOptional || m.params[i].optional);
      seenOptional = seenOptional || m.params[i].optional;
    }
    (void)seenOptional;
  }
}

// The kind is part of the key because a property's get and put share one dispid.
const Member* DispatchTable::find(DISPID id, MemberKind kind) const {
  for (const Member& m : members_) {
    if (m.id == id && m.kind == kind) return &m;
  }
  return nullptr;
}

bool DispatchTable::hasMember(DISPID id) const {
  for (const Member& m : members_) {
    if (m.id == id) return true;
  }
  return false;
}

const Member* DispatchTable::findByName(std::u16string_view name) const {
  // A property's get comes before its put in the answer, so parameter names resolve against
  // the reading form first; both share the dispid.
  const Member* found = nullptr;
  for (const Member& m : members_) {
    if (!sameNameNoCase(name, m.name)) continue;
    // Only a put gives way to a later match. Rows in the order put, get or get, put both end with
    // the get.
    if (found == nullptr || found->kind == MemberKind::PropertyPut) found = &m;
  }
  return found;
}

// The first name is the member, the others are parameters of that member. An unknown name is
// marked kDISPID_UNKNOWN and the rest are still resolved, so on kDISP_E_UNKNOWNNAME the caller can
// see which ones failed.
HRESULT getIdsOfNames(const DispatchTable& table, const IID& riid, const char16_t* const* names,
                      UINT count, DISPID* ids) {
  if (!sameGuid(riid, kIID_NULL)) return kDISP_E_UNKNOWNINTERFACE;
  if (count == 0) return kS_OK;
  if (names == nullptr || ids == nullptr) return kE_INVALIDARG;
  HRESULT hr = kS_OK;
  auto memberName = boundedName(names[0]);
  const Member* member = memberName ? table.findByName(*memberName) : nullptr;
  ids[0] = member ? member->id : kDISPID_UNKNOWN;
  if (member == nullptr) hr = kDISP_E_UNKNOWNNAME;
  for (UINT i = 1; i < count; ++i) {
    ids[i] = kDISPID_UNKNOWN;
    auto paramName = boundedName(names[i]);
    if (member != nullptr && paramName) {
      for (std::size_t p = 0; p < member->params.size(); ++p) {
        const std::string_view declared = member->params[p].name;
        if (!declared.empty() && sameNameNoCase(*paramName, declared)) {
          // A parameter's id is its index in declaration order, so the second parameter gets 1.
          ids[i] = static_cast<DISPID>(p);
          break;
        }
      }
    }
    if (ids[i] == kDISPID_UNKNOWN) hr = kDISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT invoke(const DispatchTable& table, Dispatch& object, DISPID id, WORD flags,
               DispParams* params, Variant* result, ExcepInfo* excepInfo, UINT* argErr) {
  // Refusing more named than total arguments also keeps the unsigned subtraction for the
  // positional count below from wrapping.
  if (params == nullptr || params->cNamedArgs > params->cArgs ||
      (params->cArgs > 0 && params->rgvarg == nullptr) ||
      (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr))
    return kE_INVALIDARG;

  // Which kind of call.
  const Member* member = nullptr;
  // The put flag is tested first and wins over method or get flags set beside it.
  if (flags & kDISPATCH_PROPERTYPUT) {
    member = table.find(id, MemberKind::PropertyPut);
  } else if (flags & (kDISPATCH_METHOD | kDISPATCH_PROPERTYGET)) {
    // Script callers often set both flags because a call and a property read with arguments look
    // alike; the method is tried first, then the get.
    if (flags & kDISPATCH_METHOD) member = table.find(id, MemberKind::Method);
    if (member == nullptr && (flags & kDISPATCH_PROPERTYGET))
      member = table.find(id, MemberKind::PropertyGet);
  } else {
    return kE_INVALIDARG;
  }
  if (member == nullptr) return kDISP_E_MEMBERNOTFOUND;

  // Named arguments: only a put's value, and a put needs it.
  const bool isPut = member->kind == MemberKind::PropertyPut;
  if (isPut) {
    if (params->cNamedArgs == 0) return kDISP_E_PARAMNOTFOUND;
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != kDISPID_PROPERTYPUT)
      return kDISP_E_NONAMEDARGS;
    if (member->params.empty()) return kDISP_E_BADPARAMCOUNT;
  } else if (params->cNamedArgs != 0) {
    return kDISP_E_NONAMEDARGS;
  }

  // Argument count.
  const std::size_t declaredPositional = isPut ? member->params.size() - 1 : member->params.size();
  std::size_t required = 0;
  // Ends as one past the last parameter that is not optional. For one required and one optional
  // parameter it is 1 while declaredPositional is 2, so one or two arguments pass.
  for (std::size_t i = 0; i < declaredPositional; ++i) {
    if (!member->params[i].optional) required = i + 1;
  }
  const std::size_t given = params->cArgs - params->cNamedArgs;
  if (params->cArgs > kMaxDispatchArgs || given > declaredPositional || given < required)
    return kDISP_E_BADPARAMCOUNT;

  // Bind: positional parameter i sits at rgvarg[cArgs - 1 - i]; a put's value at rgvarg[0].
  std::vector<Variant> args(member->params.size());
  for (std::size_t i = 0; i < member->params.size(); ++i) {
    const Param& param = member->params[i];
    const bool isValue = isPut && i == member->params.size() - 1;
    // Automation passes arguments in reverse. With three arguments, parameter 0 is at rgvarg[2]
    // and parameter 2 at rgvarg[0]; in a put with one index, the index is at rgvarg[1] and the
    // value at rgvarg[0].
    const UINT position = isValue ? 0 : static_cast<UINT>(params->cArgs - 1 - i);
    const bool absent = !isValue && i >= given;
    // The absent test must come first, as position is then not the parameter's own slot: with one
    // argument and i = 1 it wraps around, and in a put it can be the value's slot.
    if (absent || isMissing(params->rgvarg[position])) {
      if (!param.optional || isValue) {
        if (argErr != nullptr) *argErr = position;
        return kDISP_E_PARAMNOTOPTIONAL;
      }
      args[i] = param.defaultValue;
      continue;
    }
    // Every argument is bound before the handler runs, so a type mismatch has no side effects on
    // the object.
    HRESULT hr = bindArgument(param, params->rgvarg[position], args[i]);
    if (failed(hr)) {
      if (argErr != nullptr) *argErr = position;
      return hr;
    }
  }

  // Call.
  Variant value;
  HRESULT hr;
  // These exceptions become an HRESULT here because a COM caller cannot catch them. bad_alloc
  // comes first since it derives from std::exception.
  try {
    hr = member->handler(object, args, value);
  } catch (const std::bad_alloc&) {
    fillException(excepInfo, kE_OUTOFMEMORY, Bstr(u"out of memory"));
    return kDISP_E_EXCEPTION;
  } catch (const std::exception& e) {
    fillException(excepInfo, kE_FAIL, exceptionText(e.what()));
    return kDISP_E_EXCEPTION;
  }
  // The caller gets kDISP_E_EXCEPTION for any handler failure; the handler's own code survives
  // only in the scode of excepInfo, when one was passed.
  if (failed(hr)) {
    fillException(excepInfo, hr, Bstr());
    return kDISP_E_EXCEPTION;
  }

  if (result != nullptr) {
    // A member declared kVT_EMPTY returns an empty variant whatever its handler stored, and
    // kVT_VARIANT passes the value unconverted.
    if (member->resultType == kVT_EMPTY || member->resultType == kVT_VARIANT) {
      hr = result->copyFrom(member->resultType == kVT_EMPTY ? Variant() : value);
    } else {
      hr = changeType(*result, value, member->resultType);
    }
    // The handler has already run at this point, so a failure here does not mean that the call had
    // no effect.
    if (failed(hr)) return hr;
  }
  return kS_OK;
}

HRESULT TableDispatch::queryInterface(const IID& iid, void** out) {
  if (out == nullptr) return kE_POINTER;
  // Lets memberTableOf reach the table from a plain Dispatch reference.
  if (sameGuid(iid, kIID_QzMemberTable)) {
    addRef();
    *out = static_cast<TableDispatch*>(this);
    return kS_OK;
  }
  return Dispatch::queryInterface(iid, out);
}

HRESULT TableDispatch::getIdsOfNames(const IID& riid, const char16_t* const* names, UINT count,
                                     LCID /*lcid: names are ASCII, matched the same in every locale*/,
                                     DISPID* ids) {
  // The com:: prefix is needed: inside the class the plain name finds this member function, which
  // hides the free one.
  return com::getIdsOfNames(table_, riid, names, count, ids);
}

HRESULT TableDispatch::invoke(DISPID id, const IID& riid, LCID /*lcid*/, WORD flags,
                              DispParams* params, Variant* result, ExcepInfo* excepInfo,
                              UINT* argErr) {
  // IDispatch reserves this parameter, and callers must pass IID_NULL.
  if (!sameGuid(riid, kIID_NULL)) return kDISP_E_UNKNOWNINTERFACE;
  return com::invoke(table_, *this, id, flags, params, result, excepInfo, argErr);
}

}  // namespace qz::plat::com
