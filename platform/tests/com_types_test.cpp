// Automation types: strings with embedded NULs and the null string, byte arrays (bounds, access,
// locks, round trip), value ownership, by-reference writes and the coercions to VT_I4 and VT_BSTR.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/com/bstr.h"
#include "qz/plat/com/safearray.h"
#include "qz/plat/com/variant.h"

namespace {

using namespace qz::plat::com;

// ---- Bstr ----

TEST(BstrTest, KeepsEmbeddedNulsAndCountsUnitsAndBytes) {
  // The explicit length of 4 is needed: built from the pointer alone, the string would stop at the
  // first NUL and hold only "a".
  const std::u16string text(u"a\0b\0", 4);
  auto s = Bstr::allocate(text);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->length(), 4u);
  // Bytes are counted as UTF-16 units times two, 4 * 2 = 8, without the terminator.
  EXPECT_EQ(s->byteLength(), 8u);
  EXPECT_EQ(s->view(), text);
  EXPECT_EQ(s->data()[4], u'\0');  // terminated after the length as well
  Bstr copy = *s;
  EXPECT_EQ(copy, *s);
  EXPECT_NE(copy, Bstr(u"a"));  // the text after the NUL counts
}

TEST(BstrTest, NullReadsAsEmptyButStaysDistinguishable) {
  Bstr null;
  Bstr empty(u"");
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(null.length(), 0u);
  // A null string has no buffer at all, not even a terminator, so code that takes data() must be
  // ready for a null pointer.
  EXPECT_EQ(null.data(), nullptr);
  // Comparison treats null and empty as equal; only isNull() and data() tell them apart.
  EXPECT_EQ(null, empty);
  EXPECT_EQ(null, u"");
  empty.reset();
  EXPECT_TRUE(empty.isNull());
}

TEST(BstrTest, RefusesTextAboveTheLimit) {
  // One unit above the limit. The failure comes back in the result object as kE_OUTOFMEMORY.
  std::u16string big(kMaxBstrLength + 1, u'x');
  EXPECT_EQ(Bstr::allocate(big).hr(), kE_OUTOFMEMORY);
}

// ---- SafeArray ----

TEST(SafeArrayTest, BytesRoundTripWithTheBrokerType) {
  // Zeros at both ends and the values 0xFE and 0xFF would expose code that treats the bytes as
  // text or as signed numbers.
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xFE, 0xFF, 0x00};
  auto array = SafeArray::fromBytes(bytes);
  ASSERT_TRUE(array.ok());
  Variant v = Variant::array(std::move(*array));
  // VT_ARRAY (0x2000) combined with VT_UI1 (0x11).
  EXPECT_EQ(v.type(), 0x2011);
  EXPECT_EQ(v.array().dimensions(), 1u);
  EXPECT_EQ(v.array().elementSize(), 1u);
  EXPECT_EQ(v.array().count(), bytes.size());
  // Dimensions are numbered from 1 and the upper bound is inclusive, so five elements starting at
  // 0 end at 4.
  EXPECT_EQ(*v.array().lowerBound(1), 0);
  EXPECT_EQ(*v.array().upperBound(1), 4);
  Variant copy = v;  // deep copy
  {
    // The array stays locked as long as this object lives; the inner block ends the access before
    // the array is read again.
    auto access = v.array().accessData();
    access.data()[0] = 0x7F;
  }
  // The write through the access reached v, while the copy made before it still holds the original
  // bytes.
  EXPECT_EQ(*v.array().readBytes(), (std::vector<std::uint8_t>{0x7F, 0x01, 0xFE, 0xFF, 0x00}));
  EXPECT_EQ(*copy.array().readBytes(), bytes);
}

