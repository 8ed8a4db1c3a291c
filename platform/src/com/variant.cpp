// Automation values and VariantChangeType; see qz/plat/com/variant.h.
//
// Every number is first read into one of three carriers (signed 64-bit, unsigned 64-bit or
// double) and then narrowed to the target with a range check, so each pair of types follows the
// same overflow rule without a table of pairs.
#include "qz/plat/com/variant.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "qz/plat/com/dispatch.h"

namespace qz::plat::com {
namespace {

// Longest decimal text a string-to-number coercion reads (blanks included); longer text is not a
// number this system passes.
constexpr std::size_t kMaxNumberTextLength = 1024;
// Significant digits of VT_R8 as text, as Windows writes them.
constexpr int kDoubleTextDigits = 15;

VARTYPE baseType(VARTYPE vt) { return static_cast<VARTYPE>(vt & ~kVT_BYREF); }

bool isScalarNumber(VARTYPE vt) {
  switch (vt) {
    case kVT_I1:
    case kVT_UI1:
    case kVT_I2:
    case kVT_UI2:
    case kVT_I4:
    case kVT_UI4:
    case kVT_INT:
    case kVT_UINT:
    case kVT_I8:
    case kVT_UI8:
    case kVT_R8:
    case kVT_BOOL:
      return true;
    default:
      return false;
  }
}

bool isKeptType(VARTYPE vt) {
  if (vt & kVT_ARRAY) return (vt & kVT_BYREF) == 0 && safeArrayElementSize(vt & kVT_TYPEMASK) != 0;
  if (vt & kVT_BYREF) return false;
  return isScalarNumber(vt) || vt == kVT_EMPTY || vt == kVT_NULL || vt == kVT_ERROR ||
         vt == kVT_BSTR || vt == kVT_DISPATCH || vt == kVT_UNKNOWN || vt == kVT_VARIANT;
}

// One number, in the carrier that holds it without loss.
struct Number {
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  int64_t s = 0;
  uint64_t u = 0;
  double r = 0;
};

Number signedNumber(int64_t v) { return {Number::Signed, v, 0, 0}; }
Number unsignedNumber(uint64_t v) { return {Number::Unsigned, 0, v, 0}; }
Number realNumber(double v) { return {Number::Real, 0, 0, v}; }

std::optional<std::string> asciiText(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c == 0 || c > 0x7E) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal text to a number: blanks, sign, digits, and optionally a fraction and an exponent.
// An integer without fraction or exponent is read exactly; overflow of 64 bits is DISP_E_OVERFLOW.
HRESULT parseNumber(std::u16string_view wide, VARTYPE target, Number& out) {
  if (wide.size() > kMaxNumberTextLength) return kDISP_E_TYPEMISMATCH;
  auto ascii = asciiText(wide);
  if (!ascii) return kDISP_E_TYPEMISMATCH;
  std::string_view t = *ascii;
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
  if (target == kVT_BOOL) {
    if (equalsNoCase(t, "true")) return out = signedNumber(-1), kS_OK;
    if (equalsNoCase(t, "false")) return out = signedNumber(0), kS_OK;
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::size_t digitsStart = i;
  uint64_t magnitude = 0;
  bool tooBig = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(t[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) tooBig = true;
    else magnitude = magnitude * 10 + d;
  }
  std::size_t intDigits = i - digitsStart;
  if (i == t.size()) {
    if (intDigits == 0) return kDISP_E_TYPEMISMATCH;
    if (tooBig) return kDISP_E_OVERFLOW;
    if (!negative) return out = unsignedNumber(magnitude), kS_OK;
    if (magnitude > uint64_t{1} << 63) return kDISP_E_OVERFLOW;
    out = signedNumber(magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(magnitude));
    return kS_OK;
  }
  // Fraction and exponent: checked by hand, read by strtod (whose locale is "C" here).
  std::size_t fracDigits = 0;
  if (t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return kDISP_E_TYPEMISMATCH;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t expStart = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == expStart) return kDISP_E_TYPEMISMATCH;
  }
  if (i != t.size()) return kDISP_E_TYPEMISMATCH;
  std::string text(t);
  double r = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(r)) return kDISP_E_OVERFLOW;
  out = realNumber(r);
  return kS_OK;
}

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string numberText(const Number& n) {
  switch (n.kind) {
    case Number::Signed:
      return widen(std::to_string(n.s));
    case Number::Unsigned:
      return widen(std::to_string(n.u));
    case Number::Real:
      break;
  }
  if (n.r == 0) return u"0";  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", kDoubleTextDigits, n.r);
  return widen(buf);
}

// Range of an integer target.
struct Range {
  int64_t min;
  uint64_t max;
};

Range rangeOf(VARTYPE vt) {
  switch (vt) {
    case kVT_I1: return {INT8_MIN, INT8_MAX};
    case kVT_UI1: return {0, UINT8_MAX};
    case kVT_I2: return {INT16_MIN, INT16_MAX};
    case kVT_UI2: return {0, UINT16_MAX};
    case kVT_I4:
    case kVT_INT: return {INT32_MIN, INT32_MAX};
    case kVT_UI4:
    case kVT_UINT: return {0, UINT32_MAX};
    case kVT_I8: return {INT64_MIN, INT64_MAX};
    default: return {0, UINT64_MAX};  // VT_UI8
  }
}

bool isSignedTarget(VARTYPE vt) {
  return vt == kVT_I1 || vt == kVT_I2 || vt == kVT_I4 || vt == kVT_INT || vt == kVT_I8;
}

}  // namespace

