// The component library at its binary boundary: exports, class factory,
// IUnknown rules, reference counts and DllCanUnloadNow, the _Users vtable
// and Invoke (coercions and errors), the result-set objects, the type
// description, the apartment rule and registration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dll/Quenlor/com/registration_entries.h"
#include "platform/com/com_util.h"
#include "platform/registry/registry.h"
#include "quenlor/quenlor_com.h"
#include "quenlor/version.hpp"
#include "tests/com_support.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using com::Bstr;
using com::BstrText;
using com::ExcepInfo;
using com::Ptr;
using com::SafeArray;
using com::Variant;
using testing::Args;
using testing::Component;
using testing::FailedWithNull;
using testing::NewUsers;
using testing::Raised;
using testing::TempRoot;

// Invokes a member of `obj` as a method (flags 1 unless told).
HRESULT Call(void* obj, DISPID id, Args& args, VARIANT* result, EXCEPINFO* ex = nullptr,
             uint32_t* argerr = nullptr, uint16_t flags = DISPATCH_METHOD) {
  // The void pointer lets a _Users* come in without a cast. Reading it as IDispatch works only
  // while the _Users table begins with the IDispatch slots in their order, which other tests here
  // rely on too when they reinterpret users_.
  auto* d = static_cast<IDispatch*>(obj);
  // The reserved interface identifier has to be GUID_NULL. InvokeRejectsMalformedCalls shows that
  // another value is refused with DISP_E_UNKNOWNINTERFACE before the member is looked at, so a
  // change here would fail every test that goes through this helper.
  return d->lpVtbl->Invoke(d, id, &GUID_NULL, 0, flags, args.params(), result, ex, argerr);
}

// Compares the dynamic symbol table with a fixed set, in both directions: a lost entry point
// fails, and so does an extra symbol that leaks out because its visibility was not restricted.
TEST(ComExports, ExactlyTheFourEntryPoints) {
  std::string out;
  ASSERT_EQ(testing::Run("nm -D --defined-only " + testing::kComponentPath, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The symbol name is the last field of an nm line: from "0000000000001139 T DllCanUnloadNow"
    // the text after the last space is kept. A line without a space carries no such field and is
    // passed over.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) names.insert(line.substr(space + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject",
                                          "DllRegisterServer", "DllUnregisterServer"}));
}

// Walks from the class object to an instance and then to each of its interfaces. The references
// are kept balanced all the way, so the last Release can be checked against exactly zero.
TEST(ComFactory, ClassObjectAndUnknownRules) {
  TempRoot root;
  const Component& c = Component::Get();
  // A non-null start value, so that a failing call which leaves the pointer alone can be told from
  // one that clears it.
  void* out = reinterpret_cast<void*>(1);
  // An interface identifier stands in the place of the class identifier: a well-formed GUID that
  // names no class of the library.
  EXPECT_TRUE(FailedWithNull(c.get_class_object(&IID__Users, &IID_IClassFactory, &out), &out,
                             CLASS_E_CLASSNOTAVAILABLE));
  EXPECT_EQ(c.get_class_object(&CLSID_Users, &IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      c.get_class_object(&CLSID_Users, &IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  // The dummy outer object has a null table. The factory must therefore refuse aggregation without
  // calling into it; a QueryInterface or AddRef on it would crash.
  IUnknown outer_dummy{};
  EXPECT_TRUE(FailedWithNull(
      factory->lpVtbl->CreateInstance(factory, &outer_dummy, &IID_IUnknown, &out), &out,
      CLASS_E_NOAGGREGATION));
  // IClassFactory is known to the library, since the class object answers it, but it is not an
  // interface of the instance. The request has to fail on the instance's own list of interfaces.
  EXPECT_TRUE(FailedWithNull(
      factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IClassFactory, &out), &out,
      E_NOINTERFACE));

  IUnknown* unk = nullptr;
  ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IUnknown,
                                            reinterpret_cast<void**>(&unk)),
            S_OK);
  // The factory goes first on purpose of the checks below: an instance has to go on working
  // without the class object that made it.
  factory->lpVtbl->Release(factory);

  // Every interface answers IUnknown with the same pointer; what succeeds
  // once succeeds again.
  IDispatch* disp = nullptr;
  // Each successful QueryInterface adds a reference, so after the two calls below the object is
  // held three times: by unk, disp and users.
  _Users* users = nullptr;
  ASSERT_EQ(unk->lpVtbl->QueryInterface(unk, &IID_IDispatch, reinterpret_cast<void**>(&disp)),
            S_OK);
  ASSERT_EQ(disp->lpVtbl->QueryInterface(disp, &IID__Users, reinterpret_cast<void**>(&users)),
            S_OK);
  // Asks the same questions through all three pointers, because the answer may not depend on the
  // interface the caller happens to hold.
  for (IUnknown* from :
       {unk, reinterpret_cast<IUnknown*>(disp), reinterpret_cast<IUnknown*>(users)}) {
    void* identity = nullptr;
    ASSERT_EQ(from->lpVtbl->QueryInterface(from, &IID_IUnknown, &identity), S_OK);
    // COM defines object identity by the IUnknown pointer, so clients compare these addresses to
    // learn whether two interfaces belong to one object. The reference gained by the query is
    // given back on the next line to keep the count at three.
    EXPECT_EQ(identity, unk);
    static_cast<IUnknown*>(identity)->lpVtbl->Release(static_cast<IUnknown*>(identity));
    out = reinterpret_cast<void*>(1);
    EXPECT_TRUE(FailedWithNull(from->lpVtbl->QueryInterface(from, &IID_IClassFactory, &out), &out,
                               E_NOINTERFACE));
    EXPECT_EQ(from->lpVtbl->QueryInterface(from, &IID_IUnknown, nullptr), E_POINTER);
  }
  users->lpVtbl->Release(users);
  disp->lpVtbl->Release(disp);
  // Zero here proves more than the last release: each reference handed out in the loop was counted
  // once, and the failed queries added none. A single surplus AddRef would show up as 1.
  EXPECT_EQ(unk->lpVtbl->Release(unk), 0u);
}

TEST(ComFactory, CanUnloadOnlyWhenNothingLives) {
  TempRoot root;
  const Component& c = Component::Get();
  // The count behind this answer belongs to the library, not to this test. An object leaked by an
  // earlier test in the same process would make this first check fail.
  EXPECT_EQ(c.can_unload_now(), S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      c.get_class_object(&CLSID_Users, &IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  EXPECT_EQ(c.can_unload_now(), S_FALSE);  // a held factory keeps the library
  // Locks and references both keep the library loaded. The lock is taken while the factory is
  // held, and the reference is then dropped, so that the S_FALSE after it can come from the lock
  // alone.
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 1), S_OK);
  factory->lpVtbl->Release(factory);
  EXPECT_EQ(c.can_unload_now(), S_FALSE);  // the lock
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 0), S_OK);
  EXPECT_EQ(c.can_unload_now(), S_OK);
  // An unlock without a lock does not make a later lock disappear.
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 0), S_OK);
  // The surplus unlock before this must stop at zero. If the count went to -1, this lock would
  // bring it back to 0 and the library would report itself free to unload while a client holds a
  // lock.
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 1), S_OK);
  EXPECT_EQ(c.can_unload_now(), S_FALSE);
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 0), S_OK);

  _Users* users = NewUsers();
  ASSERT_NE(users, nullptr);
  // A new object starts with one reference, so AddRef gives 2 and the releases give 1 and 0. The
  // library may be unloaded only after the last of them, which the checks around the final Release
  // pin down.
  EXPECT_EQ(users->lpVtbl->AddRef(users), 2u);
  EXPECT_EQ(users->lpVtbl->Release(users), 1u);
  EXPECT_EQ(c.can_unload_now(), S_FALSE);
  EXPECT_EQ(users->lpVtbl->Release(users), 0u);
  EXPECT_EQ(c.can_unload_now(), S_OK);
}

// A Users object on a machine without a database.
class ComUsersNoDatabase : public ::testing::Test {
 protected:
  // Nothing runs the init command here, unlike in ComWithDatabase. The object can still be
  // created; its database operations fail through their result values, and the text operations
  // work as usual.
  void SetUp() override {
    users_ = NewUsers();
    ASSERT_NE(users_, nullptr);
  }
  void TearDown() override {
    if (users_ != nullptr) users_->lpVtbl->Release(users_);
    // Makes each test on this fixture a leak check as well. The test body's own Variant, Ptr and
    // Args objects are destroyed before TearDown runs, so whatever still holds the library at this
    // point was not released.
    EXPECT_EQ(Component::Get().can_unload_now(), S_OK);
  }
  TempRoot root_;
  _Users* users_ = nullptr;
};

TEST_F(ComUsersNoDatabase, VtableOperationsAndBadPointers) {
  Bstr out;
  ASSERT_EQ(users_->lpVtbl->UnUserCode(users_, nullptr, out.out()),
            S_OK);  // a null BSTR is the empty text
  EXPECT_EQ(SysStringLen(out.get()), 0u);
  // The text holds a character outside ASCII, to show that the conversion returns it unchanged and
  // does not drop or replace it.
  const Bstr owned_in(u"p\u00E4ss");
  BSTR in = owned_in.get();
  ASSERT_EQ(users_->lpVtbl->CharToDBCS(users_, in, out.out()), S_OK);
  EXPECT_EQ(out.text(), u"p\u00E4ss");

  // Two channels of failure are kept apart: the HRESULT stays S_OK because the call itself was
  // well formed, and the missing database is reported in the result. Callers that look only at the
  // HRESULT would take these calls for successes.
  int32_t result = 0;
  EXPECT_EQ(users_->lpVtbl->CheckUser(users_, in, nullptr, &result), S_OK);
  EXPECT_EQ(result, QUENLOR_FAILURE);
  EXPECT_EQ(users_->lpVtbl->AddUser(users_, in, in, 1, &result), S_OK);
  EXPECT_EQ(result, QUENLOR_FAILURE);
  EXPECT_EQ(users_->lpVtbl->UpdateUser(users_, 1, in, in, 1, &result), S_OK);
  EXPECT_EQ(result, QUENLOR_FAILURE);
  EXPECT_EQ(users_->lpVtbl->DelUser(users_, 1, &result), S_OK);
  EXPECT_EQ(result, QUENLOR_FAILURE);
  // The bogus start pointer shows that GetUsers stores null when it has no set to give. With S_OK
  // as the return value, null is the caller's only sign that there is nothing to walk.
  IDispatch* set = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(users_->lpVtbl->GetUsers(users_, &set), S_OK);
  EXPECT_EQ(set, nullptr);

  // A null output pointer is the one thing in this test that the HRESULT itself reports, and it is
  // E_POINTER whichever member is called.
  EXPECT_EQ(users_->lpVtbl->UnUserCode(users_, in, nullptr), E_POINTER);
  EXPECT_EQ(users_->lpVtbl->CheckUser(users_, in, in, nullptr), E_POINTER);
  EXPECT_EQ(users_->lpVtbl->GetUsers(users_, nullptr), E_POINTER);
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, in, nullptr), E_POINTER);
}

// A variant by reference holding *inner, as script callers pass variables.
VARIANT RefTo(VARIANT* inner) {
  // The result only borrows *inner, which must live until the call is over. Clearing a
  // by-reference variant does not free what it points at, so Args can take the result while the
  // caller keeps the ownership of the inner variant and its array.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.u.pvarVal = inner;
  return ref;
}