TEST(SafeArrayTest, BoundsAndElementsFollowTheLowerBound) {
  // The arguments are element type, lower bound and count: 3 elements from 5 give the valid
  // indexes 5, 6 and 7, so 4 and 8 are each one step outside.
  auto array = SafeArray::create(kVT_I4, 5, 3);
  ASSERT_TRUE(array.ok());
  int32_t value = -7;
  EXPECT_EQ(array->putElement(7, &value), kS_OK);
  int32_t read = 0;
  EXPECT_EQ(array->getElement(7, &read), kS_OK);
  EXPECT_EQ(read, -7);
  EXPECT_EQ(array->getElement(4, &read), kDISP_E_BADINDEX);
  EXPECT_EQ(array->getElement(8, &read), kDISP_E_BADINDEX);
  // The array has a single dimension, so asking for a second is a bad index.
  EXPECT_EQ(array->lowerBound(2).hr(), kDISP_E_BADINDEX);
  EXPECT_EQ(*array->upperBound(1), 7);
  // Reading as bytes needs VT_UI1 elements; a VT_I4 array is refused instead of being
  // reinterpreted.
  EXPECT_EQ(array->readBytes().hr(), kDISP_E_TYPEMISMATCH);

  auto empty = SafeArray::fromBytes({});
  ASSERT_TRUE(empty.ok());
  // With no elements the inclusive upper bound is lower bound + count - 1 = 0 + 0 - 1 = -1.
  EXPECT_EQ(*empty->upperBound(1), -1);
  EXPECT_TRUE(empty->readBytes()->empty());

  EXPECT_EQ(SafeArray::create(kVT_BSTR, 0, 1).hr(), kDISP_E_BADVARTYPE);
  // A VT_UI1 element takes one byte, so this count is exactly one byte over the limit.
  EXPECT_EQ(SafeArray::create(kVT_UI1, 0, kMaxSafeArrayBytes + 1).hr(), kE_OUTOFMEMORY);
}

