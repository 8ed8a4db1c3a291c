// Table-driven late-bound calls: names without letter case, argument order, optional arguments
// and defaults, counts, kinds, coercion with the failing argument's position, named arguments,
// by-reference out-parameters, member failures, and reference counting.
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/com/dispatch.h"

namespace {

using namespace qz::plat::com;

// Raised once by each ~Sample. It is shared by the tests, so a test that reads it has to zero it
// first, and an object left over from an earlier test must be gone by then.
int g_destroyed = 0;

// A small scriptable class: a property, a method with an optional argument, an out-parameter and
// two members that fail.
class Sample : public TableDispatch {
 public:
  // The table is a function-local static, built at first use and then shared by the Sample
  // objects, so a row must not hold per-object state; members reach the object through the call
  // instead.
  Sample() : TableDispatch(table()) {}
  ~Sample() override { ++g_destroyed; }

  static const DispatchTable& table() {
    // A row gives the DISPID, name, kind, parameters, declared result type and the code to run.
    // "Value" has two rows with the same DISPID 1, told apart by kind, so both must keep the same
    // number. A parameter row is type, optional flag, default and name; "c" may be left out and is
    // then 10.
    static const DispatchTable t({
        {1, "Value", MemberKind::PropertyGet, {}, kVT_I4, bindMember(&Sample::getValue)},
        {1, "Value", MemberKind::PropertyPut, {{kVT_I4}}, kVT_EMPTY, bindMember(&Sample::putValue)},
        {2, "Combine", MemberKind::Method,
         {{kVT_BSTR, false, {}, "a"}, {kVT_I4, false, {}, "b"}, {kVT_I4, true, Variant::i4(10), "c"}},
         kVT_BSTR, bindMember(&Sample::combine)},
        {3, "Split", MemberKind::Method, {{kVT_I4}, {kVT_BYREF | kVT_I4}}, kVT_I4,
         bindMember(&Sample::split)},
        {4, "Refuse", MemberKind::Method, {}, kVT_EMPTY,
         [](Dispatch&, std::span<Variant>, Variant&) { return kE_INVALIDARG; }},
        {5, "Throw", MemberKind::Method, {}, kVT_EMPTY,
         [](Dispatch&, std::span<Variant>, Variant&) -> HRESULT { throw std::runtime_error("broken"); }},
    });
    return t;
  }

 private:
  HRESULT getValue(std::span<Variant>, Variant& result) {
    result = Variant::i4(value_);
    return kS_OK;
  }
  HRESULT putValue(std::span<Variant> args, Variant&) {
    // Read as VT_I4 without a check because the table declares that type: the put of the text "33"
    // below arrives here already converted to 33.
    value_ = args[0].i4();
    return kS_OK;
  }
  // a + ":" + (b + c), returned as a number so that the declared result type converts it.
  HRESULT combine(std::span<Variant> args, Variant& result) {
    // The arguments arrive in declared order, a, b, c, although the caller passes them reversed.
    // For "x", 5, 1 this gives "x:6"; without c the default makes it "x:15".
    std::u16string text(args[0].bstr().view());
    std::string sum = std::to_string(args[1].i4() + args[2].i4());
    // The digits and sign from to_string are ASCII, so widening char by char to UTF-16 keeps the
    // text right.
    result = Variant::bstr(text + u":" + std::u16string(sum.begin(), sum.end()));
    return kS_OK;
  }
  HRESULT split(std::span<Variant> args, Variant& result) {
    // Writes through the caller's pointer; an input of 4 stores 5 there. A failed write returns at
    // once, so no result is set beside an out-parameter that was not written.
    HRESULT hr = args[1].assignThroughReference(Variant::i4(args[0].i4() + 1));
    if (failed(hr)) return hr;
    result = Variant::i2(static_cast<int16_t>(args[0].i4() * 2));  // declared VT_I4: converted
    return kS_OK;
  }

  int32_t value_ = 0;
};

// Script-order arguments into the reverse order Invoke takes.
struct Call {
  // Owns the arguments that params points at. A copied Call would still point into the vectors of
  // the original, so build one in place and keep it alive through invoke.
  std::vector<Variant> args;  // rgvarg
  std::vector<DISPID> named;
  DispParams params;