TEST_F(ComUsersNoDatabase, CharToDBCSExtThroughBothPaths) {
  const Bstr owned_text(u"ab\u4E2D");
  BSTR text = owned_text.get();
  // Lower bound 1: laid out from the first element all the same.
  SafeArray a(SafeArrayCreateVector(VT_I2, 1, 8));
  ASSERT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, a.slot()), S_OK);
  // Taken once and read again after the Invoke call further down, which fills the same array. This
  // holds only as long as the callee writes into the existing elements and does not replace the
  // array's data.
  const auto* e = static_cast<const int16_t*>(a->pvData);
  EXPECT_EQ(e[0], 3);
  // Layout for a text of n characters: element 0 is n, elements 1 to n are the characters, element
  // n + 1 is the key, and the rest is filled with values of at least 1. Here n is 3, so the key is
  // element 4 and the filling starts at element 5.
  const uint16_t k = static_cast<uint16_t>(e[4]);
  EXPECT_GE(k, 1);
  EXPECT_LE(k, 32767);
  // A character is recovered by complementing the element and applying XOR with the key. With key
  // 1, 0x4E2D is stored as the complement of 0x4E2C, which is 0xB1D3, and the expression gives
  // 0x4E2D back. The casts to 16 bits are needed because the operators work on int and would
  // otherwise leave high bits set.
  EXPECT_EQ(static_cast<uint16_t>(~static_cast<uint16_t>(e[3]) ^ k), 0x4E2D);
  for (int i = 5; i < 8; ++i) EXPECT_GE(e[i], 1);

  // Too short: the error status, and what was written stays written.
  SafeArray short_one(SafeArrayCreateVector(VT_I2, 0, 3));
  // Three characters need five elements: the length, the characters and the key. With three
  // elements the call runs out of room, but element 0 has been written by then, so a caller must
  // not expect an untouched array after this error.
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, short_one.slot()), QUENLOR_E_SUBSCRIPT);
  EXPECT_EQ(static_cast<int16_t*>(short_one->pvData)[0], 3);
  // Unallocated, two-dimensional, too high an upper bound, wrong element type.
  SAFEARRAY* none = nullptr;
  // The slot itself is valid and holds a null array, as an array variable does before it is
  // dimensioned. That is a subscript error, not E_POINTER.
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, &none), QUENLOR_E_SUBSCRIPT);
  // Sixteen elements would be plenty for this text, so the refusal comes from the number of
  // dimensions and not from the size.
  const SAFEARRAYBOUND two[2] = {{4, 0}, {4, 0}};
  SafeArray matrix(SafeArrayCreate(VT_I2, 2, two));
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, matrix.slot()), QUENLOR_E_SUBSCRIPT);
  // Eight elements from 32760 on end at 32760 + 8 - 1 = 32767, the largest signed 16-bit number.
  // An upper bound of exactly that value is already refused, although the array has room for the
  // text.
  SafeArray high(SafeArrayCreateVector(VT_I2, 32760, 8));
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, high.slot()), QUENLOR_E_OVERFLOW);
  // The size would do here too, but elements of 32 bits do not fit the 16-bit layout. The type
  // fault has a code of its own, apart from the subscript and overflow errors.
  SafeArray wide(SafeArrayCreateVector(VT_I4, 0, 8));
  EXPECT_EQ(users_->lpVtbl->CharToDBCSExt(users_, text, wide.slot()), DISP_E_TYPEMISMATCH);

  // Through Invoke: the array by reference, or a variant by reference
  // holding it; run-time errors as DISP_E_EXCEPTION with excepinfo.
  {
    // The same array as in the direct call, now passed as an array by reference. The new text also
    // has three characters, so the key is found in element 4 again, and the first character is
    // read back from element 1.
    Args args;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_ARRAY | VT_I2;
    ref.u.pparray = a.slot();
    args.Text(u"xyz").Raw(ref);
    ASSERT_EQ(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr), S_OK);
    EXPECT_EQ(e[0], 3);
    EXPECT_EQ(static_cast<uint16_t>(~static_cast<uint16_t>(e[1]) ^ static_cast<uint16_t>(e[4])),
              u'x');
  }
  {
    // The holder borrows the array from short_one and is never cleared itself. Only short_one
    // destroys the array, which keeps it from being freed twice.
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_I2;
    holder.u.parray = short_one.get();
    Args args;
    // Four characters need six elements and the array has three, so the member fails with its
    // run-time error, which Invoke has to wrap in the exception record.
    args.Text(u"abcd").Raw(RefTo(&holder));
    ExcepInfo ex;
    // The value 77 is a marker. A run-time error of the member is not the fault of a particular
    // argument, so Invoke must leave the index as it was.
    uint32_t argerr = 77;
    EXPECT_TRUE(Raised(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr, ex.get(), &argerr),
                       ex, QUENLOR_E_SUBSCRIPT, u"Subscript out of range", u"Quenlor.Users"));
    EXPECT_EQ(argerr, 77u);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_I2);  // the argument keeps its type
  }
  {
    // Reuses the array that ends at 32767: the one-character text would fit easily, so the
    // overflow depends on the bounds alone. The same arguments serve for two calls, which shows
    // that a failed call does not use them up.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_ARRAY | VT_I2;
    ref.u.pparray = high.slot();
    Args args;
    args.Text(u"a").Raw(ref);
    ExcepInfo ex;
    EXPECT_TRUE(Raised(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr, ex.get()), ex,
                       QUENLOR_E_OVERFLOW, u"Overflow"));
    // A null excepinfo is allowed.
    EXPECT_EQ(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr, nullptr), DISP_E_EXCEPTION);
  }
  {
    // An array passed by value cannot be written back.
    SafeArray copy;
    // A real copy is needed because Args takes ownership of a by-value array. Handing over the
    // array of `a` itself would have two owners destroy it.
    ASSERT_EQ(SafeArrayCopy(a.get(), copy.out()), S_OK);
    VARIANT byval;
    VariantInit(&byval);
    byval.vt = VT_ARRAY | VT_I2;
    byval.u.parray = copy.release();  // the Args own it now
    Args args;
    args.Text(u"a").Raw(byval);
    uint32_t argerr = 77;
    EXPECT_EQ(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr, nullptr, &argerr),
              DISP_E_TYPEMISMATCH);
    // Arguments are numbered from the last one, so 0 is the array and the text before it would be
    // 1.
    EXPECT_EQ(argerr, 0u);
  }
  {
    // A script's array (Dim a(3)) arrives as a variant by reference holding
    // an array of variants: its elements are not 16-bit integers and the
    // callee may not change their type, so it is a type mismatch and the
    // array is left alone.
    VARIANT elements[4];
    for (VARIANT& element : elements) VariantInit(&element);
    // The descriptor and its elements live on the stack, so nothing may ever try to destroy them.
    // Passing the holder by reference through RefTo ensures that Args does not. Dim a(3) has the
    // indexes 0 to 3, hence four elements.
    SAFEARRAY variants{};
    variants.cDims = 1;
    variants.cbElements = sizeof(VARIANT);
    variants.pvData = elements;
    variants.rgsabound[0] = {4, 0};
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.u.parray = &variants;
    Args args;
    args.Text(u"abc").Raw(RefTo(&holder));
    uint32_t argerr = 77;
    EXPECT_EQ(Call(users_, DISPID_Users_CharToDBCSExt, args, nullptr, nullptr, &argerr),
              DISP_E_TYPEMISMATCH);
    // The mismatch is blamed on the array, which is the last argument and so has index 0. The
    // checks after it show that the type test comes before any write: holder and elements are as
    // they were.
    EXPECT_EQ(argerr, 0u);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_VARIANT);
    for (const VARIANT& element : elements) EXPECT_EQ(element.vt, VT_EMPTY);
  }
}

// One Invoke case against a Users object without a database.
struct InvokeCase {
  // Only a label for failure messages; it has no part in the call.
  const char* what;
  DISPID dispid;
  // Flags as Invoke takes them: 1 calls a method, 2 reads a property, 4 writes one, and 3 is the
  // mix of the first two that a script sends when it cannot tell which it needs.
  uint16_t flags;
  // A function and not a ready list, so that each run builds and owns fresh arguments. The lambdas
  // in the table must stay without captures, or they no longer convert to this pointer type.
  void (*args)(Args&);
  HRESULT hr;
  // Counted from the last argument backwards: of three arguments, the last is 0 and the first is
  // 2.
  uint32_t argerr;  // 99: untouched
  VARTYPE result_vt;
  // Compared only when result_vt is VT_I4, while text is compared only for VT_BSTR. For the other
  // result types both are ignored and hold 0 and null.
  double number;
  const char16_t* text;
};

// The database-style Null, which is not the same as an empty variant. In the table it converts
// neither to a text nor to an integer.
VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}
// The form in which automation callers pass an argument they left out: an error variant with this
// one code. Invoke answers it with DISP_E_PARAMNOTOPTIONAL and not with a type mismatch.
VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.u.scode = DISP_E_PARAMNOTFOUND;
  return v;
}
// Has static lifetime because a by-reference variant in the table points at it. The lambda that
// builds the variant cannot capture a local, and a local of its own would be gone before Invoke
// reads the value.
int32_t g_byref_id = 5;

// The value -999 means that the arguments were converted and the member ran, then failed for want
// of a database. Rows with VT_EMPTY never reached the member. The failures differ in the index: a
// type mismatch names the argument, while the overflow of "1e20", the omitted argument and a wrong
// argument count leave it at 99.
const InvokeCase kInvokeCases[] = {
    {"number to text", DISPID_Users_CharToDBCS, 1, [](Args& a) { a.I4(42); }, S_OK, 99, VT_BSTR, 0,
     u"42"},
    {"double to text", DISPID_Users_UnUserCode, 3, [](Args& a) { a.R8(1.5); }, S_OK, 99, VT_BSTR, 0,
     u"1.5"},
    {"null to text", DISPID_Users_UnUserCode, 1, [](Args& a) { a.Raw(Null()); },
     DISP_E_TYPEMISMATCH, 0, VT_EMPTY, 0, nullptr},
    {"text to integer", DISPID_Users_DelUser, 1, [](Args& a) { a.Text(u"7"); }, S_OK, 99, VT_I4,
     -999, nullptr},
    {"double rounds", DISPID_Users_DelUser, 1, [](Args& a) { a.R8(2.5); }, S_OK, 99, VT_I4, -999,
     nullptr},
    {"by reference", DISPID_Users_DelUser, 1,
     [](Args& a) {
       VARIANT v;
       VariantInit(&v);
       v.vt = VT_BYREF | VT_I4;
       v.u.plVal = &g_byref_id;
       a.Raw(v);
     },
     S_OK, 99, VT_I4, -999, nullptr},
    {"non-numeric", DISPID_Users_DelUser, 1, [](Args& a) { a.Text(u"seven"); }, DISP_E_TYPEMISMATCH,
     0, VT_EMPTY, 0, nullptr},
    {"out of range", DISPID_Users_DelUser, 1, [](Args& a) { a.Text(u"1e20"); }, DISP_E_OVERFLOW, 99,
     VT_EMPTY, 0, nullptr},
    {"null integer", DISPID_Users_DelUser, 1, [](Args& a) { a.Raw(Null()); }, DISP_E_TYPEMISMATCH,
     0, VT_EMPTY, 0, nullptr},
    {"last argument bad", DISPID_Users_AddUser, 1,
     [](Args& a) { a.Text(u"n").Text(u"p").Text(u"x"); }, DISP_E_TYPEMISMATCH, 0, VT_EMPTY, 0,
     nullptr},
    {"first argument bad", DISPID_Users_AddUser, 1, [](Args& a) { a.Raw(Null()).Text(u"p").I4(1); },
     DISP_E_TYPEMISMATCH, 2, VT_EMPTY, 0, nullptr},
    {"unknown tag", DISPID_Users_CheckUser, 1,
     [](Args& a) {
       // A type tag that no conversion knows. It has to be refused by its tag alone, since the
       // value part was never given a meaning.
       VARIANT v;
       VariantInit(&v);
       v.vt = 0x7F;
       a.Text(u"n").Raw(v);
     },
     DISP_E_TYPEMISMATCH, 0, VT_EMPTY, 0, nullptr},
    {"omitted argument", DISPID_Users_CheckUser, 1, [](Args& a) { a.Text(u"n").Raw(Missing()); },
     DISP_E_PARAMNOTOPTIONAL, 99, VT_EMPTY, 0, nullptr},
    {"too few", DISPID_Users_CheckUser, 1, [](Args& a) { a.Text(u"n"); }, DISP_E_BADPARAMCOUNT, 99,
     VT_EMPTY, 0, nullptr},
    {"too many", DISPID_Users_GetUsers, 1, [](Args& a) { a.I4(1); }, DISP_E_BADPARAMCOUNT, 99,
     VT_EMPTY, 0, nullptr},
    {"all failing values", DISPID_Users_UpdateUser, 1,
     [](Args& a) { a.I4(1).Text(u"n").Text(u"p").R8(3); }, S_OK, 99, VT_I4, -999, nullptr},
    {"GetUsers as a property", DISPID_Users_GetUsers, 2, [](Args&) {}, S_OK, 99, VT_DISPATCH, 0,
     nullptr},
    {"method read as a property", DISPID_Users_CheckUser, 2,
     [](Args& a) { a.Text(u"n").Text(u"p"); }, DISP_E_MEMBERNOTFOUND, 99, VT_EMPTY, 0, nullptr},
    {"property put", DISPID_Users_GetUsers, 4, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 99, VT_EMPTY, 0,
     nullptr},
    {"GetRegValue's identifier", 0x60030000, 1, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 99, VT_EMPTY,
     0, nullptr},
    {"DBCSExtToChar's identifier", 0x60030004, 1, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 99, VT_EMPTY,
     0, nullptr},
    {"InitConnection's identifier", 0x60030005, 1, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 99,
     VT_EMPTY, 0, nullptr},
    {"unknown identifier", 12345, 1, [](Args&) {}, DISP_E_MEMBERNOTFOUND, 99, VT_EMPTY, 0, nullptr},
};

