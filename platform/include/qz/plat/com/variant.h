// Automation values (VARIANT) and their coercions (VariantChangeType).
//
// A Variant is a C++ value type that owns what it holds: a string is copied with the value, an
// array is copied element by element, an interface gains a reference (VariantCopy semantics);
// destruction frees them (VariantClear), so no caller ever clears by hand. A by-reference
// variant (VT_BYREF | type) points to storage the caller owns (an out-parameter); copying it
// copies the pointer, and the caller keeps the storage alive while the variant is in use.
//
// Kept types: VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT,
// VT_I8, VT_UI8, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_DISPATCH, VT_UNKNOWN, VT_ARRAY | element
// (see safearray.h), and VT_BYREF with VT_I2, VT_I4, VT_UI1, VT_UI4, VT_R8, VT_BOOL, VT_BSTR and
// VT_VARIANT (the out-parameter types the system uses).
//
// Return contract: changeType returns S_OK, DISP_E_TYPEMISMATCH (no conversion between the two
// types, or text that is not a decimal number), DISP_E_OVERFLOW (the value does not fit the
// target), DISP_E_BADVARTYPE (a target or source type that is not kept) or E_OUTOFMEMORY; on
// failure the destination is left unchanged. The typed accessors (i4(), bstr(), ...) require
// the variant to hold that type (checked by assertion).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "qz/plat/com/bstr.h"
#include "qz/plat/com/codes.h"
#include "qz/plat/com/safearray.h"
#include "qz/plat/com/unknown.h"

namespace qz::plat::com {

class Dispatch;

class Variant {
 public:
  Variant() = default;  // VT_EMPTY
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() = default;

  // Values, one factory per type.
  static Variant null();
  static Variant i1(int8_t v);
  static Variant ui1(uint8_t v);
  static Variant i2(int16_t v);
  static Variant ui2(uint16_t v);
  static Variant i4(int32_t v);
  static Variant ui4(uint32_t v);
  static Variant integer(int32_t v);            // VT_INT
  static Variant uinteger(uint32_t v);          // VT_UINT
  static Variant i8(int64_t v);
  static Variant ui8(uint64_t v);
  static Variant r8(double v);
  static Variant boolean(bool v);               // VARIANT_TRUE (-1) or VARIANT_FALSE (0)
  static Variant error(SCODE code);
  static Variant missing();                     // VT_ERROR DISP_E_PARAMNOTFOUND: an omitted argument
  static Variant bstr(Bstr text);
  static Variant bstr(std::u16string_view text);
  static Variant array(SafeArray array);        // VT_ARRAY | the array's element type
  static Variant dispatch(ComPtr<Dispatch> object);
  static Variant unknown(ComPtr<Unknown> object);

  // By-reference variants over caller storage (the pointer must not be null).
  static Variant refI2(int16_t* p);
  static Variant refI4(int32_t* p);
  static Variant refUI1(uint8_t* p);
  static Variant refUI4(uint32_t* p);
  static Variant refR8(double* p);
  static Variant refBool(VARIANT_BOOL* p);
  static Variant refBstr(Bstr* p);
  static Variant refVariant(Variant* p);

  VARTYPE type() const { return vt_; }
  bool isByRef() const { return (vt_ & kVT_BYREF) != 0; }
  bool isEmpty() const { return vt_ == kVT_EMPTY; }

  // VariantClear: back to VT_EMPTY. DISP_E_ARRAYISLOCKED (and nothing changes) while a held
  // array's data is accessed or locked.
  HRESULT clear();
  // VariantCopy: this := a copy of source; the same failures as clear() for the old value.
  HRESULT copyFrom(const Variant& source);
  // VariantCopyInd: this := a copy of what source refers to (source itself when not by-reference).
  HRESULT copyIndirect(const Variant& source);

  // Typed reads of the held value.
  int32_t i4() const;
  uint32_t ui4() const;
  int16_t i2() const;
  uint8_t ui1() const;
  int64_t i8() const;
  uint64_t ui8() const;
  double r8() const;
  VARIANT_BOOL boolValue() const;
  SCODE scode() const;                       // VT_ERROR
  const Bstr& bstr() const;
  const SafeArray& array() const;
  SafeArray& array();
  Dispatch* dispatch() const;                // VT_DISPATCH (may be null)
  Unknown* unknown() const;                  // VT_UNKNOWN or VT_DISPATCH (may be null)
  // The caller storage of a by-reference variant, and the referenced variant of VT_BYREF|VT_VARIANT.
  void* reference() const;
  Variant* referencedVariant() const;

  // Writes through a by-reference variant: value is coerced to the referenced type and stored
  // in the caller's storage (a VT_BYREF|VT_VARIANT target takes a copy of value as it is).
  // E_INVALIDARG when this variant is not by-reference; coercion failures as changeType.
  HRESULT assignThroughReference(const Variant& value) const;

 private:
  VARTYPE vt_ = kVT_EMPTY;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double r_;
    void* ref_;
  };
  Bstr bstr_;
  std::unique_ptr<SafeArray> array_;
  ComPtr<Unknown> object_;

  friend HRESULT changeType(Variant& dest, const Variant& source, VARTYPE target);
};

// VariantChangeType(dest, source, 0, target). dest may be source. A by-reference source is
// read through its reference. Conversions:
//   numbers and VT_BOOL between each other, with DISP_E_OVERFLOW outside the target's range
//     (VT_R8 rounds half to even, as Windows does; VT_BOOL reads -1 / 0, and any number other
//     than 0 becomes VARIANT_TRUE);
//   numbers to VT_BSTR as decimal text (VT_BOOL as "-1" / "0", VT_R8 with up to 15 significant
//     digits);
//   VT_BSTR to numbers: optional blanks, an optional sign and decimal digits (VT_R8 also a
//     fraction and an exponent; VT_BOOL also "True" / "False" without letter case); anything
//     else DISP_E_TYPEMISMATCH;
//   VT_EMPTY to 0, "" or VARIANT_FALSE; VT_NULL only to VT_NULL; VT_ERROR only to VT_ERROR;
//   VT_VARIANT as target: a plain copy; the same type: a copy; interfaces and arrays only to
//     their own type.
HRESULT changeType(Variant& dest, const Variant& source, VARTYPE target);

}  // namespace qz::plat::com
