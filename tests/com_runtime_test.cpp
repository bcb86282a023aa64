// The COM-style runtime: BSTR layout, VARIANT coercion, SAFEARRAY bounds,
// GUID text, type-library text and activation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/com/com_util.h"
#include "quenlor/quenlor_com.h"
#include "tests/com_support.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using com::Bstr;
using com::BstrText;
using com::SafeArray;
using com::Variant;
using testing::FailedWithNull;

// Covers both ends of the BSTR contract: a counted string keeps its length beside the data, and a
// null pointer counts as an empty string.
TEST(ComBstr, LayoutAndNullBehaveAsThePlatform) {
  const char16_t text[] = {u'a', 0, u'b'};
  // The length 3 is passed explicitly because anything that scans for a terminator would stop at
  // the zero after 'a' and lose the 'b'.
  const Bstr owned(std::u16string_view(text, 3));
  BSTR b = owned.get();
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  // The length prefix lies in the four bytes just before the pointer. It counts bytes, so three
  // 16-bit units give 6, while SysStringLen gives 3.
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);  // bytes, terminator not counted
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  // Reading index 3 stays in bounds, because a terminator follows the three counted units.
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(BstrText(b), std::u16string(text, 3));  // embedded NUL kept

  // Null goes in and null comes out, both lengths are 0, and freeing null is allowed, so callers
  // need no null check of their own.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);

  // Seven UTF-8 bytes become three UTF-16 units: one for U+666E and a surrogate pair for U+1F600.
  // The return trip must rebuild the four-byte sequence from that pair.
  Bstr utf8;
  *utf8.out() = QuenlorSysAllocStringUtf8("\xE6\x99\xAE\xF0\x9F\x98\x80");  // U+666E U+1F600
  EXPECT_EQ(utf8.text(), u"\u666E\U0001F600");
  // The buffer has to go back through QuenlorFreeUtf8, so that function is the deleter instead of
  // the default delete.
  const std::unique_ptr<char, void (*)(char*)> back(QuenlorBstrToUtf8(utf8.get()), QuenlorFreeUtf8);
  EXPECT_STREQ(back.get(), "\xE6\x99\xAE\xF0\x9F\x98\x80");
}

// One coercion case: a source built by `make`, the target type, and the
// expected code and value (as text for BSTR, as a number otherwise).
struct Coercion {
  // Printed when a check fails, to tell which row of the table it was.
  const char* what;
  // The rows use lambdas without captures, which convert to a plain function pointer. Anything
  // they point at must therefore be global.
  void (*make)(VARIANT*);
  VARTYPE target;
  // When this is a failure code, the test stops after checking the target's tag, and number and
  // text are not read.
  HRESULT hr;
  // A double holds every 32-bit integer exactly, so one field serves the VT_I4, VT_I2 and VT_BOOL
  // targets.
  double number;
  // Read only for VT_BSTR targets; the other rows leave it null.
  const char16_t* text;
};

// Allocates a new string and overwrites the variant without clearing it, so the variant must not
// already own anything. Afterwards the variant owns the string.
void Text(VARIANT* v, const char16_t* t) {
  v->vt = VT_BSTR;
  v->u.bstrVal = SysAllocString(t);
}

// By-reference rows store the address of this and of g_inner, so both need to outlive the lambda
// that fills the variant.
int32_t g_long = 77;
VARIANT g_inner;

// Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, -1.5 gives -2. The range applies
// to the rounded value, so 2147483647.4 still fits as 2147483647, while 2147483647.5 would round
// to 2147483648 and overflows. True is -1 as a number, and a nonzero number such as 5 also becomes
// -1 as a bool.
const Coercion kCoercions[] = {
    {"numeric text", [](VARIANT* v) { Text(v, u"42"); }, VT_I4, S_OK, 42, nullptr},
    {"text with blanks and sign", [](VARIANT* v) { Text(v, u" +7 "); }, VT_I4, S_OK, 7, nullptr},
    {"text half to even down", [](VARIANT* v) { Text(v, u"2.5"); }, VT_I4, S_OK, 2, nullptr},
    {"text half to even up", [](VARIANT* v) { Text(v, u"3.5"); }, VT_I4, S_OK, 4, nullptr},
    {"negative text half", [](VARIANT* v) { Text(v, u"-1.5"); }, VT_I4, S_OK, -2, nullptr},
    {"non-numeric text", [](VARIANT* v) { Text(v, u"12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, 0,
     nullptr},
    {"empty text", [](VARIANT* v) { Text(v, u""); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"non-ASCII digits", [](VARIANT* v) { Text(v, u"\uFF11"); }, VT_I4, DISP_E_TYPEMISMATCH, 0,
     nullptr},
    {"text too big", [](VARIANT* v) { Text(v, u"2147483648"); }, VT_I4, DISP_E_OVERFLOW, 0,
     nullptr},
    {"text beyond double", [](VARIANT* v) { Text(v, u"1e400"); }, VT_I4, DISP_E_OVERFLOW, 0,
     nullptr},
    {"double 0.5", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 0.5; }, VT_I4, S_OK, 0, nullptr},
    {"double 1.5", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 1.5; }, VT_I4, S_OK, 2, nullptr},
    {"double 2.5", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 2.5; }, VT_I4, S_OK, 2, nullptr},
    {"double -1.5", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = -1.5; }, VT_I4, S_OK, -2,
     nullptr},
    {"double at the top", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 2147483647.4; }, VT_I4,
     S_OK, 2147483647, nullptr},
    {"double too big", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 2147483647.5; }, VT_I4,
     DISP_E_OVERFLOW, 0, nullptr},
    {"double NaN", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = std::nan(""); }, VT_I4,
     DISP_E_OVERFLOW, 0, nullptr},
    {"empty to integer", [](VARIANT* v) { v->vt = VT_EMPTY; }, VT_I4, S_OK, 0, nullptr},
    {"null to integer", [](VARIANT* v) { v->vt = VT_NULL; }, VT_I4, DISP_E_TYPEMISMATCH, 0,
     nullptr},
    {"true to integer", [](VARIANT* v) { v->vt = VT_BOOL, v->u.boolVal = VARIANT_TRUE; }, VT_I4,
     S_OK, -1, nullptr},
    {"32-bit to 16-bit overflow", [](VARIANT* v) { v->vt = VT_I4, v->u.lVal = 70000; }, VT_I2,
     DISP_E_OVERFLOW, 0, nullptr},
    {"by reference", [](VARIANT* v) { v->vt = VT_BYREF | VT_I4, v->u.plVal = &g_long; }, VT_I4,
     S_OK, 77, nullptr},
    {"variant by reference",
     [](VARIANT* v) {
       // Each run allocates a new string here; the end of the test body frees it.
       Text(&g_inner, u"9");
       v->vt = VT_BYREF | VT_VARIANT, v->u.pvarVal = &g_inner;
     },
     VT_I4, S_OK, 9, nullptr},
    {"null pointer by reference",
     [](VARIANT* v) { v->vt = VT_BYREF | VT_I4, v->u.plVal = nullptr; }, VT_I4, E_INVALIDARG, 0,
     nullptr},
    {"unknown tag", [](VARIANT* v) { v->vt = 0x7F; }, VT_I4, DISP_E_BADVARTYPE, 0, nullptr},
    {"integer to text", [](VARIANT* v) { v->vt = VT_I4, v->u.lVal = -123; }, VT_BSTR, S_OK, 0,
     u"-123"},
    {"double to text", [](VARIANT* v) { v->vt = VT_R8, v->u.dblVal = 1.5; }, VT_BSTR, S_OK, 0,
     u"1.5"},
    {"empty to text", [](VARIANT* v) { v->vt = VT_EMPTY; }, VT_BSTR, S_OK, 0, u""},
    {"bool to text", [](VARIANT* v) { v->vt = VT_BOOL, v->u.boolVal = VARIANT_TRUE; }, VT_BSTR,
     S_OK, 0, u"True"},
    {"null to text", [](VARIANT* v) { v->vt = VT_NULL; }, VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"null BSTR to text", [](VARIANT* v) { v->vt = VT_BSTR, v->u.bstrVal = nullptr; }, VT_BSTR,
     S_OK, 0, u""},
    {"text to bool", [](VARIANT* v) { Text(v, u"false"); }, VT_BOOL, S_OK, 0, nullptr},
    {"number to bool", [](VARIANT* v) { v->vt = VT_I4, v->u.lVal = 5; }, VT_BOOL, S_OK, -1,
     nullptr},
};

// Holds no state; it only fixes the parameter type for the table-driven test.
class ComCoercion : public ::testing::TestWithParam<Coercion> {};