// Each row of the table runs as a test of its own, with a new Users object and with the fixture's
// unload check after it. A conversion that leaks an object therefore fails at the row that caused
// it.
class ComInvoke : public ComUsersNoDatabase, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(ComInvoke, CoercesAndReportsAsThePlatform) {
  const InvokeCase& c = GetParam();
  Args args;
  c.args(args);
  Variant result;
  ExcepInfo ex;
  // The marker that the table calls untouched. It has to be a number that no row expects as a real
  // index.
  uint32_t argerr = 99;
  ASSERT_EQ(Call(users_, c.dispid, args, result.get(), ex.get(), &argerr, c.flags), c.hr)
      << c.what;
  EXPECT_EQ(argerr, c.argerr) << c.what;
  EXPECT_EQ(ex->bstrDescription, nullptr) << c.what;  // only with DISP_E_EXCEPTION
  // Stops the test on a wrong type, because the branches below read the member of the union that
  // belongs to the expected type and would otherwise read unrelated bits as a pointer.
  ASSERT_EQ(result->vt, c.result_vt) << c.what;
  if (c.result_vt == VT_I4) {
    // The 32-bit result is converted to double for the comparison, which is exact for each such
    // integer.
    EXPECT_EQ(result->u.lVal, c.number) << c.what;
  } else if (c.result_vt == VT_BSTR) {
    EXPECT_EQ(BstrText(result->u.bstrVal), c.text) << c.what;
  } else if (c.result_vt == VT_DISPATCH) {
    // A null object of type VT_DISPATCH is what a script sees as Nothing. The type must still say
    // object, so that the caller can test the result with Is Nothing.
    EXPECT_EQ(result->u.pdispVal, nullptr) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ComInvoke, ::testing::ValuesIn(kInvokeCases));

TEST_F(ComUsersNoDatabase, InvokeRejectsMalformedCalls) {
  Args args;
  args.Text(u"n").Text(u"p");
  Variant result;
  IDispatch* d = reinterpret_cast<IDispatch*>(users_);
  // Starts from arguments that are valid for CheckUser and spoils one thing at a time, so each
  // error code can be traced to a single cause.
  EXPECT_EQ(d->lpVtbl->Invoke(d, DISPID_Users_CheckUser, &IID_IDispatch, 0, 1, args.params(),
                              result.get(), nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(d->lpVtbl->Invoke(d, DISPID_Users_CheckUser, &GUID_NULL, 0, 1, nullptr, result.get(),
                              nullptr, nullptr),
            E_INVALIDARG);
  // One of the two arguments is declared as named, with the identifier 0. The parameters do have
  // names that GetIDsOfNames resolves, but a method call that uses them is refused.
  DISPID named = 0;
  DISPPARAMS* p = args.params();
  p->rgdispidNamedArgs = &named;
  p->cNamedArgs = 1;
  EXPECT_EQ(d->lpVtbl->Invoke(d, DISPID_Users_CheckUser, &GUID_NULL, 0, 1, p, result.get(), nullptr,
                              nullptr),
            DISP_E_NONAMEDARGS);
  // Undoes the change above, since p points into args and the next call has to be valid again.
  p->cNamedArgs = 0;
  // A null result pointer is allowed.
  EXPECT_EQ(
      d->lpVtbl->Invoke(d, DISPID_Users_CheckUser, &GUID_NULL, 0, 1, p, nullptr, nullptr, nullptr),
      S_OK);
  // Announces two arguments and supplies no array. The count alone would pass for CheckUser, so
  // the null array has to be noticed before the first argument is read.
  DISPPARAMS no_array{nullptr, nullptr, 2, 0};
  EXPECT_EQ(d->lpVtbl->Invoke(d, DISPID_Users_CheckUser, &GUID_NULL, 0, 1, &no_array, nullptr,
                              nullptr, nullptr),
            E_INVALIDARG);
}

// Checks three sources against each other: the names, the type description and the identifiers in
// the public header. A member added to or renamed in only one of them fails here.
TEST_F(ComUsersNoDatabase, NamesTypeDescriptionAndDispatchAgree) {
  IDispatch* d = reinterpret_cast<IDispatch*>(users_);
  // The first name is the member and those after it are its parameters, in free order and in any
  // case. A parameter resolves to its position from zero, so VPASSWORD gives 1 and vName gives 0.
  // The casts only satisfy the interface's non-const parameter.
  OLECHAR* names[3] = {const_cast<OLECHAR*>(u"checkUSER"), const_cast<OLECHAR*>(u"VPASSWORD"),
                       const_cast<OLECHAR*>(u"vName")};
  DISPID ids[3] = {};
  ASSERT_EQ(d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, names, 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], DISPID_Users_CheckUser);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  for (const char16_t* hidden :
       {u"GetRegValue", u"DBCSExtToChar", u"InitConnection", u"ConnString"}) {
    OLECHAR* one[1] = {const_cast<OLECHAR*>(hidden)};
    DISPID id = 0;
    // These names must not resolve at all. The output is set to DISPID_UNKNOWN even so, replacing
    // the 0 that would pass for the identifier of a default member.
    EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, one, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
  }
  // One unknown name fails the call as a whole, yet the names that were found keep their
  // identifiers. The caller sees from the output which name was at fault.
  OLECHAR* bad_param[2] = {const_cast<OLECHAR*>(u"DelUser"), const_cast<OLECHAR*>(u"vWho")};
  EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, bad_param, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_Users_DelUser);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &IID_IDispatch, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

  uint32_t count = 0;
  ASSERT_EQ(d->lpVtbl->GetTypeInfoCount(d, &count), S_OK);
  EXPECT_EQ(count, 1u);
  Ptr<IQuenlorTypeInfo> info;
  // There is one description, at index 0, so index 1 is the first invalid one.
  EXPECT_EQ(d->lpVtbl->GetTypeInfo(d, 1, 0, info.out()), DISP_E_BADINDEX);
  ASSERT_EQ(d->lpVtbl->GetTypeInfo(d, 0, 0, info.out()), S_OK);
  int32_t kind = -1;
  uint32_t flags = 0, members = 0;
  ASSERT_EQ(info->lpVtbl->GetTypeAttr(info.get(), &kind, &flags), S_OK);
  EXPECT_EQ(flags, unsigned{QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_HIDDEN |
                            QUENLOR_TYPEFLAG_NONEXTENSIBLE | QUENLOR_TYPEFLAG_OLEAUTOMATION});
  ASSERT_EQ(info->lpVtbl->GetMemberCount(info.get(), &members), S_OK);
  // The assertion also protects the loop below, which uses the reported number as an index into
  // the eight-element table.
  ASSERT_EQ(members, 8u);
  // In declaration order, and each name resolves to the described identifier.
  const DISPID order[8] = {DISPID_Users_UnUserCode,    DISPID_Users_CharToDBCS,
                           DISPID_Users_CharToDBCSExt, DISPID_Users_CheckUser,
                           DISPID_Users_GetUsers,      DISPID_Users_DelUser,
                           DISPID_Users_UpdateUser,    DISPID_Users_AddUser};
  for (uint32_t i = 0; i < members; ++i) {
    Bstr name;
    DISPID described = 0;
    uint32_t params = 0;
    // The outputs that are not of interest are passed as null, which GetMember accepts.
    ASSERT_EQ(
        info->lpVtbl->GetMember(info.get(), i, name.out(), &described, nullptr, nullptr, &params),
        S_OK);
    EXPECT_EQ(described, order[i]);
    // Holds borrowed pointers only. The strings belong to name and param_names, and param_names is
    // given its full size beforehand, so its elements do not move while the pointers are in use.
    std::vector<OLECHAR*> all = {name.get()};
    std::vector<Bstr> param_names(params);
    for (uint32_t p = 0; p < params; ++p) {
      ASSERT_EQ(info->lpVtbl->GetParam(info.get(), i, p, param_names[p].out(), nullptr), S_OK);
      all.push_back(param_names[p].get());
    }
    std::vector<DISPID> got(all.size());
    // Feeds the described names straight back into the lookup, member first. The result has to be
    // the described identifier followed by 0, 1, 2 and so on, the positions under which the
    // parameters were listed.
    EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, all.data(), static_cast<uint32_t>(all.size()),
                                       0, got.data()),
              S_OK);
    EXPECT_EQ(got[0], described);
    for (uint32_t p = 0; p < params; ++p) EXPECT_EQ(got[p + 1], static_cast<DISPID>(p));
  }
}

// The object belongs to the thread that created it in SetUp. The results are stored in locals and
// checked after the join, which also orders the two threads' accesses to them.
TEST_F(ComUsersNoDatabase, CallsFromAnotherThreadAreRefused) {
  HRESULT from_other = S_OK, dispatch_other = S_OK;
  uint32_t refs = 0;
  std::thread([&] {
    Bstr out;
    // The same call succeeds at the end of the test from the owning thread, so here the thread is
    // the only thing that can cause the failure.
    from_other = users_->lpVtbl->UnUserCode(users_, nullptr, out.out());
    Args args;
    args.Text(u"x");
    dispatch_other = Call(users_, DISPID_Users_UnUserCode, args, nullptr);
    // The object had one reference, so 2 is the count that AddRef must report from the foreign
    // thread. The Release that follows brings it back to 1 for TearDown.
    refs = users_->lpVtbl->AddRef(users_);
    users_->lpVtbl->Release(users_);
  }).join();
  EXPECT_EQ(from_other, RPC_E_WRONG_THREAD);
  EXPECT_EQ(dispatch_other, RPC_E_WRONG_THREAD);
  EXPECT_EQ(refs, 2u);  // reference counting works from any thread
  // A refused call must leave the object usable for its own thread.
  Bstr out;
  EXPECT_EQ(users_->lpVtbl->UnUserCode(users_, nullptr, out.out()), S_OK);
}

// ---- With a database --------------------------------------------------------

class ComWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is created by the command line program in a child process, which learns the
    // test's root from the variable set in front of the command. The single quotes protect blanks
    // in the paths but would not survive a path that contains a single quote.
    std::string out;
    ASSERT_EQ(
        testing::Run("QUENLOR_ROOT='" + root_.path() + "' '" + testing::kQuenlorBinary + "' init",
                     &out),
        0)
        << out;
    users_ = NewUsers();
    ASSERT_NE(users_, nullptr);
    // The order matters to later tests: the rows get their numbers as they are added, so alice is
    // 1 and bob is 2, and sets are expected to deliver them in that order.
    for (const auto& [name, right] : {std::pair{u"alice", 5}, std::pair{u"bob", 0}}) {
      const Bstr n(name), p(u"pw");
      // Starts at 1 so that the 0 for success must really have been written by AddUser.
      int32_t result = 1;
      ASSERT_EQ(users_->lpVtbl->AddUser(users_, n.get(), p.get(), right, &result), S_OK);
      ASSERT_EQ(result, 0);
    }
  }
  void TearDown() override {
    if (users_ != nullptr) users_->lpVtbl->Release(users_);
  }

  // Opens a new set on each call. It reports a failed call with EXPECT because an ASSERT cannot be
  // used in a function that returns a value, so the caller has to test the pointer before using
  // it.
  Ptr<IDispatch> Set() {
    Ptr<IDispatch> set;
    EXPECT_EQ(users_->lpVtbl->GetUsers(users_, set.out()), S_OK);
    return set;
  }

  TempRoot root_;
  _Users* users_ = nullptr;
};

HRESULT Get(IDispatch* d, DISPID id, Args& args, VARIANT* result, EXCEPINFO* ex = nullptr) {
  // Sends both flags, as late-bound callers do when the syntax does not tell a property read from
  // a method call. Tests that need one kind alone call Invoke directly.
  return d->lpVtbl->Invoke(d, id, &GUID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                           args.params(), result, ex, nullptr);
}