  // The script order "x", 5, 1 is stored as 1, 5, "x", so the last script argument has index 0.
  // The named ids are not reversed; the tests pass at most one.
  explicit Call(std::vector<Variant> scriptOrder, std::vector<DISPID> namedIds = {})
      : args(scriptOrder.rbegin(), scriptOrder.rend()), named(std::move(namedIds)) {
    // The pointers are taken only once both vectors are filled, since later growth could move
    // their storage.
    params.rgvarg = args.data();
    params.cArgs = static_cast<UINT>(args.size());
    params.rgdispidNamedArgs = named.data();
    params.cNamedArgs = static_cast<UINT>(named.size());
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // Runs after the member below has been built, and after the previous fixture released its own
  // object, so the count starts from zero with one live Sample.
  void SetUp() override { g_destroyed = 0; }
  ComPtr<Sample> object = makeObject<Sample>();
};

// ---- GetIDsOfNames ----

TEST_F(DispatchTest, NamesResolveWithoutLetterCase) {
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT hr;
    // The first id is the member's DISPID; the following ones are parameter positions counted from
    // 0.
    std::vector<DISPID> ids;
  };
  // "C" is the third declared parameter and "a" the first, hence {2, 2, 0}. An unknown name marks
  // only its own slot, so "Combine" still resolves to 2 beside "zz" while the whole call fails.
  // "Valu" shows that a prefix is no match.
  const std::vector<Case> cases = {
      {{u"Value"}, kS_OK, {1}},
      {{u"vALUE"}, kS_OK, {1}},
      {{u"COMBINE", u"C", u"a"}, kS_OK, {2, 2, 0}},
      {{u"Combine", u"zz"}, kDISP_E_UNKNOWNNAME, {2, kDISPID_UNKNOWN}},
      {{u"Nothing"}, kDISP_E_UNKNOWNNAME, {kDISPID_UNKNOWN}},
      {{u"Valu"}, kDISP_E_UNKNOWNNAME, {kDISPID_UNKNOWN}},
      {{u""}, kDISP_E_UNKNOWNNAME, {kDISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    // 99 is not an expected id in the table, so a slot that the call left unwritten fails the
    // comparison.
    std::vector<DISPID> ids(c.names.size(), 99);
    EXPECT_EQ(object->getIdsOfNames(kIID_NULL, c.names.data(), static_cast<UINT>(c.names.size()),
                                    kLOCALE_SYSTEM_DEFAULT, ids.data()),
              c.hr);
    EXPECT_EQ(ids, c.ids);
  }
  const char16_t* name = u"Value";
  DISPID id = 0;
  // The name is valid here, so the interface id is the only reason for the refusal: it has to be
  // kIID_NULL.
  EXPECT_EQ(object->getIdsOfNames(kIID_IDispatch, &name, 1, 0, &id), kDISP_E_UNKNOWNINTERFACE);
  // One character over the limit is answered like any other unknown name, with no error code of
  // its own.
  std::u16string tooLong(kMaxMemberNameLength + 1, u'a');
  const char16_t* longName = tooLong.c_str();
  EXPECT_EQ(object->getIdsOfNames(kIID_NULL, &longName, 1, 0, &id), kDISP_E_UNKNOWNNAME);
}

// ---- Invoke ----

struct InvokeCase {
  const char* name;
  DISPID id;
  WORD flags;
  std::vector<Variant> scriptArgs;
  std::vector<DISPID> named;
  HRESULT hr;
  std::u16string text = u"";  // expected text result when hr is S_OK
  UINT argErr = 1000;         // expected argErr (1000: untouched)
};

// GoogleTest finds this overload by argument lookup and prints the case name for a failing
// parameter instead of its raw bytes.
void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name; }

class InvokeTest : public DispatchTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeTest, ChecksAndCallsTheMember) {
  const InvokeCase& c = GetParam();
  Call call(c.scriptArgs, c.named);
  Variant result;
  // Same value as the default in InvokeCase, so a case that gives no argErr also checks that
  // invoke left the caller's variable alone.
  UINT argErr = 1000;
  EXPECT_EQ(object->invoke(c.id, kIID_NULL, 0, c.flags, &call.params, &result, nullptr, &argErr), c.hr);
  EXPECT_EQ(argErr, c.argErr);
  if (c.hr == kS_OK) {
    // Stops the test before bstr() is read from a value of another type. The successful cases all
    // call member 2, which declares VT_BSTR.
    ASSERT_EQ(result.type(), kVT_BSTR);
    EXPECT_EQ(result.bstr(), c.text);
  } else {
    // A refused call must leave the caller's result empty, including when earlier arguments had
    // already been accepted.
    EXPECT_TRUE(result.isEmpty());
  }
}

const Variant kX = Variant::bstr(u"x");

// The expected argErr is an index into the reversed array, not the script position. A bad second
// argument of two is 0, a bad middle one of three is 1, and a bad first one of two is also 1.
// Wrong counts, kinds and flags leave it at 1000, as no single argument is to blame. 0xFFFFFFFF is
// numeric but too large for VT_I4, so it reports overflow and not a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Calls, InvokeTest,
    ::testing::Values(
        InvokeCase{"all_three_in_script_order", 2, kDISPATCH_METHOD, {kX, Variant::i4(5), Variant::i4(1)}, {}, kS_OK, u"x:6"},
        InvokeCase{"optional_absent_takes_default", 2, kDISPATCH_METHOD, {kX, Variant::i4(5)}, {}, kS_OK, u"x:15"},
        InvokeCase{"optional_marked_missing", 2, kDISPATCH_METHOD, {kX, Variant::i4(5), Variant::missing()}, {}, kS_OK, u"x:15"},
        InvokeCase{"coerces_text_and_unsigned", 2, kDISPATCH_METHOD, {kX, Variant::bstr(u"7"), Variant::ui4(3)}, {}, kS_OK, u"x:10"},
        InvokeCase{"number_to_text_parameter", 2, kDISPATCH_METHOD, {Variant::i4(12), Variant::i4(0)}, {}, kS_OK, u"12:10"},
        InvokeCase{"method_and_get_flags_take_the_method", 2, kDISPATCH_METHOD | kDISPATCH_PROPERTYGET, {kX, Variant::i4(0)}, {}, kS_OK, u"x:10"},
        InvokeCase{"too_few", 2, kDISPATCH_METHOD, {kX}, {}, kDISP_E_BADPARAMCOUNT},
        InvokeCase{"none", 2, kDISPATCH_METHOD, {}, {}, kDISP_E_BADPARAMCOUNT},
        InvokeCase{"too_many", 2, kDISPATCH_METHOD, {kX, Variant::i4(1), Variant::i4(2), Variant::i4(3)}, {}, kDISP_E_BADPARAMCOUNT},
        InvokeCase{"required_marked_missing", 2, kDISPATCH_METHOD, {Variant::missing(), Variant::i4(1)}, {}, kDISP_E_PARAMNOTOPTIONAL, u"", 1},
        InvokeCase{"mismatch_last_of_two", 2, kDISPATCH_METHOD, {kX, Variant::bstr(u"abc")}, {}, kDISP_E_TYPEMISMATCH, u"", 0},
        InvokeCase{"mismatch_middle_of_three", 2, kDISPATCH_METHOD, {kX, Variant::bstr(u"abc"), Variant::i4(1)}, {}, kDISP_E_TYPEMISMATCH, u"", 1},
        InvokeCase{"overflow_reported_as_such", 2, kDISPATCH_METHOD, {kX, Variant::ui4(0xFFFFFFFFu)}, {}, kDISP_E_OVERFLOW, u"", 0},
        InvokeCase{"null_is_not_text", 2, kDISPATCH_METHOD, {Variant::null(), Variant::i4(1)}, {}, kDISP_E_TYPEMISMATCH, u"", 1},
        InvokeCase{"method_called_as_get", 2, kDISPATCH_PROPERTYGET, {kX, Variant::i4(5)}, {}, kDISP_E_MEMBERNOTFOUND},
        InvokeCase{"method_called_as_put", 2, kDISPATCH_PROPERTYPUT, {kX}, {kDISPID_PROPERTYPUT}, kDISP_E_MEMBERNOTFOUND},
        InvokeCase{"property_called_as_method", 1, kDISPATCH_METHOD, {}, {}, kDISP_E_MEMBERNOTFOUND},
        InvokeCase{"unknown_dispid", 99, kDISPATCH_METHOD, {}, {}, kDISP_E_MEMBERNOTFOUND},
        InvokeCase{"named_arguments_refused", 2, kDISPATCH_METHOD, {kX, Variant::i4(5)}, {0}, kDISP_E_NONAMEDARGS},
        InvokeCase{"no_kind_in_flags", 2, 0, {kX, Variant::i4(5)}, {}, kE_INVALIDARG}));