TEST_P(ComCoercion, FollowsThePlatformRules) {
  const Coercion& c = GetParam();
  Variant src, dest;
  c.make(src.get());
  // Source and target are separate variants here; coercion in place has its own test below.
  const HRESULT hr = VariantChangeType(dest.get(), src.get(), 0, c.target);
  ASSERT_EQ(hr, c.hr) << c.what;
  // A failed coercion must leave the target empty, with no half-converted value in it.
  if (FAILED(hr)) {
    EXPECT_EQ(dest->vt, VT_EMPTY) << c.what;
    return;
  }
  // The tag has to be right before a union member is read, otherwise the switch below would look
  // at the wrong one.
  ASSERT_EQ(dest->vt, c.target) << c.what;
  switch (c.target) {
    case VT_I4:
      EXPECT_EQ(dest->u.lVal, c.number) << c.what;
      break;
    case VT_I2:
      EXPECT_EQ(dest->u.iVal, c.number) << c.what;
      break;
    case VT_BOOL:
      EXPECT_EQ(dest->u.boolVal, c.number) << c.what;
      break;
    case VT_BSTR:
      EXPECT_EQ(BstrText(dest->u.bstrVal), c.text) << c.what;
      break;
    default:
      // A new row whose target type has no case above fails here instead of passing without a
      // value check.
      FAIL();
  }
  // The source only points at g_inner, and clearing a by-reference variant does not touch its
  // target, so the string inside has to be freed separately.
  if ((src->vt & VT_BYREF) && src->vt == (VT_BYREF | VT_VARIANT)) VariantClear(&g_inner);
}

// Makes one test per row, numbered by position in the table.
INSTANTIATE_TEST_SUITE_P(Table, ComCoercion, ::testing::ValuesIn(kCoercions));