TEST_F(ComWithDatabase, ResultSetWalkAndFieldAccess) {
  Ptr<IDispatch> owned_set = Set();
  ASSERT_TRUE(owned_set);
  IDispatch* set = owned_set.get();
  // An empty list that all the reads without arguments share.
  Args none;
  Variant v;
  ASSERT_EQ(Get(set, DISPID_Recordset_RecordCount, none, v.get()), S_OK);
  EXPECT_EQ(v->vt, VT_I4);
  EXPECT_EQ(v->u.lVal, 2);

  std::vector<std::u16string> names;
  // The bound keeps a cursor that never reaches the end from hanging the test. Two rows need only
  // three rounds, the last of which finds EOF.
  for (int guard = 0; guard < 10; ++guard) {
    Variant eof;
    ASSERT_EQ(Get(set, DISPID_Recordset_EOF, none, eof.get()), S_OK);
    ASSERT_EQ(eof->vt, VT_BOOL);
    if (eof->u.boolVal == VARIANT_TRUE) break;
    // rs("xName") and rs.Fields.Item("XNAME").Value agree.
    Args by_name;
    // The shortest script form takes two default members: DISPID_VALUE of the set with a name
    // gives a Field object, and DISPID_VALUE of that object without arguments gives the value.
    by_name.Text(u"xName");
    Variant field, value;
    ASSERT_EQ(Get(set, DISPID_VALUE, by_name, field.get()), S_OK);
    ASSERT_EQ(field->vt, VT_DISPATCH);
    ASSERT_EQ(Get(field->u.pdispVal, DISPID_VALUE, none, value.get()), S_OK);
    ASSERT_EQ(value->vt, VT_BSTR);
    names.push_back(BstrText(value->u.bstrVal));

    Variant fields, item, value2, right;
    // The long form goes through the Fields collection and its Item, with the name in another
    // case. It has to arrive at the same text as the short form in the same row.
    ASSERT_EQ(Get(set, DISPID_Recordset_Fields, none, fields.get()), S_OK);
    Args upper;
    upper.Text(u"XNAME");
    ASSERT_EQ(Get(fields->u.pdispVal, DISPID_Fields_Item, upper, item.get()), S_OK);
    ASSERT_EQ(Get(item->u.pdispVal, DISPID_Field_Value, none, value2.get()), S_OK);
    EXPECT_EQ(BstrText(value2->u.bstrVal), names.back());
    Args right_name;
    right_name.Text(u"xRight");
    Variant right_field;
    ASSERT_EQ(Get(set, DISPID_VALUE, right_name, right_field.get()), S_OK);
    ASSERT_EQ(Get(right_field->u.pdispVal, DISPID_VALUE, none, right.get()), S_OK);
    // The right comes back as a 32-bit integer and not as a text, so scripts can compare it as a
    // number.
    EXPECT_EQ(right->vt, VT_I4);

    Args move;
    ASSERT_EQ(set->lpVtbl->Invoke(set, DISPID_Recordset_MoveNext, &GUID_NULL, 0, DISPATCH_METHOD,
                                  move.params(), nullptr, nullptr, nullptr),
              S_OK);
  }
  // The rows come in the order in which SetUp added them.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alice", u"bob"}));

  // At EOF: no current record. A field object made earlier follows the set.
  Args ordinal;
  // A field object can be fetched by position even where no row is current, because the columns
  // exist without one. Only the reading of its value, below, needs a row.
  ordinal.I4(0);
  Variant first_field;
  ASSERT_EQ(Get(set, DISPID_VALUE, ordinal, first_field.get()), S_OK);
  Variant value;
  ExcepInfo ex;
  EXPECT_TRUE(Raised(Get(first_field->u.pdispVal, DISPID_VALUE, none, value.get(), ex.get()), ex,
                     QUENLOR_E_NOCURRENTRECORD, {}, u"Quenlor.Recordset"));
  Args missing;
  missing.Text(u"xNope");
  EXPECT_TRUE(Raised(Get(set, DISPID_VALUE, missing, value.get(), ex.get()), ex,
                     QUENLOR_E_ITEMNOTFOUND));
  Args null_index;
  null_index.Raw(Null());
  // An index that is neither a name nor a number is an error of the call, so it comes back
  // directly and not as an exception raised by the member.
  EXPECT_EQ(Get(set, DISPID_VALUE, null_index, value.get(), ex.get()), DISP_E_TYPEMISMATCH);

  // Method members are not properties, and properties take no arguments.
  Args one;
  // RecordCount, EOF and the like take no argument, and the extra one is counted and refused
  // rather than ignored.
  one.I4(1);
  EXPECT_EQ(set->lpVtbl->Invoke(set, DISPID_Recordset_MoveNext, &GUID_NULL, 0, DISPATCH_PROPERTYGET,
                                none.params(), value.get(), nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Get(set, DISPID_Recordset_EOF, one, value.get()), DISP_E_BADPARAMCOUNT);

  // The set outlives the Users object and keeps the library loaded; after
  // Close every use is an error.
  users_->lpVtbl->Release(users_);
  // Cleared so that TearDown does not release the object a second time.
  users_ = nullptr;
  EXPECT_EQ(Component::Get().can_unload_now(), S_FALSE);
  ASSERT_EQ(set->lpVtbl->Invoke(set, DISPID_Recordset_Close, &GUID_NULL, 0, DISPATCH_METHOD,
                                none.params(), nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_TRUE(Raised(Get(set, DISPID_Recordset_EOF, none, value.get(), ex.get()), ex,
                     QUENLOR_E_OBJECTCLOSED));
  // From here on the raw pointer `set` is backed only by the reference that the field object
  // keeps, and it is not used again.
  owned_set.reset();
  EXPECT_EQ(Component::Get().can_unload_now(), S_FALSE);  // first_field still holds the set
  // Ends the variant's life early to drop the last reference at this exact point. A new empty
  // variant is built in the same storage because the compiler will still destroy first_field at
  // the end of the scope.
  first_field.~Variant();
  new (&first_field) Variant();
  EXPECT_EQ(Component::Get().can_unload_now(), S_OK);
}

// The published recordset, Fields and Field tables, slot by slot (0 is
// QueryInterface): the set answers each recordset interface with itself,
// and the walk through the slots gives what the walk through Invoke gives.
template <typename F, typename T>
F SlotOf(T* object, int slot) {
  // The first word of a COM object points to its table of functions, and the slot is an index into
  // it. Slots 0 to 2 are IUnknown and 3 to 6 IDispatch, so an interface's own members start at 7.
  // Nothing checks that F fits the slot: a wrong signature compiles and fails only when it runs.
  return reinterpret_cast<F>((*reinterpret_cast<void (***)()>(object))[slot]);
}

TEST_F(ComWithDatabase, ResultSetThroughThePublishedTables) {
  Ptr<IDispatch> owned_set = Set();
  ASSERT_TRUE(owned_set);
  IDispatch* set = owned_set.get();
  // The identifiers of this family differ only in their first 32 bits, so the number is all that
  // has to be varied.
  const auto ado = [](uint32_t n) {
    return IID{n, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
  };
  for (uint32_t n : {0x555u, 0x556u, 0x54Fu, 0x50Eu}) {
    const IID iid = ado(n);
    void* p = nullptr;
    ASSERT_EQ(set->lpVtbl->QueryInterface(set, &iid, &p), S_OK) << std::hex << n;
    EXPECT_EQ(p, set);
    // Gives back the reference from the query. Since p was just shown to equal set, releasing
    // through set is the same thing.
    set->lpVtbl->Release(set);
  }
  // The newer identifiers (the later headers') reach the same object
  // through a second pointer whose table takes 32-bit counts: what it
  // writes ends where a 32-bit count ends.
  using GetCount32 = HRESULT(QUENLOR_STDCALL*)(IDispatch*, int32_t*);
  // The guard lies directly behind the count. If a 64-bit count were written here, the value 2
  // would fill the guard with zeros on a little-endian machine, and the test would see the marker
  // gone.
  struct Guarded {
    int32_t count = -1;
    int32_t guard = 0x5A5A5A5A;
  };
  // On success the caller owns *out and must release it. The two pointers differ by design, so
  // they are shown to be one object by asking each for IUnknown. The identity is released at once
  // because only its address is compared.
  const auto second_pointer = [](IDispatch* object, const IID& iid, IDispatch** out) {
    *out = nullptr;
    if (object->lpVtbl->QueryInterface(object, &iid, reinterpret_cast<void**>(out)) != S_OK) {
      return ::testing::AssertionFailure() << "not answered";
    }
    IUnknown* identity = nullptr;
    (*out)->lpVtbl->QueryInterface(*out, &IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (identity == nullptr) return ::testing::AssertionFailure() << "no IUnknown";
    identity->lpVtbl->Release(identity);
    if (identity != reinterpret_cast<IUnknown*>(object)) {
      return ::testing::AssertionFailure() << "another object's IUnknown";
    }
    return ::testing::AssertionSuccess();
  };
  // The newer identifiers are the older ones plus 0x1000. Slot 26 is RecordCount in both tables;
  // through this pointer it writes 32 bits, while through the set's own pointer, further down, it
  // writes an intptr_t.
  for (uint32_t n : {0x1555u, 0x1556u, 0x154Fu, 0x150Eu}) {
    IDispatch* narrow = nullptr;
    ASSERT_TRUE(second_pointer(set, ado(n), &narrow)) << std::hex << n;
    Guarded records;
    ASSERT_EQ(SlotOf<GetCount32>(narrow, 26)(narrow, &records.count), S_OK);  // get_RecordCount
    EXPECT_EQ(records.count, 2);
    EXPECT_EQ(records.guard, 0x5A5A5A5A);
    narrow->lpVtbl->Release(narrow);
  }
  {
    // Follows the path from the set to its fields and to one field, asking for the second pointer
    // at each step, so that the tables of all three object kinds are covered.
    IDispatch *narrow = nullptr, *fields = nullptr, *field = nullptr;
    ASSERT_TRUE(second_pointer(set, ado(0x1556), &narrow));
    using GetFields = HRESULT(QUENLOR_STDCALL*)(IDispatch*, IDispatch**);
    using GetItemAt = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT, IDispatch**);
    ASSERT_EQ(SlotOf<GetFields>(narrow, 21)(narrow, &fields), S_OK);
    IDispatch* narrow_fields = nullptr;
    ASSERT_TRUE(second_pointer(fields, ado(0x1564), &narrow_fields));
    // The index is passed by value to the slot. The callee gets a copy of the variant and the
    // caller stays the owner, which matters for the variants with strings used later.
    Variant one;
    one->vt = VT_I4;
    one->u.lVal = 1;  // xName
    ASSERT_EQ(SlotOf<GetItemAt>(narrow_fields, 10)(narrow_fields, *one.get(), &field), S_OK);
    IDispatch* narrow_field = nullptr;
    ASSERT_TRUE(second_pointer(field, ado(0x1569), &narrow_field));
    Guarded size;
    ASSERT_EQ(SlotOf<GetCount32>(narrow_field, 10)(narrow_field, &size.count), S_OK);  // get_DefinedSize
    EXPECT_EQ(size.count, 255);
    EXPECT_EQ(size.guard, 0x5A5A5A5A);
    // Five references were gathered on the way: two pointers each for the field and the
    // collection, and one for the set. The reverse order lets go of the inner objects first.
    for (IDispatch* p : {narrow_field, field, narrow_fields, fields, narrow}) p->lpVtbl->Release(p);
  }
  using Method = HRESULT(QUENLOR_STDCALL*)(IDispatch*);
  using GetBool = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT_BOOL*);
  using GetObject = HRESULT(QUENLOR_STDCALL*)(IDispatch*, IDispatch**);
  using GetItem = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT, IDispatch**);
  using GetValue = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT*);
  using GetCount = HRESULT(QUENLOR_STDCALL*)(IDispatch*, intptr_t*);
  using GetCache = HRESULT(QUENLOR_STDCALL*)(IDispatch*, int32_t*);
  // Wide enough for the 64-bit count that this table writes; the guarded 32-bit structure would be
  // overrun here.
  intptr_t count = 0;
  ASSERT_EQ(SlotOf<GetCount>(set, 26)(set, &count), S_OK);  // get_RecordCount
  EXPECT_EQ(count, 2);
  int32_t cache = 0;
  ASSERT_EQ(SlotOf<GetCache>(set, 16)(set, &cache), S_OK);  // get_CacheSize
  EXPECT_EQ(cache, 1);
  ASSERT_EQ(SlotOf<Method>(set, 38)(set), S_OK);  // MoveFirst
  std::vector<std::u16string> names;
  VARIANT_BOOL eof = VARIANT_TRUE;
  // An error from get_EOF ends the loop as well as the end of the rows does. The comparison of the
  // names afterwards catches a walk that stopped too early.
  while (SlotOf<GetBool>(set, 20)(set, &eof) == S_OK && eof == VARIANT_FALSE) {  // get_EOF
    IDispatch* fields = nullptr;
    ASSERT_EQ(SlotOf<GetObject>(set, 21)(set, &fields), S_OK);  // get_Fields
    Variant index;
    index->vt = VT_BSTR;
    // The variant owns this string and frees it at the end of the round, after get_Item has used
    // its copy of the variant.
    index->u.bstrVal = SysAllocString(u"xName");
    IDispatch* field = nullptr;
    ASSERT_EQ(SlotOf<GetItem>(fields, 10)(fields, *index.get(), &field), S_OK);  // get_Item
    Variant value;
    ASSERT_EQ(SlotOf<GetValue>(field, 13)(field, value.get()), S_OK);  // get_Value
    ASSERT_EQ(value->vt, VT_BSTR);
    names.push_back(BstrText(value->u.bstrVal));
    field->lpVtbl->Release(field);
    fields->lpVtbl->Release(fields);
    ASSERT_EQ(SlotOf<Method>(set, 36)(set), S_OK);  // MoveNext
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alice", u"bob"}));
  // A member's own error comes back as its code.
  EXPECT_EQ(SlotOf<Method>(set, 36)(set), static_cast<HRESULT>(QUENLOR_E_NOCURRENTRECORD));

  // The slots of the members beyond the walk reach the same members.
  using GetBy = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT, VARIANT*);
  using PutBy = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT, VARIANT);
  using Compare = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT, VARIANT, int32_t*);
  using CloneAs = HRESULT(QUENLOR_STDCALL*)(IDispatch*, int32_t, IDispatch**);
  using Next = HRESULT(QUENLOR_STDCALL*)(IDispatch*, VARIANT*, IDispatch**);
  using GetByte = HRESULT(QUENLOR_STDCALL*)(IDispatch*, uint8_t*);
  using Chunk = HRESULT(QUENLOR_STDCALL*)(IDispatch*, int32_t, VARIANT*);
  // The walk ended behind the last row, so the cursor has to go back before a value can be read.
  ASSERT_EQ(SlotOf<Method>(set, 38)(set), S_OK);  // MoveFirst
  Variant name_index, value;
  name_index->vt = VT_BSTR;
  name_index->u.bstrVal = SysAllocString(u"xName");
  ASSERT_EQ(SlotOf<GetBy>(set, 63)(set, *name_index.get(), value.get()), S_OK);  // get_Collect
  EXPECT_EQ(BstrText(value->u.bstrVal), u"alice");
  EXPECT_EQ(SlotOf<PutBy>(set, 64)(set, *name_index.get(), *value.get()),
            static_cast<HRESULT>(QUENLOR_E_NOTSUPPORTED));  // put_Collect
  Variant first, second;
  // Takes a bookmark on each of the first two rows. The second is passed first to the comparison,
  // so the result has to be "greater". The move also leaves the cursor on bob, which the GetChunk
  // call below depends on.
  ASSERT_EQ(SlotOf<GetValue>(set, 14)(set, first.get()), S_OK);  // get_Bookmark
  ASSERT_EQ(SlotOf<Method>(set, 36)(set), S_OK);
  ASSERT_EQ(SlotOf<GetValue>(set, 14)(set, second.get()), S_OK);
  int32_t order = -1;
  ASSERT_EQ(SlotOf<Compare>(set, 78)(set, *second.get(), *first.get(), &order), S_OK);
  EXPECT_EQ(order, 2);  // adCompareGreaterThan
  int32_t status = -1;
  ASSERT_EQ(SlotOf<GetCache>(set, 54)(set, &status), S_OK);  // get_Status
  EXPECT_EQ(status, 8);
  IDispatch* clone = nullptr;
  ASSERT_EQ(SlotOf<CloneAs>(set, 79)(set, -1, &clone), S_OK);  // Clone(adLockUnspecified)
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(SlotOf<GetCount>(clone, 26)(clone, &count), S_OK);
  EXPECT_EQ(count, 2);
  clone->lpVtbl->Release(clone);
  clone = nullptr;
  ASSERT_EQ(SlotOf<GetObject>(set, 56)(set, &clone), S_OK);  // _xClone
  ASSERT_NE(clone, nullptr);
  clone->lpVtbl->Release(clone);
  // Starts as a valid pointer so that the null for "no further set" must have been written. The -1
  // in `none` below serves the same purpose for a count of zero.
  IDispatch* next = set;
  Variant affected;
  ASSERT_EQ(SlotOf<Next>(set, 61)(set, affected.get(), &next), S_OK);  // NextRecordset
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(affected->vt, VT_EMPTY);
  IDispatch* properties = nullptr;
  ASSERT_EQ(SlotOf<GetObject>(set, 7)(set, &properties), S_OK);  // get_Properties
  int32_t none = -1;
  ASSERT_EQ(SlotOf<GetCache>(properties, 7)(properties, &none), S_OK);  // Properties.get_Count
  EXPECT_EQ(none, 0);
  properties->lpVtbl->Release(properties);
  IDispatch* fields = nullptr;
  ASSERT_EQ(SlotOf<GetObject>(set, 21)(set, &fields), S_OK);
  IDispatch* field = nullptr;
  ASSERT_EQ(SlotOf<GetItem>(fields, 10)(fields, *name_index.get(), &field), S_OK);
  // These two slots write a single byte each, and 255 is the largest it can hold. It marks a text
  // column, which has neither precision nor scale.
  uint8_t precision = 0, scale = 0;
  ASSERT_EQ(SlotOf<GetByte>(field, 15)(field, &precision), S_OK);  // get_Precision
  ASSERT_EQ(SlotOf<GetByte>(field, 16)(field, &scale), S_OK);      // get_NumericScale
  EXPECT_EQ(precision, 255);
  EXPECT_EQ(scale, 255);
  Variant part;
  // The first two characters of "bob", since the cursor still stands on the second row.
  ASSERT_EQ(SlotOf<Chunk>(field, 18)(field, 2, part.get()), S_OK);  // GetChunk
  EXPECT_EQ(BstrText(part->u.bstrVal), u"bo");
  ASSERT_EQ(SlotOf<GetCache>(field, 28)(field, &status), S_OK);  // get_Status
  EXPECT_EQ(status, 0);
  field->lpVtbl->Release(field);
  fields->lpVtbl->Release(fields);
}