TEST(SafeArrayTest, LockedArrayRefusesResizeAndClear) {
  auto array = SafeArray::fromBytes(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(array.ok());
  Variant v = Variant::array(std::move(*array));
  {
    auto access = v.array().accessData();
    EXPECT_TRUE(v.array().isLocked());
    // Resizing or freeing could invalidate the pointer that the access has handed out, so both are
    // refused while it lives.
    EXPECT_EQ(v.array().redim(5), kDISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.clear(), kDISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.type(), 0x2011);  // left as it was
  }
  // The access gave its lock back at the end of the block, so another unlock has no partner and is
  // an error.
  EXPECT_EQ(v.array().unlock(), kE_UNEXPECTED);
  EXPECT_EQ(v.array().lock(), kS_OK);
  EXPECT_EQ(v.array().unlock(), kS_OK);
  EXPECT_EQ(v.array().redim(5), kS_OK);
  // redim takes the new element count, keeps the old contents and fills the added elements with
  // zero.
  EXPECT_EQ(*v.array().readBytes(), (std::vector<std::uint8_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(v.clear(), kS_OK);
  EXPECT_TRUE(v.isEmpty());
}

// ---- Variant ownership and references ----

TEST(VariantTest, CopiesOwnTheirStringsAndReferencesWriteThrough) {
  Variant a = Variant::bstr(u"text");
  Variant b = a;
  // Clearing the source must not free the text that b holds.
  EXPECT_EQ(a.clear(), kS_OK);
  EXPECT_EQ(b.bstr(), u"text");

  int32_t out = 0;
  Variant ref = Variant::refI4(&out);
  EXPECT_EQ(ref.type(), kVT_BYREF | kVT_I4);
  // The value is converted to the type behind the reference before it is written, so the text "42"
  // is stored as the number 42. A failed conversion writes nothing and out stays 42.
  EXPECT_EQ(ref.assignThroughReference(Variant::bstr(u"42")), kS_OK);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(ref.assignThroughReference(Variant::bstr(u"x")), kDISP_E_TYPEMISMATCH);
  EXPECT_EQ(out, 42);

  Bstr text;
  EXPECT_EQ(Variant::refBstr(&text).assignThroughReference(Variant::i4(-5)), kS_OK);
  EXPECT_EQ(text, u"-5");

  Variant target;
  auto bytes = SafeArray::fromBytes(std::vector<std::uint8_t>{9});
  // A reference to a Variant takes a value of another type as it is, so the array arrives with its
  // own type.
  EXPECT_EQ(Variant::refVariant(&target).assignThroughReference(Variant::array(std::move(*bytes))), kS_OK);
  EXPECT_EQ(target.type(), 0x2011);
  // The target is a plain value with no storage behind it to write to.
  EXPECT_EQ(Variant::i4(1).assignThroughReference(Variant::i4(2)), kE_INVALIDARG);

  Variant indirect;
  out = 9;
  // Reads the value behind the reference and stores it without the by-reference flag, so the
  // result no longer depends on out.
  EXPECT_EQ(indirect.copyIndirect(Variant::refI4(&out)), kS_OK);
  EXPECT_EQ(indirect.type(), kVT_I4);
  EXPECT_EQ(indirect.i4(), 9);
}

// ---- Coercions ----

struct Coercion {
  const char* name;
  Variant source;
  // Also selects which expected field is compared: i4 for kVT_I4, otherwise text.
  VARTYPE target;
  HRESULT hr;
  int32_t i4 = 0;               // expected VT_I4 value
  std::u16string text = u"";    // expected VT_BSTR text
};

void PrintTo(const Coercion& c, std::ostream* os) { *os << c.name; }

class CoercionTest : public ::testing::TestWithParam<Coercion> {};

TEST_P(CoercionTest, GivesTheValueOrTheWindowsCode) {
  const Coercion& c = GetParam();
  // None of the cases converts to VT_I2, so finding that type afterwards shows that a failed
  // conversion did not touch dest.
  Variant dest = Variant::i2(77);  // left unchanged on failure
  HRESULT hr = changeType(dest, c.source, c.target);
  EXPECT_EQ(hr, c.hr);
  if (hr != kS_OK) {
    EXPECT_EQ(dest.type(), kVT_I2);
    return;
  }
  ASSERT_EQ(dest.type(), c.target);
  if (c.target == kVT_I4) {
    EXPECT_EQ(dest.i4(), c.i4);
  } else {
    EXPECT_EQ(dest.bstr(), c.text);
  }
}

// At namespace scope because a case below stores its address, and that must stay valid until the
// parameterized tests have run.
int32_t g_refValue = 1234;

// Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4. True converts to -1. Digits out of
// range are an overflow (2147483648 is one above the maximum), but text that is no number, even
// "12abc" or an empty string, is a mismatch. An empty Variant converts to 0 or "", while null is
// refused. References are read through as a source but not accepted as a target.
INSTANTIATE_TEST_SUITE_P(
    ToI4AndBstr, CoercionTest,
    ::testing::Values(
        Coercion{"ui4_to_i4", Variant::ui4(7), kVT_I4, kS_OK, 7},
        Coercion{"ui4_above_range", Variant::ui4(0x80000000u), kVT_I4, kDISP_E_OVERFLOW},
        Coercion{"i2_negative", Variant::i2(-2), kVT_I4, kS_OK, -2},
        Coercion{"ui1", Variant::ui1(255), kVT_I4, kS_OK, 255},
        Coercion{"int", Variant::integer(-9), kVT_I4, kS_OK, -9},
        Coercion{"bool_true", Variant::boolean(true), kVT_I4, kS_OK, -1},
        Coercion{"bool_false", Variant::boolean(false), kVT_I4, kS_OK, 0},
        Coercion{"r8_half_to_even", Variant::r8(2.5), kVT_I4, kS_OK, 2},
        Coercion{"r8_half_up", Variant::r8(3.5), kVT_I4, kS_OK, 4},
        Coercion{"r8_overflow", Variant::r8(3e9), kVT_I4, kDISP_E_OVERFLOW},
        Coercion{"i8_below_range", Variant::i8(-2147483649LL), kVT_I4, kDISP_E_OVERFLOW},
        Coercion{"empty_to_zero", Variant(), kVT_I4, kS_OK, 0},
        Coercion{"bstr_decimal", Variant::bstr(u" -123 "), kVT_I4, kS_OK, -123},
        Coercion{"bstr_max", Variant::bstr(u"2147483647"), kVT_I4, kS_OK, 2147483647},
        Coercion{"bstr_min", Variant::bstr(u"-2147483648"), kVT_I4, kS_OK, INT32_MIN},
        Coercion{"bstr_beyond", Variant::bstr(u"2147483648"), kVT_I4, kDISP_E_OVERFLOW},
        Coercion{"bstr_huge", Variant::bstr(u"99999999999999999999999"), kVT_I4, kDISP_E_OVERFLOW},
        Coercion{"bstr_word", Variant::bstr(u"12abc"), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"bstr_empty", Variant::bstr(u""), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"bstr_null", Variant::bstr(Bstr()), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"bstr_fullwidth_digit", Variant::bstr(u"\uFF11"), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"null_to_i4", Variant::null(), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"error_to_i4", Variant::missing(), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"array_to_i4", Variant::array(*SafeArray::fromBytes({})), kVT_I4, kDISP_E_TYPEMISMATCH},
        Coercion{"byref_i4", Variant::refI4(&g_refValue), kVT_I4, kS_OK, 1234},
        Coercion{"bad_target", Variant::i4(1), 0x0FFF, kDISP_E_BADVARTYPE},
        Coercion{"byref_target", Variant::i4(1), kVT_BYREF | kVT_I4, kDISP_E_BADVARTYPE},
        Coercion{"i4_to_bstr", Variant::i4(-2147483647 - 1), kVT_BSTR, kS_OK, 0, u"-2147483648"},
        Coercion{"ui4_to_bstr", Variant::ui4(4294967295u), kVT_BSTR, kS_OK, 0, u"4294967295"},
        Coercion{"ui1_to_bstr", Variant::ui1(200), kVT_BSTR, kS_OK, 0, u"200"},
        Coercion{"bool_to_bstr", Variant::boolean(true), kVT_BSTR, kS_OK, 0, u"-1"},
        Coercion{"r8_to_bstr", Variant::r8(1.5), kVT_BSTR, kS_OK, 0, u"1.5"},
        Coercion{"r8_negative_zero", Variant::r8(-0.0), kVT_BSTR, kS_OK, 0, u"0"},
        Coercion{"empty_to_bstr", Variant(), kVT_BSTR, kS_OK, 0, u""},
        Coercion{"null_to_bstr", Variant::null(), kVT_BSTR, kDISP_E_TYPEMISMATCH}));

TEST(CoercionRulesTest, WorksInPlaceAndCoversTheOtherIntegerTargets) {
  Variant v = Variant::bstr(u"300");
  // Source and destination are the same object, so the text has to be read before the old value is
  // released.
  EXPECT_EQ(changeType(v, v, kVT_I4), kS_OK);
  EXPECT_EQ(v.i4(), 300);
  // 300 does not fit a byte (maximum 255) and is refused, not truncated; likewise -1 below does
  // not wrap to a large unsigned number.
  EXPECT_EQ(changeType(v, v, kVT_UI1), kDISP_E_OVERFLOW);
  Variant n = Variant::i4(-1);
  Variant out;
  EXPECT_EQ(changeType(out, n, kVT_UI4), kDISP_E_OVERFLOW);
  EXPECT_EQ(changeType(out, Variant::bstr(u"true"), kVT_BOOL), kS_OK);
  EXPECT_EQ(out.boolValue(), kVARIANT_TRUE);
  // A number becomes a truth value: 5 is stored as kVARIANT_TRUE and not as 5.
  EXPECT_EQ(changeType(out, Variant::i4(5), kVT_BOOL), kS_OK);
  EXPECT_EQ(out.boolValue(), kVARIANT_TRUE);
  EXPECT_EQ(changeType(out, Variant::bstr(u"1e3"), kVT_R8), kS_OK);
  EXPECT_EQ(out.r8(), 1000.0);
}

}  // namespace