TEST(ComVariant, CopyIsDeepAndCoercionInPlaceKeepsSourceOnFailure) {
  Variant a, b;
  Text(a.get(), u"hello");
  ASSERT_EQ(VariantCopy(b.get(), a.get()), S_OK);
  // Different pointers show a second allocation. With a shared one, clearing both variants would
  // free the same string twice.
  EXPECT_NE(b->u.bstrVal, a->u.bstrVal);
  EXPECT_EQ(BstrText(b->u.bstrVal), u"hello");

  // In place: a failure leaves the source as it was.
  EXPECT_EQ(VariantChangeType(a.get(), a.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  // The tag is asserted first because the next line reads the string member.
  ASSERT_EQ(a->vt, VT_BSTR);
  EXPECT_EQ(BstrText(a->u.bstrVal), u"hello");

  // A by-reference variant owns nothing: clearing it leaves the target alone.
  int32_t target = 5;
  VARIANT ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.u.plVal = &target;
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(ref.vt, VT_EMPTY);
  EXPECT_EQ(target, 5);

  VARIANT bad;
  VariantInit(&bad);
  // A reference needs a pointee type, and VT_NULL has no value to point at, so this tag
  // combination is rejected.
  bad.vt = VT_BYREF | VT_NULL;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComSafeArray, BoundsElementsAndLocks) {
  // Three elements from -5 give the indexes -5, -4 and -3; the upper bound is -5 + 3 - 1 = -3.
  SafeArray owned(SafeArrayCreateVector(VT_I2, -5, 3));
  SAFEARRAY* a = owned.get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  EXPECT_EQ(a->cbElements, 2u);
  int32_t lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(a, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
  EXPECT_EQ(lb, -5);
  EXPECT_EQ(ub, -3);
  // Dimensions are numbered from 1, so both 0 and 2 are out of range for a one-dimensional array.
  EXPECT_EQ(SafeArrayGetLBound(a, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(a, 2, &ub), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(a, 1, nullptr), E_INVALIDARG);

  const int16_t v = -12345;
  // The last valid index: -3 - (-5) = 2, so the value lands in the third slot.
  int32_t index = -3;
  ASSERT_EQ(SafeArrayPutElement(a, &index, &v), S_OK);
  EXPECT_EQ(static_cast<int16_t*>(a->pvData)[2], v);  // (i - lower bound) * size
  int16_t got = 0;
  ASSERT_EQ(SafeArrayGetElement(a, &index, &got), S_OK);
  EXPECT_EQ(got, v);
  // One below the lower bound; -2 further down is one above the upper bound.
  index = -6;
  EXPECT_EQ(SafeArrayGetElement(a, &index, &got), DISP_E_BADINDEX);
  index = -2;
  EXPECT_EQ(SafeArrayPutElement(a, &index, &v), DISP_E_BADINDEX);

  ASSERT_EQ(SafeArrayLock(a), S_OK);
  // The refused destroy leaves the array intact, which is why the unlock after it still works. A
  // second unlock has no lock left to undo.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnlock(a), S_OK);
  EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);
  // Ownership is released first so that the wrapper does not destroy the array again.
  EXPECT_EQ(SafeArrayDestroy(owned.release()), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);

  // Each bound is an element count followed by a lower bound: the first dimension runs from 1 to
  // 2, the second from -1 to 1.
  const SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
  SafeArray owned_m(SafeArrayCreate(VT_I2, 2, bounds));
  SAFEARRAY* m = owned_m.get();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(SafeArrayGetDim(m), 2u);
  EXPECT_EQ(SafeArrayGetUBound(m, 2, &ub), S_OK);
  EXPECT_EQ(ub, 1);
  // The offsets from the lower bounds are 1 and 2. With two elements in the first dimension the
  // slot is 1 + 2 * 2 = 5, the last of six.
  const int32_t at[2] = {2, 1};
  EXPECT_EQ(SafeArrayPutElement(m, at, &v), S_OK);
  EXPECT_EQ(static_cast<int16_t*>(m->pvData)[5], v);  // first dimension fastest
  EXPECT_EQ(SafeArrayDestroy(owned_m.release()), S_OK);

  EXPECT_EQ(SafeArrayCreateVector(VT_DISPATCH, 0, 1), nullptr);
}

TEST(ComGuid, TextRoundTripAndRejects) {
  // Room for 32 hex digits, four hyphens, two braces and the terminator.
  char text[39];
  QuenlorStringFromGUID(&IID_IDispatch, text);
  EXPECT_STREQ(text, "{00020400-0000-0000-C000-000000000046}");
  GUID g;
  // Lower-case digits are accepted as well; the comparison is on the binary value.
  ASSERT_EQ(QuenlorGUIDFromString("{6b0e3a52-1c4d-4f7a-9e21-3d5c8a7b1f02}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(&g, &CLSID_Users));
  // In turn: empty, no braces, a letter that is not a hex digit, text after the closing brace, and
  // a plus sign where a hyphen belongs.
  for (const char* bad :
       {"", "6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02", "{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F0G}",
        "{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}x", "{6B0E3A52+1C4D-4F7A-9E21-3D5C8A7B1F02}"}) {
    EXPECT_EQ(QuenlorGUIDFromString(bad, &g), E_INVALIDARG) << bad;
  }
}

TEST(ComTypeLib, ParsesTheTextFormAndRejectsDamage) {
  // A func line belongs to the interface above it, and its parameters are written as name:type,
  // with type parts joined by a bar.
  const std::string text =
      "library L 2.3 {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F01} The L library\n"
      "interface I {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F03} dual hidden\n"
      "func F 0x60030003 method EMPTY a:BSTR b:BYREF|ARRAY|I2\n"
      "func G 7 propget I4\n"
      "coclass C {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02} creatable\n"
      "implements I\n";
  com::Ptr<IQuenlorTypeLib> lib;
  ASSERT_EQ(QuenlorCreateTypeLibFromText(text.data(), text.size(), lib.out()), S_OK);
  Bstr name, doc;
  uint16_t major = 0, minor = 0;
  uint32_t count = 0;
  ASSERT_EQ(lib->lpVtbl->GetLibAttr(lib.get(), name.out(), nullptr, &major, &minor), S_OK);
  ASSERT_EQ(lib->lpVtbl->GetDocString(lib.get(), doc.out()), S_OK);
  EXPECT_EQ(name.text(), u"L");
  EXPECT_EQ(doc.text(), u"The L library");
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 3);
  ASSERT_EQ(lib->lpVtbl->GetTypeInfoCount(lib.get(), &count), S_OK);
  // The interface and the coclass each count as a type.
  EXPECT_EQ(count, 2u);

  com::Ptr<IQuenlorTypeInfo> info;
  ASSERT_EQ(lib->lpVtbl->GetTypeInfoOfGuid(lib.get(), &IID__Users, info.out()), S_OK);
  int32_t kind = -1;
  uint32_t flags = 0, params = 0, invkind = 0;
  EXPECT_EQ(info->lpVtbl->GetTypeAttr(info.get(), &kind, &flags), S_OK);
  EXPECT_EQ(kind, QUENLOR_TKIND_INTERFACE);
  EXPECT_EQ(flags, unsigned{QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_HIDDEN});
  DISPID id = 0;
  VARTYPE result = 0, pvt = 0;
  // Members and parameters are indexed from 0, and output pointers the caller does not need may be
  // null.
  ASSERT_EQ(info->lpVtbl->GetMember(info.get(), 0, nullptr, &id, &invkind, &result, &params), S_OK);
  EXPECT_EQ(id, 0x60030003);
  EXPECT_EQ(params, 2u);
  ASSERT_EQ(info->lpVtbl->GetParam(info.get(), 0, 1, nullptr, &pvt), S_OK);
  EXPECT_EQ(pvt, VT_BYREF | VT_ARRAY | VT_I2);
  // F has parameters 0 and 1, so 2 is just past the end; the same holds for member 2 below.
  EXPECT_EQ(info->lpVtbl->GetParam(info.get(), 0, 2, nullptr, &pvt), DISP_E_BADINDEX);
  EXPECT_EQ(info->lpVtbl->GetMember(info.get(), 2, nullptr, nullptr, nullptr, nullptr, nullptr),
            DISP_E_BADINDEX);
  // Starts at a value no member has, so the 1 below must come from the call. Lower-case g finds G
  // because names match without regard to case.
  uint32_t index = 9;
  EXPECT_EQ(info->lpVtbl->FindMember(info.get(), u"g", &index), S_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(info->lpVtbl->FindMember(info.get(), u"H", &index), DISP_E_UNKNOWNNAME);

  // In turn: empty text, an interface with no library line before it, a malformed GUID, a func
  // outside an interface, and an unknown type name.
  for (const char* bad :
       {"", "interface I {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F03}\n", "library L 1.0 {nope} x\n",
        "library L 1.0 {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F01} x\nfunc F 1 method I4\n",
        "library L 1.0 {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F01} x\n"
        "interface I {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F03}\nfunc F 1 method WHAT\n"}) {
    com::Ptr<IQuenlorTypeLib> damaged;
    EXPECT_EQ(QuenlorCreateTypeLibFromText(bad, std::strlen(bad), damaged.out()), E_INVALIDARG)
        << bad;
    // A rejected text must not leave a partly built library behind.
    EXPECT_FALSE(damaged);
  }
  EXPECT_EQ(QuenlorLoadTypeLib("/nonexistent/libQuenlor.so", lib.out()), E_FAIL);
}

// Writes the machine's HKEY_LOCAL_MACHINE hive.
void WriteHive(const testing::TempRoot& root, const std::string& body) {
  // The header line and the blank line after it come first, so callers pass only keys and values.
  root.Write("registry/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n\n" + body);
}

TEST(ComActivation, UnregisteredOrUnsafeEntriesAreNotClasses) {
  testing::TempRoot root;
  // Starts non-null so that a call which leaves it untouched differs from one that sets it to
  // null.
  void* out = reinterpret_cast<void*>(1);
  // No registry at all.
  EXPECT_TRUE(FailedWithNull(QuenlorCreateInstanceByProgID("Quenlor.Users", &IID_IUnknown, &out),
                             &out, REGDB_E_CLASSNOTREG));
  EXPECT_FALSE(std::filesystem::exists(root / "registry"));  // a lookup writes nothing

  // Three broken chains: Rel.Path leads to a server path without a directory, Bad.Clsid holds text
  // that is no GUID, and Missing.File names an absolute path that does not exist.
  WriteHive(root,
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Rel.Path\\CLSID]\n"
            "@=\"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Bad.Clsid\\CLSID]\n"
            "@=\"not a guid\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}"
            "\\InprocServer32]\n"
            "@=\"libQuenlor.so\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Missing.File\\CLSID]\n"
            "@=\"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F09}\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F09}"
            "\\InprocServer32]\n"
            "@=\"/nonexistent/libX.so\"\n");
  CLSID clsid;
  // The ProgID itself resolves, so the activation failure for Rel.Path below comes from the server
  // entry and not from the name.
  EXPECT_EQ(QuenlorCLSIDFromProgID("Rel.Path", &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(&clsid, &CLSID_Users));
  // The last name is a key path, which must not be followed as if it were a ProgID.
  for (const char* progid : {"Rel.Path", "Bad.Clsid", "Missing.File", "Unknown.Thing", "",
                             "Software\\Classes\\Rel.Path"}) {
    EXPECT_TRUE(FailedWithNull(QuenlorCreateInstanceByProgID(progid, &IID_IUnknown, &out), &out,
                               REGDB_E_CLASSNOTREG))
        << progid;
  }
  EXPECT_EQ(QuenlorCreateInstanceByProgIDW(u"Unknown.Thing", &IID_IUnknown, &out),
            REGDB_E_CLASSNOTREG);
  // A null output pointer is reported as such, even though this class could not be activated
  // anyway.
  EXPECT_EQ(QuenlorCreateInstanceByProgID("Rel.Path", &IID_IUnknown, nullptr), E_POINTER);

  // A damaged hive is a failed lookup, not a crash.
  root.Write("registry/HKEY_LOCAL_MACHINE.reg", "this is not a hive\n[[[\n");
  EXPECT_EQ(QuenlorCreateInstanceByProgID("Rel.Path", &IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  // Every activation above failed, so this runs with no object from this test alive.
  QuenlorFreeUnusedLibraries();
}

}  // namespace
}  // namespace quenlor