// Calls by name, as a script does: GetIDsOfNames, then Invoke with
// METHOD|PROPERTYGET (a write sends PROPERTYPUT with the value named
// DISPID_PROPERTYPUT).
struct Late {
  // Borrowed without a reference of its own, so the object's owner has to outlive this wrapper.
  // Temporaries such as Late{f->u.pdispVal} are fine while the variant behind them is alive.
  IDispatch* d;

  // An unknown name is reported here with the name itself. The identifier then stays unresolved
  // and the Invoke that follows fails too, so the first message is the one to look at.
  DISPID Id(const char16_t* name) const {
    OLECHAR* names[] = {const_cast<OLECHAR*>(com::OleChars(name))};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, names, 1, 0, &id), S_OK)
        << com::Utf16ToUtf8(name);
    return id;
  }
  HRESULT Do(const char16_t* name, Args& args, VARIANT* out = nullptr, ExcepInfo* ex = nullptr) {
    return Call(d, Id(name), args, out, ex ? ex->get() : nullptr, nullptr,
                DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  }
  HRESULT Put(const char16_t* name, Args& value, ExcepInfo* ex = nullptr) {
    // A write marks its value as a named argument. The value is the last one given to Args: for
    // Collect, the index comes first and the new value after it. The identifier lives in this
    // frame, which is long enough because Invoke has returned before it goes.
    DISPID named = -3;  // DISPID_PROPERTYPUT
    DISPPARAMS* p = value.params();
    p->rgdispidNamedArgs = &named;
    p->cNamedArgs = 1;
    return d->lpVtbl->Invoke(d, Id(name), &GUID_NULL, 0, DISPATCH_PROPERTYPUT, p, nullptr,
                             ex ? ex->get() : nullptr, nullptr);
  }
  int32_t Int(const char16_t* name) {
    Args none;
    Variant v;
    EXPECT_EQ(Do(name, none, v.get()), S_OK) << com::Utf16ToUtf8(name);
    // Turns booleans into 1 and 0 so that flags and counts can be read by one helper. The -100
    // stands for an unexpected type and must not be a value that a test expects.
    return v->vt == VT_BOOL ? (v->u.boolVal ? 1 : 0) : v->vt == VT_I4 ? v->u.lVal : -100;
  }
  // rs(field).Value as text ("<BOF/EOF>" when there is no current row).
  std::u16string Field(const char16_t* field) {
    // Reports trouble as a text in angle brackets and does not fail the test itself, so that it
    // can also be used where no row is current. Any failure of Value gives the BOF/EOF text, not
    // just the lack of a row.
    Args name;
    name.Text(field);
    Variant f, v;
    if (Do(u"Fields", name, f.get()) != S_OK) return u"<no field>";
    ExcepInfo ex;
    Args none;
    if (Late{f->u.pdispVal}.Do(u"Value", none, v.get(), &ex) != S_OK) return u"<BOF/EOF>";
    if (v->vt == VT_I4) return com::Utf8ToUtf16(std::to_string(v->u.lVal));
    return v->vt == VT_BSTR ? BstrText(v->u.bstrVal) : u"<other>";
  }
  // The names of the rows from the current one to the end, leaving EOF.
  std::u16string Names() {
    std::u16string out;
    Args none;
    // Starts at the current row and does not rewind, so callers can also use it to check where the
    // cursor stands. The bound of ten stops a cursor that does not advance.
    for (int guard = 0; guard < 10 && !Int(u"EOF"); ++guard) {
      out += (out.empty() ? u"" : u" ") + Field(u"xName");
      EXPECT_EQ(Do(u"MoveNext", none), S_OK);
    }
    return out;
  }
};

class ComResultSet : public ComWithDatabase {
 protected:
  void SetUp() override {
    ComWithDatabase::SetUp();
    // Together with the base fixture this gives four rows in this order: alice 5, bob 0, carol 7,
    // dave 3. The expected texts in the tests below all follow from these numbers.
    for (const auto& [name, right] : {std::pair{u"carol", 7}, std::pair{u"dave", 3}}) {
      const Bstr n(name), p(u"pw");
      int32_t result = 1;
      ASSERT_EQ(users_->lpVtbl->AddUser(users_, n.get(), p.get(), right, &result), S_OK);
    }
    // Opened after the last AddUser, so that the set holds all four rows.
    owned_ = Set();
    ASSERT_TRUE(owned_);
    rs_ = Late{owned_.get()};
  }
  // Released when the fixture is destroyed, thus after TearDown has released users_. The set is
  // still alive during TearDown, so a check that the library can be unloaded would not hold there.
  Ptr<IDispatch> owned_;
  Late rs_{nullptr};
};