TEST_F(DispatchTest, PropertyPutNeedsItsNamedValue) {
  struct Case {
    const char* name;
    Variant value;
    std::vector<DISPID> named;
    HRESULT hr;
  };
  // The new value must carry the id kDISPID_PROPERTYPUT. No name and a wrong name give different
  // codes, and a correctly named value is still converted, so "abc" fails for VT_I4.
  const std::vector<Case> cases = {
      {"put", Variant::bstr(u"33"), {kDISPID_PROPERTYPUT}, kS_OK},
      {"put_without_name", Variant::i4(1), {}, kDISP_E_PARAMNOTFOUND},
      {"put_other_name", Variant::i4(1), {0}, kDISP_E_NONAMEDARGS},
      {"put_mismatch", Variant::bstr(u"abc"), {kDISPID_PROPERTYPUT}, kDISP_E_TYPEMISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call put({c.value}, c.named);
    UINT argErr = 1000;
    EXPECT_EQ(object->invoke(1, kIID_NULL, 0, kDISPATCH_PROPERTYPUT, &put.params, nullptr, nullptr, &argErr), c.hr);
    if (c.hr == kDISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argErr, 0u);
    }
  }
  Call get({});
  Variant result;
  ASSERT_EQ(object->invoke(1, kIID_NULL, 0, kDISPATCH_PROPERTYGET, &get.params, &result, nullptr, nullptr), kS_OK);
  ASSERT_EQ(result.type(), kVT_I4);
  // Only the first case succeeded, so 33 also shows that the three refused puts did not change the
  // stored value.
  EXPECT_EQ(result.i4(), 33);
  // This put would succeed with kIID_NULL, which leaves the interface id as the only cause of the
  // refusal.
  Call put({Variant::i4(1)}, {kDISPID_PROPERTYPUT});
  EXPECT_EQ(object->invoke(1, kIID_IDispatch, 0, kDISPATCH_PROPERTYPUT, &put.params, nullptr, nullptr, nullptr),
            kDISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, OutParameterWritesTheCallersStorage) {
  int32_t out = 0;
  // The text "4" is converted to 4 before the member runs, so it stores 4 + 1 = 5 through the
  // reference and returns 4 * 2 = 8.
  Call call({Variant::bstr(u"4"), Variant::refI4(&out)});
  Variant result;
  ASSERT_EQ(object->invoke(3, kIID_NULL, 0, kDISPATCH_METHOD, &call.params, &result, nullptr, nullptr), kS_OK);
  EXPECT_EQ(out, 5);
  ASSERT_EQ(result.type(), kVT_I4);  // the member's VT_I2 converted to the declared type
  EXPECT_EQ(result.i4(), 8);

  // A value where a reference is declared, or a reference of another type, is refused.
  double wrong = 0;
  // References are not coerced like plain values: the VT_R8 reference is refused although a double
  // value could be converted. The bad argument is last in script order, so its index is 0.
  for (Variant bad : {Variant::i4(0), Variant::refR8(&wrong)}) {
    Call refused({Variant::i4(4), bad});
    UINT argErr = 1000;
    EXPECT_EQ(object->invoke(3, kIID_NULL, 0, kDISPATCH_METHOD, &refused.params, nullptr, nullptr, &argErr),
              kDISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
  }
}

TEST_F(DispatchTest, MemberFailuresBecomeExceptions) {
  Call call({});
  // Both failing calls share this record, so the second one has to overwrite the scode left by the
  // first.
  ExcepInfo info;
  EXPECT_EQ(object->invoke(4, kIID_NULL, 0, kDISPATCH_METHOD, &call.params, nullptr, &info, nullptr),
            kDISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, kE_INVALIDARG);
  // The thrown exception does not leave invoke. It becomes kE_FAIL in scode, with the what() text
  // as the description.
  EXPECT_EQ(object->invoke(5, kIID_NULL, 0, kDISPATCH_METHOD, &call.params, nullptr, &info, nullptr),
            kDISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, kE_FAIL);
  EXPECT_EQ(info.description, u"broken");
  // Member 4 itself returns kE_INVALIDARG, but that would come back as kDISP_E_EXCEPTION. The
  // plain code shows that invoke refused the null parameters before calling it.
  EXPECT_EQ(object->invoke(4, kIID_NULL, 0, kDISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), kE_INVALIDARG);
}

// ---- Reference counting ----

TEST_F(DispatchTest, InterfacesCountReferencesAndTheObjectEndsOnce) {
  void* p = nullptr;
  ASSERT_EQ(object->queryInterface(kIID_IDispatch, &p), kS_OK);
  // queryInterface has already added a reference, so the pointer is adopted without adding
  // another; an extra one would keep the object alive past the final check.
  auto asDispatch = ComPtr<Dispatch>::adopt(static_cast<Dispatch*>(p));
  ASSERT_EQ(object->queryInterface(kIID_IUnknown, &p), kS_OK);
  auto asUnknown = ComPtr<Unknown>::adopt(static_cast<Unknown*>(p));
  // COM identity: asking for IUnknown gives the same pointer whichever interface is asked.
  EXPECT_EQ(static_cast<Unknown*>(asDispatch.get()), asUnknown.get());
  const IID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  // Any non-null value will do; it lets the check below show that a failed query clears the
  // output.
  p = &p;
  EXPECT_EQ(object->queryInterface(other, &p), kE_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(object->queryInterface(kIID_IDispatch, nullptr), kE_POINTER);
  // Starts at 9 so that the 0, meaning no type information, must have been written by the call.
  UINT count = 9;
  EXPECT_EQ(asDispatch->getTypeInfoCount(&count), kS_OK);
  EXPECT_EQ(count, 0u);

  // held, copy and asUnknownValue each keep a reference of their own, beside the three smart
  // pointers.
  Variant held = Variant::dispatch(asDispatch);
  Variant copy = held;
  Variant asUnknownValue;
  EXPECT_EQ(changeType(asUnknownValue, held, kVT_UNKNOWN), kS_OK);
  EXPECT_EQ(asUnknownValue.unknown(), asUnknown.get());

  // Five of the six holders let go here and the object must survive them all; only clearing
  // asUnknownValue destroys it. The fixture's pointer is empty afterwards, so its destructor
  // releases nothing.
  object.reset();
  asDispatch.reset();
  asUnknown.reset();
  EXPECT_EQ(held.clear(), kS_OK);
  EXPECT_EQ(copy.clear(), kS_OK);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(asUnknownValue.clear(), kS_OK);  // the last reference
  EXPECT_EQ(g_destroyed, 1);
}

TEST(DispatchRefTest, DestroyedExactlyOnceByTheLastRelease) {
  // This test has no fixture to reset the counter, so it does so itself.
  g_destroyed = 0;
  // Holds no reference, so it may be used only while a smart pointer in the block below keeps the
  // object alive.
  Sample* raw;
  {
    ComPtr<Sample> a = makeObject<Sample>();
    raw = a.get();
    // A new object starts with one reference, held by a, so adding one gives 2 and the matching
    // release returns to 1.
    EXPECT_EQ(raw->addRef(), 2u);
    EXPECT_EQ(raw->release(), 1u);
    ComPtr<Sample> b = a;
    // b gives its reference to c and must not release it again. At the end of the block a and c
    // release theirs and the object is destroyed once.
    ComPtr<Sample> c = std::move(b);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