// ---- construction and ownership ----

Variant::Variant(const Variant& other)
    : vt_(other.vt_),
      bstr_(other.bstr_),
      array_(other.array_ ? std::make_unique<SafeArray>(*other.array_) : nullptr),
      object_(other.object_) {
  std::memcpy(&u_, &other.u_, sizeof u_);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant::Variant(Variant&& other) noexcept
    : vt_(std::exchange(other.vt_, kVT_EMPTY)),
      bstr_(std::move(other.bstr_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
  std::memcpy(&u_, &other.u_, sizeof u_);
  other.u_ = 0;
  other.bstr_.reset();
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    vt_ = std::exchange(other.vt_, kVT_EMPTY);
    std::memcpy(&u_, &other.u_, sizeof u_);
    other.u_ = 0;
    bstr_ = std::move(other.bstr_);
    other.bstr_.reset();
    array_ = std::move(other.array_);
    object_ = std::move(other.object_);
  }
  return *this;
}

#define QZ_VARIANT_SIGNED(name, type, tag) \
  Variant Variant::name(type v) {          \
    Variant r;                             \
    r.vt_ = tag;                           \
    r.i_ = v;                              \
    return r;                              \
  }
#define QZ_VARIANT_UNSIGNED(name, type, tag) \
  Variant Variant::name(type v) {            \
    Variant r;                               \
    r.vt_ = tag;                             \
    r.u_ = v;                                \
    return r;                                \
  }
QZ_VARIANT_SIGNED(i1, int8_t, kVT_I1)
QZ_VARIANT_UNSIGNED(ui1, uint8_t, kVT_UI1)
QZ_VARIANT_SIGNED(i2, int16_t, kVT_I2)
QZ_VARIANT_UNSIGNED(ui2, uint16_t, kVT_UI2)
QZ_VARIANT_SIGNED(i4, int32_t, kVT_I4)
QZ_VARIANT_UNSIGNED(ui4, uint32_t, kVT_UI4)
QZ_VARIANT_SIGNED(integer, int32_t, kVT_INT)
QZ_VARIANT_UNSIGNED(uinteger, uint32_t, kVT_UINT)
QZ_VARIANT_SIGNED(i8, int64_t, kVT_I8)
QZ_VARIANT_UNSIGNED(ui8, uint64_t, kVT_UI8)
QZ_VARIANT_SIGNED(error, SCODE, kVT_ERROR)
#undef QZ_VARIANT_SIGNED
#undef QZ_VARIANT_UNSIGNED

Variant Variant::null() {
  Variant r;
  r.vt_ = kVT_NULL;
  return r;
}

Variant Variant::r8(double v) {
  Variant r;
  r.vt_ = kVT_R8;
  r.r_ = v;
  return r;
}

Variant Variant::boolean(bool v) {
  Variant r;
  r.vt_ = kVT_BOOL;
  r.i_ = v ? kVARIANT_TRUE : kVARIANT_FALSE;
  return r;
}

Variant Variant::missing() { return error(kDISP_E_PARAMNOTFOUND); }

Variant Variant::bstr(Bstr text) {
  Variant r;
  r.vt_ = kVT_BSTR;
  r.bstr_ = std::move(text);
  return r;
}

Variant Variant::bstr(std::u16string_view text) { return bstr(Bstr(text)); }

Variant Variant::array(SafeArray array) {
  Variant r;
  r.vt_ = static_cast<VARTYPE>(kVT_ARRAY | array.elementType());
  r.array_ = std::make_unique<SafeArray>(std::move(array));
  return r;
}

Variant Variant::dispatch(ComPtr<Dispatch> object) {
  Variant r;
  r.vt_ = kVT_DISPATCH;
  r.object_ = ComPtr<Unknown>(object);
  return r;
}

Variant Variant::unknown(ComPtr<Unknown> object) {
  Variant r;
  r.vt_ = kVT_UNKNOWN;
  r.object_ = std::move(object);
  return r;
}

#define QZ_VARIANT_REF(name, type, tag)          \
  Variant Variant::name(type* p) {               \
    assert(p != nullptr);                        \
    Variant r;                                   \
    r.vt_ = static_cast<VARTYPE>(kVT_BYREF | (tag)); \
    r.ref_ = p;                                  \
    return r;                                    \
  }
QZ_VARIANT_REF(refI2, int16_t, kVT_I2)
QZ_VARIANT_REF(refI4, int32_t, kVT_I4)
QZ_VARIANT_REF(refUI1, uint8_t, kVT_UI1)
QZ_VARIANT_REF(refUI4, uint32_t, kVT_UI4)
QZ_VARIANT_REF(refR8, double, kVT_R8)
QZ_VARIANT_REF(refBool, VARIANT_BOOL, kVT_BOOL)
QZ_VARIANT_REF(refBstr, Bstr, kVT_BSTR)
QZ_VARIANT_REF(refVariant, Variant, kVT_VARIANT)
#undef QZ_VARIANT_REF

HRESULT Variant::clear() {
  if (array_ && array_->isLocked()) return kDISP_E_ARRAYISLOCKED;
  vt_ = kVT_EMPTY;
  u_ = 0;
  bstr_.reset();
  array_.reset();
  object_.reset();
  return kS_OK;
}

HRESULT Variant::copyFrom(const Variant& source) {
  if (this == &source) return kS_OK;
  Variant copy(source);
  HRESULT hr = clear();
  if (failed(hr)) return hr;
  *this = std::move(copy);
  return kS_OK;
}

namespace {

// The value a by-reference variant points to, as a by-value variant.
Variant loadReference(const Variant& v) {
  void* p = v.reference();
  switch (v.type() & ~kVT_BYREF) {
    case kVT_I2: return Variant::i2(*static_cast<int16_t*>(p));
    case kVT_I4: return Variant::i4(*static_cast<int32_t*>(p));
    case kVT_UI1: return Variant::ui1(*static_cast<uint8_t*>(p));
    case kVT_UI4: return Variant::ui4(*static_cast<uint32_t*>(p));
    case kVT_R8: return Variant::r8(*static_cast<double*>(p));
    case kVT_BOOL: return Variant::boolean(*static_cast<VARIANT_BOOL*>(p) != 0);
    case kVT_BSTR: return Variant::bstr(*static_cast<Bstr*>(p));
    default: {
      const Variant& inner = *static_cast<Variant*>(p);
      // A variant reference to another reference is read through once more, never further.
      if (inner.isByRef() && (inner.type() & ~kVT_BYREF) != kVT_VARIANT) return loadReference(inner);
      return inner.isByRef() ? Variant() : inner;
    }
  }
}

}  // namespace

HRESULT Variant::copyIndirect(const Variant& source) {
  if (!source.isByRef()) return copyFrom(source);
  Variant value = loadReference(source);
  HRESULT hr = clear();
  if (failed(hr)) return hr;
  *this = std::move(value);
  return kS_OK;
}

// ---- typed reads ----

int32_t Variant::i4() const {
  assert(vt_ == kVT_I4 || vt_ == kVT_INT);
  return static_cast<int32_t>(i_);
}
uint32_t Variant::ui4() const {
  assert(vt_ == kVT_UI4 || vt_ == kVT_UINT);
  return static_cast<uint32_t>(u_);
}
int16_t Variant::i2() const {
  assert(vt_ == kVT_I2);
  return static_cast<int16_t>(i_);
}
uint8_t Variant::ui1() const {
  assert(vt_ == kVT_UI1);
  return static_cast<uint8_t>(u_);
}
int64_t Variant::i8() const {
  assert(vt_ == kVT_I8);
  return i_;
}
uint64_t Variant::ui8() const {
  assert(vt_ == kVT_UI8);
  return u_;
}
double Variant::r8() const {
  assert(vt_ == kVT_R8);
  return r_;
}
VARIANT_BOOL Variant::boolValue() const {
  assert(vt_ == kVT_BOOL);
  return static_cast<VARIANT_BOOL>(i_);
}
SCODE Variant::scode() const {
  assert(vt_ == kVT_ERROR);
  return static_cast<SCODE>(i_);
}
const Bstr& Variant::bstr() const {
  assert(vt_ == kVT_BSTR);
  return bstr_;
}
const SafeArray& Variant::array() const {
  assert(array_);
  return *array_;
}
SafeArray& Variant::array() {
  assert(array_);
  return *array_;
}
Dispatch* Variant::dispatch() const {
  assert(vt_ == kVT_DISPATCH);
  return static_cast<Dispatch*>(object_.get());
}
Unknown* Variant::unknown() const {
  assert(vt_ == kVT_UNKNOWN || vt_ == kVT_DISPATCH);
  return object_.get();
}
void* Variant::reference() const {
  assert(isByRef());
  return ref_;
}
Variant* Variant::referencedVariant() const {
  assert(vt_ == (kVT_BYREF | kVT_VARIANT));
  return static_cast<Variant*>(ref_);
}

HRESULT Variant::assignThroughReference(const Variant& value) const {
  if (!isByRef() || ref_ == nullptr) return kE_INVALIDARG;
  VARTYPE base = baseType(vt_);
  if (base == kVT_VARIANT) return static_cast<Variant*>(ref_)->copyFrom(value);
  Variant converted;
  HRESULT hr = changeType(converted, value, base);
  if (failed(hr)) return hr;
  switch (base) {
    case kVT_I2: *static_cast<int16_t*>(ref_) = converted.i2(); break;
    case kVT_I4: *static_cast<int32_t*>(ref_) = converted.i4(); break;
    case kVT_UI1: *static_cast<uint8_t*>(ref_) = converted.ui1(); break;
    case kVT_UI4: *static_cast<uint32_t*>(ref_) = converted.ui4(); break;
    case kVT_R8: *static_cast<double*>(ref_) = converted.r8(); break;
    case kVT_BOOL: *static_cast<VARIANT_BOOL*>(ref_) = converted.boolValue(); break;
    case kVT_BSTR: *static_cast<Bstr*>(ref_) = converted.bstr(); break;
    default: return kDISP_E_BADVARTYPE;
  }
  return kS_OK;
}

// ---- VariantChangeType ----

HRESULT changeType(Variant& dest, const Variant& sourceIn, VARTYPE target) {
  if (!isKeptType(target)) return kDISP_E_BADVARTYPE;
  // Read through a reference, and work on a copy so that dest may be the source.
  Variant source = sourceIn.isByRef() ? loadReference(sourceIn) : sourceIn;
  VARTYPE from = source.type();
  if (!isKeptType(from) || from == kVT_VARIANT) return kDISP_E_BADVARTYPE;

  Variant result;
  if (target == from || target == kVT_VARIANT) {
    result = std::move(source);
  } else if (target == kVT_EMPTY) {
    // VariantChangeType to VT_EMPTY clears the destination.
  } else if (from == kVT_NULL || target == kVT_NULL || from == kVT_ERROR || target == kVT_ERROR ||
             (from & kVT_ARRAY) || (target & kVT_ARRAY)) {
    return kDISP_E_TYPEMISMATCH;
  } else if (from == kVT_DISPATCH || from == kVT_UNKNOWN || target == kVT_DISPATCH ||
             target == kVT_UNKNOWN) {
    // An IDispatch is an IUnknown; nothing else converts to or from an interface here.
    if (from != kVT_DISPATCH || target != kVT_UNKNOWN) return kDISP_E_TYPEMISMATCH;
    result = Variant::unknown(ComPtr<Unknown>(source.unknown()));
  } else if (target == kVT_BSTR) {
    // from is a number, VT_BOOL or VT_EMPTY.
    Number n;
    if (from == kVT_EMPTY) n = unsignedNumber(0);  // placeholder; the text is ""
    else if (from == kVT_R8) n = realNumber(source.r8());
    else if (from == kVT_UI1 || from == kVT_UI2 || from == kVT_UI4 || from == kVT_UINT || from == kVT_UI8)
      n = unsignedNumber(source.u_);
    else n = signedNumber(source.i_);
    auto text = Bstr::allocate(from == kVT_EMPTY ? std::u16string() : numberText(n));
    if (!text) return text.hr();
    result = Variant::bstr(std::move(*text));
  } else {
    // target is a number or VT_BOOL.
    Number n;
    if (from == kVT_EMPTY) {
      n = signedNumber(0);
    } else if (from == kVT_BSTR) {
      HRESULT hr = parseNumber(source.bstr().view(), target, n);
      if (failed(hr)) return hr;
    } else if (from == kVT_R8) {
      n = realNumber(source.r8());
    } else if (from == kVT_UI1 || from == kVT_UI2 || from == kVT_UI4 || from == kVT_UINT ||
               from == kVT_UI8) {
      n = unsignedNumber(source.u_);
    } else {
      n = signedNumber(source.i_);
    }
    if (target == kVT_R8) {
      double r = n.kind == Number::Real ? n.r
                 : n.kind == Number::Signed ? static_cast<double>(n.s)
                                            : static_cast<double>(n.u);
      result = Variant::r8(r);
    } else if (target == kVT_BOOL) {
      bool nonzero = n.kind == Number::Real ? n.r != 0 : n.kind == Number::Signed ? n.s != 0 : n.u != 0;
      result = Variant::boolean(nonzero);
    } else {
      Range range = rangeOf(target);
      bool negative;
      uint64_t magnitude;
      if (n.kind == Number::Real) {
        if (!std::isfinite(n.r)) return kDISP_E_OVERFLOW;
        double rounded = std::nearbyint(n.r);  // half to even in the default rounding mode
        // 2^64 and -2^63 are exact doubles; anything at or past them does not fit any target.
        if (rounded >= 18446744073709551616.0 || rounded < -9223372036854775808.0)
          return kDISP_E_OVERFLOW;
        negative = rounded < 0;
        magnitude = negative ? static_cast<uint64_t>(-(rounded + 1)) + 1 : static_cast<uint64_t>(rounded);
      } else if (n.kind == Number::Signed) {
        negative = n.s < 0;
        magnitude = negative ? static_cast<uint64_t>(-(n.s + 1)) + 1 : static_cast<uint64_t>(n.s);
      } else {
        negative = false;
        magnitude = n.u;
      }
      if (negative) {
        uint64_t minMagnitude = range.min == 0 ? 0 : static_cast<uint64_t>(-(range.min + 1)) + 1;
        if (magnitude > minMagnitude) return kDISP_E_OVERFLOW;
      } else if (magnitude > range.max) {
        return kDISP_E_OVERFLOW;
      }
      result.vt_ = target;
      if (isSignedTarget(target)) {
        result.i_ = negative ? (magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude))
                             : static_cast<int64_t>(magnitude);
      } else {
        result.u_ = magnitude;
      }
    }
  }
  HRESULT hr = dest.clear();
  if (failed(hr)) return hr;
  dest = std::move(result);
  return kS_OK;
}

}  // namespace qz::plat::com