TEST_F(ComResultSet, MovesPositionsPagesAndBookmarks) {
  Args none;
  ExcepInfo ex;
  EXPECT_EQ(rs_.Int(u"State"), 1);
  EXPECT_EQ(rs_.Int(u"RecordCount"), 4);
  // Follows the cursor through 4 (dave), 3 (carol), 3 - 2 = 1 (alice), and then before the first
  // row. Moving before the first row once is allowed and gives the position -2; only a further
  // MovePrevious from there raises an error.
  ASSERT_EQ(rs_.Do(u"MoveLast", none), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"dave");
  EXPECT_EQ(rs_.Int(u"AbsolutePosition"), 4);
  ASSERT_EQ(rs_.Do(u"MovePrevious", none), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");
  Args back_two;
  back_two.I4(-2);
  ASSERT_EQ(rs_.Do(u"Move", back_two), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"alice");
  ASSERT_EQ(rs_.Do(u"MovePrevious", none), S_OK);
  EXPECT_TRUE(rs_.Int(u"BOF"));
  EXPECT_EQ(rs_.Int(u"AbsolutePosition"), -2);  // adPosBOF
  EXPECT_TRUE(Raised(rs_.Do(u"MovePrevious", none, nullptr, &ex), ex, QUENLOR_E_NOCURRENTRECORD));
  Args two_from_first;
  // The second argument names the row to count from, so the current position, which is before the
  // first row here, plays no part: first row plus 2 is carol.
  two_from_first.I4(2).I4(1);  // adBookmarkFirst
  ASSERT_EQ(rs_.Do(u"Move", two_from_first), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");
  Variant mark;
  ASSERT_EQ(rs_.Do(u"Bookmark", none, mark.get()), S_OK);
  ASSERT_EQ(mark->vt, VT_R8);

  Args three, page_two;
  // Four rows in pages of three make two pages. Carol, as row 3, is on page 1, and page 2 begins
  // with row 4, dave. Page 3 does not exist and is refused, like position 9 later.
  three.I4(3);
  page_two.I4(2);
  ASSERT_EQ(rs_.Put(u"PageSize", three), S_OK);
  EXPECT_EQ(rs_.Int(u"PageSize"), 3);
  EXPECT_EQ(rs_.Int(u"PageCount"), 2);
  EXPECT_EQ(rs_.Int(u"AbsolutePage"), 1);
  ASSERT_EQ(rs_.Put(u"AbsolutePage", page_two), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"dave");
  Args page_three, position_one, position_nine;
  page_three.I4(3);
  EXPECT_TRUE(Raised(rs_.Put(u"AbsolutePage", page_three, &ex), ex, QUENLOR_E_INVALIDARGUMENT));
  position_one.I4(1);
  ASSERT_EQ(rs_.Put(u"AbsolutePosition", position_one), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"alice");
  position_nine.I4(9);
  EXPECT_TRUE(Raised(rs_.Put(u"AbsolutePosition", position_nine, &ex), ex,
                     QUENLOR_E_INVALIDARGUMENT));
  Args to_mark;
  // The mark was taken on carol before the paging and positioning above, and it still leads to
  // her.
  to_mark.R8(mark->u.dblVal);
  ASSERT_EQ(rs_.Put(u"Bookmark", to_mark), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");

  // What a read-only client-side set can do, and only that.
  for (const auto& [options, expected] :
       {std::pair{0x2000 | 0x200 | 0x4000 | 0x80000 | 0x100, 1}, std::pair{0x1000400, 0},
        std::pair{0x1008000, 0}, std::pair{0x2000 | 0x10000, 0}}) {
    Args o;
    o.I4(options);
    Variant v;
    // The answer is true only if all the bits asked for are supported. The last pair shows it:
    // 0x2000 is part of the first, accepted combination, but together with 0x10000 the answer
    // turns false.
    ASSERT_EQ(rs_.Do(u"Supports", o, v.get()), S_OK);
    EXPECT_EQ(v->u.boolVal != 0, expected == 1) << std::hex << options;
  }
  EXPECT_EQ(rs_.Int(u"CursorLocation"), 3);
  EXPECT_EQ(rs_.Int(u"CursorType"), 3);
  EXPECT_EQ(rs_.Int(u"LockType"), 4);
  // State stays readable on a closed set, so that a caller can ask before using it. The moves
  // raise an error.
  ASSERT_EQ(rs_.Do(u"Close", none), S_OK);
  EXPECT_EQ(rs_.Int(u"State"), 0);
  EXPECT_TRUE(Raised(rs_.Do(u"MoveLast", none, nullptr, &ex), ex, QUENLOR_E_OBJECTCLOSED));
}

TEST_F(ComResultSet, FilterSortAndFind) {
  // The names are the rows expected to pass, in the order of the set and parted by single blanks.
  // An empty text means that the filter is accepted but fits no row, while null means that it is
  // refused.
  struct Case {
    const char16_t* filter;
    const char16_t* names;  // null: the criteria are refused (3001)
  };
  const Case cases[] = {
      {u"xName = 'bob'", u"bob"},
      {u"XNAME = 'ALICE'", u"alice"},
      {u"xRight > 3", u"alice carol"},
      {u"xRight >= 3 AND xName <> 'dave'", u"alice carol"},
      {u"xName LIKE 'c*' OR xRight = 0", u"bob carol"},
      {u"(xName = 'alice' OR xName = 'bob') AND xRight < 5", u"bob"},
      {u"[xRight1] <> Null AND xID <= 2", u"alice bob"},
      {u"xName = 'nobody'", u""},
      {u"xNope = 1", nullptr},
      {u"xName = ", nullptr},
      {u"xName = 'open", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.filter));
    Args criteria;
    criteria.Text(c.filter);
    ExcepInfo ex;
    if (c.names == nullptr) {
      // A refused filter is not followed by any check of the rows; the next case sets its own.
      EXPECT_TRUE(Raised(rs_.Put(u"Filter", criteria, &ex), ex, QUENLOR_E_INVALIDARGUMENT));
      continue;
    }
    ASSERT_EQ(rs_.Put(u"Filter", criteria), S_OK);
    const std::u16string expected = c.names;
    // The number of names is the number of blanks plus one: "alice carol" has one blank and so two
    // rows. No names at all have to be treated apart, or the formula would give 1.
    EXPECT_EQ(rs_.Int(u"RecordCount"),
              expected.empty() ? 0 : 1 + std::count(expected.begin(), expected.end(), u' '));
    // Names leaves the cursor at EOF, and nothing moves it back before the next case. The test
    // therefore also depends on a new filter putting the cursor on the first row that passes.
    EXPECT_EQ(rs_.Names(), expected);
  }
  Args none, no_filter;
  no_filter.I4(0);  // adFilterNone
  ASSERT_EQ(rs_.Put(u"Filter", no_filter), S_OK);
  EXPECT_EQ(rs_.Int(u"Filter"), 0);
  EXPECT_EQ(rs_.Names(), u"alice bob carol dave");

  Args by_right, by_name;
  // By falling right the order is carol 7, alice 5, dave 3, bob 0. Sorting also returns the cursor
  // to the first row, since Names is called without a move after the filter check had reached EOF.
  by_right.Text(u"xRight DESC");
  ASSERT_EQ(rs_.Put(u"Sort", by_right), S_OK);
  EXPECT_EQ(rs_.Names(), u"carol alice dave bob");
  ASSERT_EQ(rs_.Do(u"MoveFirst", none), S_OK);
  Args find_low;
  // Carol with 7 does not fit, so the search runs on to alice with 5.
  find_low.Text(u"xRight < 6");
  ASSERT_EQ(rs_.Do(u"Find", find_low), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"alice");
  Args find_next_low;
  // Without skipping a row the search would begin at alice, who still fits, and would never get
  // past her. One row further it finds dave with 3.
  find_next_low.Text(u"xRight < 6").I4(1);  // skipping the current row
  ASSERT_EQ(rs_.Do(u"Find", find_next_low), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"dave");
  Args find_back;
  // Searching back from dave, neither dave nor alice contains an "o", so carol is found. Bob would
  // fit too but lies behind the starting point in this order.
  find_back.Text(u"xName LIKE '*o*'").I4(0).I4(-1);  // adSearchBackward
  ASSERT_EQ(rs_.Do(u"Find", find_back), S_OK);
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");
  Args find_none;
  find_none.Text(u"xName = 'nobody'");
  ASSERT_EQ(rs_.Do(u"Find", find_none), S_OK);
  EXPECT_TRUE(rs_.Int(u"EOF"));
  Args find_two;
  // Find takes a single comparison, unlike Filter. The last argument starts the search at the
  // first row, because the search before left the cursor at EOF; the error can then come only from
  // the joined criteria.
  find_two.Text(u"xRight = 1 AND xName = 'bob'").I4(0).I4(1).I4(1);
  ExcepInfo ex;
  EXPECT_TRUE(Raised(rs_.Do(u"Find", find_two, nullptr, &ex), ex, QUENLOR_E_INVALIDARGUMENT));
  by_name.Text(u"xName ASC");
  ASSERT_EQ(rs_.Put(u"Sort", by_name), S_OK);
  Variant sort;
  // The property reads back as the text that was set.
  ASSERT_EQ(rs_.Do(u"Sort", none, sort.get()), S_OK);
  EXPECT_EQ(BstrText(sort->u.bstrVal), u"xName ASC");
  EXPECT_EQ(rs_.Names(), u"alice bob carol dave");
}

TEST_F(ComResultSet, GetRowsAndGetString) {
  Args none;
  Args two_names;
  two_names.I4(2).I4(0).Text(u"xName");  // 2 rows from the current one, one field
  Variant rows;
  ASSERT_EQ(rs_.Do(u"GetRows", two_names, rows.get()), S_OK);
  ASSERT_EQ(rows->vt, VT_ARRAY | VT_VARIANT);
  SAFEARRAY* a = rows->u.parray;
  ASSERT_EQ(a->cDims, 2);
  // The array is laid out with the fields as its first dimension and the rows as its second. The
  // upper bounds count from zero, so 0 means one field and 1 means two rows.
  int32_t upper = 0;
  ASSERT_EQ(SafeArrayGetUBound(a, 1, &upper), S_OK);
  EXPECT_EQ(upper, 0);  // one field
  ASSERT_EQ(SafeArrayGetUBound(a, 2, &upper), S_OK);
  EXPECT_EQ(upper, 1);  // two rows
  // The first dimension varies fastest in memory. With one field per row, element 1 is the name in
  // the second row.
  EXPECT_EQ(BstrText(static_cast<VARIANT*>(a->pvData)[1].u.bstrVal), u"bob");
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");  // the cursor moved past them

  Args rest;
  Variant all;
  // Without arguments GetRows takes all the fields of all the rows that are left. Two rows were
  // used up before, so carol and dave remain, and afterwards the cursor is at EOF.
  ASSERT_EQ(rs_.Do(u"GetRows", rest, all.get()), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(all->u.parray, 1, &upper), S_OK);
  EXPECT_EQ(upper, 5);  // six fields
  ASSERT_EQ(SafeArrayGetUBound(all->u.parray, 2, &upper), S_OK);
  EXPECT_EQ(upper, 1);  // carol and dave
  EXPECT_TRUE(rs_.Int(u"EOF"));
  ExcepInfo ex;
  EXPECT_TRUE(Raised(rs_.Do(u"GetRows", rest, nullptr, &ex), ex, QUENLOR_E_NOCURRENTRECORD));

  Args criteria;
  // Leaves bob with 0 and dave with 3. Setting the filter also brings the cursor back from EOF,
  // which GetString needs.
  criteria.Text(u"xRight <= 3");
  ASSERT_EQ(rs_.Put(u"Filter", criteria), S_OK);
  Args clip;
  // The arguments are the format, the number of rows (-1 for all), the delimiter between columns,
  // the one after a row, and the text for Null.
  clip.I4(2).I4(-1).Text(u",").Text(u";\n").Text(u"(null)");
  Variant text;
  ASSERT_EQ(rs_.Do(u"GetString", clip, text.get()), S_OK);
  const std::string got = com::Utf16ToUtf8(BstrText(text->u.bstrVal));
  // xID, xName, xStr1 (a hash), xRight, xRight1, xIsUsed per row.
  EXPECT_EQ(got.substr(0, 6), "2,bob,") << got;
  EXPECT_NE(got.find(",0,"), std::string::npos) << got;
  // The row delimiter also follows the last row, which is why the text ends with it and holds two
  // line ends for two rows.
  EXPECT_EQ(got.substr(got.size() - 4), ",1;\n") << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
  EXPECT_TRUE(rs_.Int(u"EOF"));
}

TEST_F(ComResultSet, FieldsEnumerateAndDescribeThemselves) {
  Args none;
  Variant fields, enumerator;
  ASSERT_EQ(rs_.Do(u"Fields", none, fields.get()), S_OK);
  Late f{fields->u.pdispVal};
  ASSERT_EQ(f.Do(u"_NewEnum", none, enumerator.get()), S_OK);
  ASSERT_EQ(enumerator->vt, VT_UNKNOWN);
  // Written out by hand in the order of the slots. The order has to stay complete although only
  // next, skip and reset are called, since each entry's place decides which function is reached.
  struct EnumTable {  // IEnumVARIANT's slots
    HRESULT (*qi)(void*, const IID*, void**);
    ULONG (*add_ref)(void*);
    ULONG (*release)(void*);
    HRESULT (*next)(void*, ULONG, VARIANT*, ULONG*);
    HRESULT (*skip)(void*, ULONG);
    HRESULT (*reset)(void*);
    HRESULT (*clone)(void*, void**);
  };
  void* e = enumerator->u.punkVal;
  // The enumerator arrives as a plain IUnknown, and its table is read as the longer one without a
  // further query. This relies on the object handing out its enumerating interface here.
  const EnumTable* t = *static_cast<EnumTable**>(e);
  // The expectations are for the first row, alice, so the actual size of xName is 5. A size of -1
  // means that it is not compared, as for the hashed text.
  struct Expected {
    const char16_t* name;
    int32_t type, defined_size, actual_size, attributes, precision, scale;
  };
  // Integers are adInteger (3) of 10 digits and no fraction, texts
  // adVarWChar (202) with neither (255); all may be Null.
  const Expected expected[] = {
      {u"xID", 3, 4, 4, 0x70, 10, 0},         {u"xName", 202, 255, 5, 0x60, 255, 255},
      {u"xStr1", 202, 255, -1, 0x60, 255, 255}, {u"xRight", 3, 4, 4, 0x70, 10, 0},
      {u"xRight1", 202, 255, 4, 0x60, 255, 255}, {u"xIsUsed", 3, 4, 4, 0x70, 10, 0},
  };
  for (const Expected& want : expected) {
    Variant item;
    ULONG fetched = 0;
    // Fetching one at a time is what For Each does. The order of the items has to be the order of
    // the columns.
    ASSERT_EQ(t->next(e, 1, item.get(), &fetched), S_OK);
    ASSERT_EQ(item->vt, VT_DISPATCH);
    Late field{item->u.pdispVal};
    Variant name, value, original;
    ASSERT_EQ(field.Do(u"Name", none, name.get()), S_OK);
    EXPECT_EQ(BstrText(name->u.bstrVal), want.name);
    EXPECT_EQ(field.Int(u"Type"), want.type) << com::Utf16ToUtf8(want.name);
    EXPECT_EQ(field.Int(u"DefinedSize"), want.defined_size) << com::Utf16ToUtf8(want.name);
    if (want.actual_size >= 0) {
      EXPECT_EQ(field.Int(u"ActualSize"), want.actual_size);
    }
    EXPECT_EQ(field.Int(u"Attributes"), want.attributes) << com::Utf16ToUtf8(want.name);
    EXPECT_EQ(field.Int(u"Precision"), want.precision) << com::Utf16ToUtf8(want.name);
    EXPECT_EQ(field.Int(u"NumericScale"), want.scale) << com::Utf16ToUtf8(want.name);
    EXPECT_EQ(field.Int(u"Status"), 0) << com::Utf16ToUtf8(want.name);  // adFieldOK
    ASSERT_EQ(field.Do(u"Value", none, value.get()), S_OK);
    ASSERT_EQ(field.Do(u"OriginalValue", none, original.get()), S_OK);
    // Compares the types only; what the two members return is not compared here.
    EXPECT_EQ(value->vt, original->vt);
    ExcepInfo ex;
    Args write;
    write.I4(1);
    EXPECT_TRUE(Raised(field.Put(u"Value", write, &ex), ex, QUENLOR_E_NOTSUPPORTED));
  }
  Variant past;
  // Preset to 9 to show that the count is written as 0 when nothing is left. S_FALSE with 0 items
  // is how a loop learns that it is done.
  ULONG fetched = 9;
  EXPECT_EQ(t->next(e, 1, past.get(), &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(t->reset(e), S_OK);
  // Skipping exactly the six fields still succeeds. Only the next one, for which there is no item,
  // gives S_FALSE.
  EXPECT_EQ(t->skip(e, 6), S_OK);
  EXPECT_EQ(t->skip(e, 1), S_FALSE);

  // The members that would change rows are there, and refuse.
  for (const char16_t* member : {u"AddNew", u"Update", u"Delete", u"UpdateBatch", u"CancelBatch",
                                 u"Requery", u"Resync", u"Save", u"Open", u"CancelUpdate"}) {
    // The member is first looked up by name, so an unknown name would fail on its own. What is
    // tested is a member that exists and then raises "not supported".
    ExcepInfo ex;
    EXPECT_TRUE(Raised(rs_.Do(member, none, nullptr, &ex), ex, QUENLOR_E_NOTSUPPORTED))
        << com::Utf16ToUtf8(member);
  }
}

TEST_F(ComResultSet, CollectReadsTheCurrentRowWithoutAFieldObject) {
  Args none;
  // Names are accepted in any case, and positions as integer or as a whole double. There are six
  // columns, so position 6 is the first one past the end.
  struct Case {
    void (*index)(Args&);
    const char16_t* value;  // null: raises `error`
    HRESULT error;
  };
  const Case cases[] = {
      {[](Args& a) { a.Text(u"xName"); }, u"alice", S_OK},
      {[](Args& a) { a.Text(u"XRIGHT"); }, u"5", S_OK},
      {[](Args& a) { a.I4(1); }, u"alice", S_OK},
      {[](Args& a) { a.R8(3.0); }, u"5", S_OK},
      {[](Args& a) { a.Text(u"xNope"); }, nullptr, QUENLOR_E_ITEMNOTFOUND},
      {[](Args& a) { a.I4(6); }, nullptr, QUENLOR_E_ITEMNOTFOUND},
  };
  for (const Case& c : cases) {
    Args index;
    c.index(index);
    Variant v;
    ExcepInfo ex;
    const HRESULT hr = rs_.Do(u"Collect", index, v.get(), &ex);
    if (c.value == nullptr) {
      EXPECT_TRUE(Raised(hr, ex, c.error));
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    // Turns the value into text in place, so that texts and numbers share one comparison: the
    // integer 5 becomes "5".
    ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrText(v->u.bstrVal), c.value);
  }
  // It follows the cursor; with no current row there is no value, and a
  // value cannot be written.
  ASSERT_EQ(rs_.Do(u"MoveLast", none), S_OK);
  Args name;
  name.Text(u"xName");
  Variant last;
  ASSERT_EQ(rs_.Do(u"Collect", name, last.get()), S_OK);
  EXPECT_EQ(BstrText(last->u.bstrVal), u"dave");
  Args write;
  // The index comes first and the value to write after it. The name is valid, so the refusal is
  // aimed at writing as such.
  write.Text(u"xName").Text(u"eve");
  ExcepInfo ex;
  EXPECT_TRUE(Raised(rs_.Put(u"Collect", write, &ex), ex, QUENLOR_E_NOTSUPPORTED));
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  Variant at_eof;
  EXPECT_TRUE(Raised(rs_.Do(u"Collect", name, at_eof.get(), &ex), ex, QUENLOR_E_NOCURRENTRECORD));
}

TEST_F(ComResultSet, PropertiesOfASetWithoutAConnection) {
  Args none;
  // What each reads on an open set: a number, a text or Nothing.
  struct Read {
    // The number matters only for VT_I4. A text is expected to be empty and an object to be
    // Nothing, whatever stands in the third column.
    const char16_t* member;
    VARTYPE vt;
    int32_t number;
  };
  const Read reads[] = {
      {u"CacheSize", VT_I4, 1},       {u"MaxRecords", VT_I4, 0},     {u"MarshalOptions", VT_I4, 0},
      {u"Status", VT_I4, 8},          {u"Source", VT_BSTR, 0},       {u"ActiveConnection", VT_DISPATCH, 0},
      {u"NextRecordset", VT_DISPATCH, 0},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(com::Utf16ToUtf8(r.member));
    Variant v;
    ASSERT_EQ(rs_.Do(r.member, none, v.get()), S_OK);
    ASSERT_EQ(v->vt, r.vt);
    if (r.vt == VT_I4) {
      EXPECT_EQ(v->u.lVal, r.number);
    } else if (r.vt == VT_BSTR) {
      EXPECT_EQ(BstrText(v->u.bstrVal), u"");  // the statement is not shown
    } else {
      EXPECT_EQ(v->u.pdispVal, nullptr);  // Nothing
    }
  }
  // What each write does: taken (and read back), or refused with its error.
  struct Write {
    const char16_t* member;
    void (*value)(Args&);
    HRESULT error;        // S_OK: taken
    // With -1 the property is not read back, either because it is no number or because only the
    // outcome of the write counts.
    int32_t reads_back;  // when taken and a number
  };
  const Write writes[] = {
      {u"CacheSize", [](Args& a) { a.I4(50); }, S_OK, 50},
      {u"CacheSize", [](Args& a) { a.I4(0); }, QUENLOR_E_INVALIDARGUMENT, 50},
      {u"MarshalOptions", [](Args& a) { a.I4(1); }, S_OK, 1},
      {u"MarshalOptions", [](Args& a) { a.I4(2); }, QUENLOR_E_INVALIDARGUMENT, 1},
      {u"MaxRecords", [](Args& a) { a.I4(10); }, QUENLOR_E_OBJECTOPEN, 0},
      {u"Source", [](Args& a) { a.Text(u"SELECT 1"); }, QUENLOR_E_OBJECTOPEN, -1},
      {u"ActiveConnection", [](Args& a) { a.Raw(VARIANT{}); }, S_OK, -1},
      {u"ActiveConnection", [](Args& a) { a.Text(u"Data Source=x"); }, QUENLOR_E_NOTSUPPORTED, -1},
  };
  // The rows build on each other. CacheSize is set to 50 first, and the refused 0 must then leave
  // 50 in place; MarshalOptions goes through the same pair with 1 and 2. The order of the table
  // must not be changed carelessly.
  for (const Write& w : writes) {
    SCOPED_TRACE(com::Utf16ToUtf8(w.member));
    Args value;
    w.value(value);
    ExcepInfo ex;
    const HRESULT hr = rs_.Put(w.member, value, &ex);
    if (w.error == S_OK) {
      EXPECT_EQ(hr, S_OK);
    } else {
      EXPECT_TRUE(Raised(hr, ex, w.error));
    }
    if (w.reads_back >= 0) {
      EXPECT_EQ(rs_.Int(w.member), w.reads_back);
    }
  }
  // Without a current row the row has no status; once closed, a limit for
  // the next open is taken, and NextRecordset fails like any use.
  ASSERT_EQ(rs_.Do(u"MoveLast", none), S_OK);
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  ExcepInfo ex;
  Variant status;
  EXPECT_TRUE(Raised(rs_.Do(u"Status", none, status.get(), &ex), ex, QUENLOR_E_NOCURRENTRECORD));
  // MaxRecords was refused above because the set was open. The same write is taken once it is
  // closed, although other members, such as NextRecordset, now raise an error.
  ASSERT_EQ(rs_.Do(u"Close", none), S_OK);
  Args ten;
  ten.I4(10);
  EXPECT_EQ(rs_.Put(u"MaxRecords", ten), S_OK);
  EXPECT_EQ(rs_.Int(u"MaxRecords"), 10);
  EXPECT_TRUE(Raised(rs_.Do(u"NextRecordset", none, nullptr, &ex), ex, QUENLOR_E_OBJECTCLOSED));
}

TEST_F(ComResultSet, BookmarksCompareInTheOrderTheRowsAreWalked) {
  Args none;
  // The bookmarks of the rows, by name.
  std::map<std::u16string, double> mark;
  // Collects the marks in the unsorted order, with the usual bound against a cursor that does not
  // move.
  for (int guard = 0; guard < 10 && !rs_.Int(u"EOF"); ++guard) {
    Variant b;
    ASSERT_EQ(rs_.Do(u"Bookmark", none, b.get()), S_OK);
    mark[rs_.Field(u"xName")] = b->u.dblVal;
    ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  }
  // All four names must be present, since looking up a name that is not in the map would silently
  // add it with the mark 0.
  ASSERT_EQ(mark.size(), 4u);
  const auto compare = [&](double a, double b) {
    Args two;
    two.R8(a).R8(b);
    Variant v;
    EXPECT_EQ(rs_.Do(u"CompareBookmarks", two, v.get()), S_OK);
    // Gives -100 for a result that is not a number, so that it cannot be taken for one of the
    // codes 0, 1, 2 or 4.
    return v->vt == VT_I4 ? v->u.lVal : -100;
  };
  struct Case {
    const char16_t* sort;  // the order the rows are walked in
    const char16_t *first, *second;
    int32_t expected;  // adCompareLessThan 0, Equal 1, GreaterThan 2
  };
  // With xRight descending the order is carol, alice, dave, bob, so carol comes before alice (0)
  // and bob after dave (2). The marks were taken before sorting: they name rows, not positions,
  // and only the comparison follows the order.
  const Case cases[] = {
      {u"", u"alice", u"bob", 0},          {u"", u"dave", u"bob", 2},
      {u"", u"carol", u"carol", 1},        {u"xRight DESC", u"carol", u"alice", 0},
      {u"xRight DESC", u"bob", u"dave", 2}, {u"xName DESC", u"alice", u"dave", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.sort) + " " + com::Utf16ToUtf8(c.first));
    Args order;
    order.Text(c.sort);
    ASSERT_EQ(rs_.Put(u"Sort", order), S_OK);
    EXPECT_EQ(compare(mark[c.first], mark[c.second]), c.expected);
  }
  // A row hidden by the filter still compares (in delivery order); what
  // names no row cannot be compared, and what is no number is refused.
  Args criteria;
  criteria.Text(u"xName = 'bob'");
  ASSERT_EQ(rs_.Put(u"Filter", criteria), S_OK);
  // The last case left the sort at xName DESC, in which alice comes after bob and the answer would
  // be 2. The 0 shows that for a hidden row the order of delivery decides instead.
  EXPECT_EQ(compare(mark[u"alice"], mark[u"bob"]), 0);
  EXPECT_EQ(compare(mark[u"alice"], 99), 4);  // adCompareNotComparable
  // Marks are doubles, so a fraction can be passed, but it lies between rows and names none of
  // them.
  EXPECT_EQ(compare(1.5, mark[u"bob"]), 4);
  Args words;
  words.Text(u"first").R8(1);
  Variant v;
  EXPECT_EQ(rs_.Do(u"CompareBookmarks", words, v.get()), DISP_E_TYPEMISMATCH);
  Args one;
  one.R8(1);
  EXPECT_EQ(rs_.Do(u"CompareBookmarks", one, v.get()), DISP_E_BADPARAMCOUNT);
}

TEST_F(ComResultSet, CloneWalksTheSameRowsOnItsOwn) {
  Args none;
  Args criteria;
  // Leaves alice and carol visible. With the move to the second of them, the original has both a
  // filter and a position that the clone could wrongly take over.
  criteria.Text(u"xRight > 3");
  ASSERT_EQ(rs_.Put(u"Filter", criteria), S_OK);
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);  // carol
  Variant clone;
  ASSERT_EQ(rs_.Do(u"Clone", none, clone.get()), S_OK);
  ASSERT_EQ(clone->vt, VT_DISPATCH);
  Late copy{clone->u.pdispVal};
  // Its own cursor on the first row, no filter, every row; the original
  // stays where it was.
  EXPECT_EQ(copy.Int(u"RecordCount"), 4);
  EXPECT_EQ(copy.Int(u"LockType"), rs_.Int(u"LockType"));
  EXPECT_EQ(copy.Field(u"xName"), u"alice");
  EXPECT_EQ(rs_.Field(u"xName"), u"carol");
  // A bookmark of one is a bookmark of the other.
  Variant mark;
  ASSERT_EQ(rs_.Do(u"Bookmark", none, mark.get()), S_OK);
  Args to_mark;
  // Hands the variant to Args by copying its bits, so the original is marked empty right after.
  // This keeps the two from both clearing the same content, which would matter for a mark that
  // owned memory.
  to_mark.Raw(*mark.get());
  mark->vt = VT_EMPTY;
  ASSERT_EQ(copy.Put(u"Bookmark", to_mark), S_OK);
  EXPECT_EQ(copy.Field(u"xName"), u"carol");
  // Dave is listed after carol although his right is 3, so the filter of the original does not act
  // on the clone.
  EXPECT_EQ(copy.Names(), u"carol dave");
  // Closing the original leaves the clone open; a clone may be read-only,
  // and no other lock type can be asked.
  ASSERT_EQ(rs_.Do(u"Close", none), S_OK);
  EXPECT_EQ(copy.Int(u"State"), 1);
  ASSERT_EQ(copy.Do(u"MoveFirst", none), S_OK);
  EXPECT_EQ(copy.Field(u"xName"), u"alice");
  ExcepInfo ex;
  EXPECT_TRUE(Raised(rs_.Do(u"Clone", none, nullptr, &ex), ex, QUENLOR_E_OBJECTCLOSED));
  Args read_only, optimistic;
  read_only.I4(1);  // adLockReadOnly
  Variant second;
  // Cloned from the copy, because the original has been closed and refuses it.
  ASSERT_EQ(copy.Do(u"Clone", read_only, second.get()), S_OK);
  EXPECT_EQ(Late{second->u.pdispVal}.Int(u"LockType"), 1);
  optimistic.I4(3);
  EXPECT_TRUE(Raised(copy.Do(u"Clone", optimistic, nullptr, &ex), ex, QUENLOR_E_INVALIDARGUMENT));
}

TEST_F(ComResultSet, GetChunkReadsAFieldInParts) {
  Args none;
  // Folds the three outcomes into one text: the part that was read, "<null>" at the end, or the
  // error's number in angle brackets. The number is the low 16 bits of the code, which is where
  // the familiar four-digit values are found.
  const auto chunk = [](Late& field, int32_t size) -> std::u16string {
    Args n;
    n.I4(size);
    Variant v;
    ExcepInfo ex;
    const HRESULT hr = field.Do(u"GetChunk", n, v.get(), &ex);
    if (hr != S_OK) return u"<" + com::Utf8ToUtf16(std::to_string(ex->scode & 0xFFFF)) + u">";
    return v->vt == VT_NULL ? u"<null>" : v->vt == VT_BSTR ? BstrText(v->u.bstrVal) : u"<other>";
  };
  const auto field = [&](const char16_t* name) {
    Args n;
    n.Text(name);
    Variant f;
    EXPECT_EQ(rs_.Do(u"Fields", n, f.get()), S_OK);
    // Takes the object out of the variant and leaves null behind, so the reference passes to the
    // Ptr without being counted up or released by the variant's destructor.
    return Ptr<IDispatch>(f->vt == VT_DISPATCH ? std::exchange(f->u.pdispVal, nullptr) : nullptr);
  };
  // Each call takes up where the last one stopped, also through a new
  // Field object (rs("xName").GetChunk(n) in a loop); then Null.
  Ptr<IDispatch> name = field(u"xName");
  Late by_name{name.get()};
  // "alice" is read as "al", "ic" and then "e", where the last request asks for more than is left.
  // The position is kept by the set and not by the Field object, as the second object shows by
  // continuing with "ic".
  EXPECT_EQ(chunk(by_name, 2), u"al");
  Ptr<IDispatch> again = field(u"XNAME");
  Late by_name_again{again.get()};
  EXPECT_EQ(chunk(by_name_again, 2), u"ic");
  EXPECT_EQ(chunk(by_name, 10), u"e");
  EXPECT_EQ(chunk(by_name, 10), u"<null>");
  // Reading another field's value, or another row, starts again.
  EXPECT_EQ(chunk(by_name, 3), u"<null>");
  // Only the act of reading another field matters here; comparing the value with itself is just a
  // way to call it.
  EXPECT_EQ(rs_.Field(u"xRight1"), rs_.Field(u"xRight1"));
  EXPECT_EQ(chunk(by_name, 3), u"ali");
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  // A part that ends exactly at the end of the text is returned as a normal part. The Null follows
  // only with the next call.
  EXPECT_EQ(chunk(by_name, 3), u"bob");
  EXPECT_EQ(chunk(by_name, 3), u"<null>");
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  ASSERT_EQ(rs_.Do(u"MovePrevious", none), S_OK);  // back on bob: a new reading
  EXPECT_EQ(chunk(by_name, 2), u"bo");
  // Numbers have no parts (3251); a negative size is out of range (3001);
  // with no current row there is nothing to read (3021).
  Ptr<IDispatch> id = field(u"xID");
  Late by_id{id.get()};
  EXPECT_EQ(chunk(by_id, 1), u"<3251>");
  // Checked on a text field with a current row, so the negative size is the only thing wrong with
  // the call.
  EXPECT_EQ(chunk(by_name, -1), u"<3001>");
  ASSERT_EQ(rs_.Do(u"MoveLast", none), S_OK);
  ASSERT_EQ(rs_.Do(u"MoveNext", none), S_OK);
  EXPECT_EQ(chunk(by_name, 1), u"<3021>");
}

TEST_F(ComResultSet, PropertiesCollectionsAreEmpty) {
  Args none;
  Variant set_properties, fields, first, field_properties;
  ASSERT_EQ(rs_.Do(u"Properties", none, set_properties.get()), S_OK);
  Args zero;
  zero.I4(0);
  ASSERT_EQ(rs_.Do(u"Fields", zero, first.get()), S_OK);
  Late field{first->u.pdispVal};
  ASSERT_EQ(field.Do(u"Properties", none, field_properties.get()), S_OK);
  Variant format;
  ASSERT_EQ(field.Do(u"DataFormat", none, format.get()), S_OK);
  EXPECT_EQ(format->vt, VT_DISPATCH);
  EXPECT_EQ(format->u.pdispVal, nullptr);  // Nothing
  for (Variant* properties : {&set_properties, &field_properties}) {
    ASSERT_EQ((*properties)->vt, VT_DISPATCH);
    Late p{(*properties)->u.pdispVal};
    EXPECT_EQ(p.Int(u"Count"), 0);
    EXPECT_EQ(p.Do(u"Refresh", none), S_OK);
    // The unary plus turns each lambda into a plain function pointer. Without it the two have
    // different types and cannot share one list.
    for (void (*index)(Args&) : {+[](Args& a) { a.I4(0); }, +[](Args& a) { a.Text(u"Name"); }}) {
      Args i;
      index(i);
      ExcepInfo ex;
      Variant item;
      EXPECT_TRUE(Raised(p.Do(u"Item", i, item.get(), &ex), ex, QUENLOR_E_ITEMNOTFOUND));
    }
    // For Each over it runs no round.
    Variant enumerator;
    ASSERT_EQ(p.Do(u"_NewEnum", none, enumerator.get()), S_OK);
    ASSERT_EQ(enumerator->vt, VT_UNKNOWN);
    using Next = HRESULT (*)(void*, ULONG, VARIANT*, ULONG*);
    void* e = enumerator->u.punkVal;
    Variant item;
    ULONG fetched = 7;
    // Slot 3 is Next, the first one after the three of IUnknown. The preset 7 has to become 0, and
    // S_FALSE on the very first call is what ends a loop before it begins.
    EXPECT_EQ(reinterpret_cast<Next>((*static_cast<void***>(e))[3])(e, 1, item.get(), &fetched),
              S_FALSE);
    EXPECT_EQ(fetched, 0u);
  }
}

// ---- Registration ------------------------------------------------------------

std::string HiveText() {
  // Reads the hive from its file and writes it out again as text, so two states are compared by
  // content and not by how the file happens to be laid out. If it cannot be loaded the result is
  // an empty text, which differs from the text of an empty hive.
  const auto hive = platform::LoadHiveFile(platform::HiveFilePath(platform::HKEY_LOCAL_MACHINE),
                                           platform::HKEY_LOCAL_MACHINE);
  return hive ? platform::WriteRegText(*hive, platform::HKEY_LOCAL_MACHINE, u"") : std::string();
}

// The text of value `name` ("" for the default) of Software\Classes\`path`.
std::u16string TextOf(const platform::Hive& hive, const std::u16string& path, const std::u16string& name = u"") {
  // A key that is absent and a value that is absent give different markers, so a failed comparison
  // shows which of the two is gone.
  const platform::RegKeyNode* key = hive.FindKey(u"Software\\Classes\\" + path);
  if (key == nullptr) return u"<no key>";
  const platform::RegValue* v = key->FindValue(name);
  if (v == nullptr) return u"<no value>";
  std::u16string text;
  // The data is UTF-16 in bytes, low byte first: 0x51 0x00 becomes 0x0051, the letter Q. The bound
  // i + 1 leaves out an odd byte at the end, and the terminating zero is not made part of the
  // text.
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The same in the machine root's hive file.
std::u16string DefaultOf(const std::u16string& path, const std::u16string& name = u"") {
  // Loads the file anew on each call, so the checks see what registration really stored and not a
  // copy in memory.
  const auto hive = platform::LoadHiveFile(platform::HiveFilePath(platform::HKEY_LOCAL_MACHINE),
                                           platform::HKEY_LOCAL_MACHINE);
  if (!hive) return u"<no hive>";
  return TextOf(*hive, path, name);
}

TEST(ComRegistration, WritesExactlyTheKeysAndRemovesExactlyThem) {
  TempRoot root;
  // Foreign keys, one of them beside the class's own key under CLSID. They prove that
  // unregistering removes only its own keys and not a parent that others still use.
  root.Write(
      "registry/HKEY_LOCAL_MACHINE.reg",
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"Keep\"=\"me\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}]\n"
      "@=\"someone else\"\n");
  const std::string before = HiveText();
  const Component& c = Component::Get();
  ASSERT_EQ(c.register_server(), S_OK);

  const std::u16string clsid = u"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}";
  const std::u16string libid = u"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F01}";
  const std::u16string iid = u"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F03}";
  char real[PATH_MAX];
  // The registered path is expected to be absolute and free of links, so the test resolves its own
  // path in the same way before comparing.
  ASSERT_NE(::realpath(testing::kComponentPath.c_str(), real), nullptr);
  const std::u16string path = com::Utf8ToUtf16(real);
  EXPECT_EQ(DefaultOf(u"Quenlor.Users"), u"Quenlor.Users");
  EXPECT_EQ(DefaultOf(u"Quenlor.Users\\CLSID"), clsid);
  EXPECT_EQ(DefaultOf(u"CLSID\\" + clsid), u"Quenlor.Users");
  EXPECT_EQ(DefaultOf(u"CLSID\\" + clsid + u"\\InprocServer32"), path);
  EXPECT_EQ(DefaultOf(u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(DefaultOf(u"CLSID\\" + clsid + u"\\ProgID"), u"Quenlor.Users");
  EXPECT_EQ(DefaultOf(u"CLSID\\" + clsid + u"\\TypeLib"), libid);
  // The adjacent literals are joined by the compiler, and the u prefix of the empty one makes the
  // whole a 16-bit text. The expected key thus follows the version header without a change here.
  const std::u16string version = u"" QUENLOR_VERSION_MAJOR_MINOR;
  EXPECT_EQ(DefaultOf(u"TypeLib\\" + libid + u"\\" + version), u"Quenlor");
  EXPECT_EQ(DefaultOf(u"TypeLib\\" + libid + u"\\" + version + u"\\0\\linux64"), path);
  EXPECT_EQ(DefaultOf(u"TypeLib\\" + libid + u"\\" + version + u"\\FLAGS"), u"0");
  EXPECT_EQ(DefaultOf(u"Interface\\" + iid), u"_Users");
  EXPECT_EQ(DefaultOf(u"Interface\\" + iid + u"\\TypeLib"), libid);
  EXPECT_EQ(DefaultOf(u"Interface\\" + iid + u"\\TypeLib", u"Version"), version);

  // Registered: creation by ProgID goes through the registry.
  _Users* users = nullptr;
  ASSERT_EQ(
      QuenlorCreateInstanceByProgID("Quenlor.Users", &IID__Users, reinterpret_cast<void**>(&users)),
      S_OK);
  users->lpVtbl->Release(users);
  ASSERT_EQ(c.register_server(), S_OK);  // twice is harmless

  ASSERT_EQ(c.unregister_server(), S_OK);
  // The text has to match the state before the first registration, although registration ran
  // twice.
  EXPECT_EQ(HiveText(), before);
  void* out = nullptr;
  EXPECT_EQ(QuenlorCreateInstanceByProgID("Quenlor.Users", &IID__Users, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(c.unregister_server(), S_OK);  // nothing left to remove
  EXPECT_EQ(HiveText(), before);
}

TEST(ComRegistration, AFreshRootEndsAsItBegan) {
  TempRoot root;
  const Component& c = Component::Get();
  ASSERT_EQ(c.register_server(), S_OK);  // creates the registry directory
  ASSERT_EQ(c.unregister_server(), S_OK);
  // Compared with the text of a hive without keys, so that parent keys left behind empty would be
  // noticed.
  EXPECT_EQ(HiveText(),
            platform::WriteRegText(platform::Hive(), platform::HKEY_LOCAL_MACHINE, u""));
}

// On 64-bit Windows each bitness's DLL registers its class in its own view,
// while the ProgID and the type library key are one key both share. Here
// the shared keys as both registrations leave them: unregistering one while
// the other's class is still registered takes only that one's file entry of
// the type library; the last one takes everything, and others' keys stay.
TEST(ComRegistration, EachBitnessLeavesTheSharedKeysWhileTheOtherIsRegistered) {
  // The keys, entries and removal lists are computed without touching a real registry. This lets
  // the rules for Windows be tried here on hives in memory.
  const com_server::Keys k = com_server::OurKeys(u"Software\\Classes");
  // Keys that belong to others: a foreign ProgID and a foreign type library. The second lies under
  // the same TypeLib parent as ours, which therefore must not disappear with the last of our own
  // keys.
  const auto system_keys = [](platform::Hive& hive) {
    platform::ApplyRegText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\Other.Class\\CLSID]\n"
        "@=\"{11111111-2222-3333-4444-555555555555}\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Classes\\TypeLib\\{11111111-2222-3333-4444-555555555556}\\1.0\\0\\win32]\n"
        "@=\"C:\\\\Other\\\\other.tlb\"\n",
        "1252", [&](platform::HKEY) -> platform::Hive& { return hive; });
  };
  // Carries out a removal in two steps whose order counts. The trees go first with all they
  // contain; only then can a parent be found empty. A parent that still has a subkey or a value is
  // kept, and parents have to be listed after their children.
  const auto remove = [](platform::Hive& hive, const com_server::Removal& removal) {
    for (const std::u16string& key : removal.trees) hive.DeleteKey(key);
    for (const std::u16string& key : removal.if_empty) {
      const platform::RegKeyNode* node = hive.FindKey(key);
      if (node != nullptr && node->subkeys().empty() && node->values().empty()) hive.DeleteKey(key);
    }
  };
  platform::Hive before;
  system_keys(before);
  const std::string before_text = platform::WriteRegText(before, platform::HKEY_LOCAL_MACHINE, u"");

  const std::u16string file64 = u"C:\\Program Files\\Quenlor\\Quenlor.dll";
  const std::u16string file32 = u"C:\\Program Files (x86)\\Quenlor\\Quenlor.dll";
  // The second file belongs to the platform that stays registered the longest, and is the path
  // that must survive the first removal.
  struct Case {
    const char* name;
    std::u16string first, second, second_file;  // platforms in the order they go
  } cases[] = {
      {"64-bit first", u"win64", u"win32", file32},
      {"32-bit first", u"win32", u"win64", file64},
  };
  const std::u16string version = u"TypeLib\\" + com_server::GuidText(com_server::kLibrary.libid) + u"\\" +
                                 std::u16string(com_server::kLibrary.version);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Hive hive;
    system_keys(hive);
    // Registers both platforms in one hive. The shared entries are written twice, and the two file
    // paths end up beside each other under the version's "0" key.
    for (const auto& [platform_key, file] : {std::pair{u"win64", file64}, std::pair{u"win32", file32}}) {
      for (const com_server::Entry& e : com_server::Entries(k, file, platform_key)) {
        hive.CreateKey(e.key);
        hive.SetString(e.key, e.name, e.text);
      }
    }
    // The flag says that the other platform is still registered. Only the file entry of c.first
    // may go: the ProgID, the library's name and its FLAGS have to stay for the other one.
    remove(hive, com_server::RemovalFor(k, true, c.first));
    EXPECT_EQ(TextOf(hive, u"Quenlor.Users"), u"Quenlor.Users");
    EXPECT_EQ(TextOf(hive, u"Quenlor.Users\\CLSID"), com_server::GuidText(com_server::kUsersClass.clsid));
    EXPECT_EQ(TextOf(hive, version), u"Quenlor");
    EXPECT_EQ(TextOf(hive, version + u"\\FLAGS"), u"0");
    EXPECT_EQ(TextOf(hive, version + u"\\0\\" + c.second), c.second_file);
    EXPECT_EQ(TextOf(hive, version + u"\\0\\" + c.first), u"<no key>");

    // With the flag false nothing is left to protect, so both removals together must lead back to
    // the exact text from before, with the foreign keys in it.
    remove(hive, com_server::RemovalFor(k, false, c.second));
    EXPECT_EQ(platform::WriteRegText(hive, platform::HKEY_LOCAL_MACHINE, u""), before_text);
  }
}

TEST(ComActivationTrust, LoadsOnlyALibraryNobodyElseCanReplace) {
  // A copy of the component, registered by ProgID, in a directory of its own.
  TempRoot root;
  // The copy gets a directory of its own, because the cases change the mode of both the file and
  // the directory and must not touch the real build output.
  const std::string dir = root / "lib";
  const std::string lib = dir + "/libQuenlor.so";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(testing::kComponentPath, lib);
  // Writes by hand just the two keys needed to get from the ProgID to the class and from there to
  // the file. The component's own registration is left out since it would record where the
  // component itself lies.
  root.Write("registry/HKEY_LOCAL_MACHINE.reg",
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\Quenlor.Users\\CLSID]\n"
             "@=\"{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}\"\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02}"
             "\\InprocServer32]\n@=\"" + lib + "\"\n",
             0644);
  // Each refused case changes one thing against the first. Write permission for the group is
  // accepted (0775), but for others it is not (0757). A directory open to others counts as well,
  // since whoever can write there can exchange the file whatever its own mode is.
  struct Case {
    const char* name;
    mode_t lib_mode, dir_mode;
    uid_t owner;  // of the library; 0 is root
    bool loads;
  } cases[] = {
      {"ours, 0755 in 0755", 0755, 0755, 0, true},
      {"group-writable library", 0775, 0755, 0, true},
      {"library others can write", 0757, 0755, 0, false},
      {"directory others can write", 0755, 0777, 0, false},
      {"library of another owner", 0755, 0755, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another owner needs root, so this case is left out for ordinary users.
    if (c.owner != 0 && ::geteuid() != 0) continue;  // CI runs it as root
    ASSERT_EQ(::chmod(lib.c_str(), c.lib_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    // The owner is set in every case and not only in the last, so that no case depends on the one
    // before. A 0 in the table means the user running the test, and the group id -1 leaves the
    // group as it is.
    ASSERT_EQ(::lchown(lib.c_str(), c.owner == 0 ? ::geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
    void* out = nullptr;
    const HRESULT hr = QuenlorCreateInstanceByProgID("Quenlor.Users", &IID__Users, &out);
    // A library that is refused is reported like a class that is not registered. The pointer has
    // to stay null with it, so a caller cannot mistake the refusal for an object.
    EXPECT_EQ(hr, c.loads ? S_OK : REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out != nullptr, c.loads);
    if (out != nullptr) static_cast<_Users*>(out)->lpVtbl->Release(static_cast<_Users*>(out));
  }
  // Called when the objects made above have all been released, and before the temporary root goes
  // out of scope.
  QuenlorFreeUnusedLibraries();
}

}  // namespace
}  // namespace quenlor
