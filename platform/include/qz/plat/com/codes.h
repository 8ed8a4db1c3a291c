// The automation runtime's numbers: HRESULT codes, variant type tags, dispatch identifiers and
// Invoke flags, all with the values Windows gives them, and the small result type the runtime's
// factories return (a value or a failure HRESULT, never a silent default).
//
// These are plain constants; the runtime's other headers (bstr.h, safearray.h, variant.h,
// unknown.h, dispatch.h) report exactly these codes.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "qz/plat/wintypes.h"

namespace qz::plat::com {

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef LONG DISPID;
typedef LONG SCODE;
typedef DWORD LCID;

// Success and general failures.
inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

// The automation failures (IDispatch::Invoke, VariantChangeType, SafeArray*).
inline constexpr HRESULT kDISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
inline constexpr HRESULT kDISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT kDISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT kDISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT kDISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT kDISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007);
inline constexpr HRESULT kDISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT kDISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT kDISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
inline constexpr HRESULT kDISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT kDISP_E_UNKNOWNLCID = static_cast<HRESULT>(0x8002000C);
inline constexpr HRESULT kDISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);
inline constexpr HRESULT kDISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT kDISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);

inline constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool failed(HRESULT hr) { return hr < 0; }

// Variant type tags (VARENUM).
inline constexpr VARTYPE kVT_EMPTY = 0;
inline constexpr VARTYPE kVT_NULL = 1;
inline constexpr VARTYPE kVT_I2 = 2;
inline constexpr VARTYPE kVT_I4 = 3;
inline constexpr VARTYPE kVT_R8 = 5;
inline constexpr VARTYPE kVT_BSTR = 8;
inline constexpr VARTYPE kVT_DISPATCH = 9;
inline constexpr VARTYPE kVT_ERROR = 10;
inline constexpr VARTYPE kVT_BOOL = 11;
inline constexpr VARTYPE kVT_VARIANT = 12;
inline constexpr VARTYPE kVT_UNKNOWN = 13;
inline constexpr VARTYPE kVT_I1 = 16;
inline constexpr VARTYPE kVT_UI1 = 17;
inline constexpr VARTYPE kVT_UI2 = 18;
inline constexpr VARTYPE kVT_UI4 = 19;
inline constexpr VARTYPE kVT_I8 = 20;
inline constexpr VARTYPE kVT_UI8 = 21;
inline constexpr VARTYPE kVT_INT = 22;
inline constexpr VARTYPE kVT_UINT = 23;
inline constexpr VARTYPE kVT_ARRAY = 0x2000;
inline constexpr VARTYPE kVT_BYREF = 0x4000;
inline constexpr VARTYPE kVT_TYPEMASK = 0x0FFF;

inline constexpr VARIANT_BOOL kVARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL kVARIANT_FALSE = 0;

// Dispatch identifiers and Invoke flags.
inline constexpr DISPID kDISPID_UNKNOWN = -1;
inline constexpr DISPID kDISPID_VALUE = 0;
inline constexpr DISPID kDISPID_PROPERTYPUT = -3;
inline constexpr WORD kDISPATCH_METHOD = 1;
inline constexpr WORD kDISPATCH_PROPERTYGET = 2;
inline constexpr WORD kDISPATCH_PROPERTYPUT = 4;
inline constexpr WORD kDISPATCH_PROPERTYPUTREF = 8;

// LOCALE_SYSTEM_DEFAULT and LOCALE_USER_DEFAULT: the locales callers pass; the runtime is
// locale-neutral (decimal text, ASCII names) and accepts any locale.
inline constexpr LCID kLOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID kLOCALE_USER_DEFAULT = 0x0400;

// A value or the failure HRESULT that stood in its way.
template <typename T>
class ComResult {
 public:
  ComResult(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  static ComResult failure(HRESULT hr) { return ComResult(Failure{hr}); }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  HRESULT hr() const { return ok() ? kS_OK : std::get<Failure>(state_).hr; }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  struct Failure {
    HRESULT hr;
  };
  explicit ComResult(Failure f) : state_(f) {}
  std::variant<T, Failure> state_;
};

}  // namespace qz::plat::com
