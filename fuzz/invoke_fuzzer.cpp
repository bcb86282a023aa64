// Fuzz target: Invoke argument decoding of the component's late-bound
// objects (the Users object and a result set), over fuzzed DISPPARAMS.
//
// The input chooses the object, the member, the flags, the number of
// arguments and named arguments, and for each argument its type tag (the
// usual ones, by-reference forms, 16-bit arrays of any shape, and raw tags)
// and its value. Whatever the call returns, the rules of the interface hold:
//   - the callee never changes an argument's type, nor any value that is not
//     passed by reference;
//   - argerr is written only with DISP_E_TYPEMISMATCH or DISP_E_PARAMNOTFOUND,
//     and then names an existing argument;
//   - excepinfo is filled only with DISP_E_EXCEPTION, and then carries a code.
// The Users object has no database (the machine root is empty), so the
// account operations fail fast with their failure value.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dll/Quenlor/com/server.h"
#include "quenlor/quenlor_com.h"
#include "quenlor/recordset.hpp"

namespace {

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s (hr 0x%08x)\n", what, static_cast<unsigned>(hr));
  std::abort();
}

constexpr DISPID kUsersMembers[] = {
    DISPID_Users_UnUserCode, DISPID_Users_CharToDBCS, DISPID_Users_CharToDBCSExt, DISPID_Users_CheckUser,
    DISPID_Users_GetUsers,   DISPID_Users_DelUser,    DISPID_Users_UpdateUser,    DISPID_Users_AddUser,
};

// Storage that by-reference arguments point into; it outlives the call.
struct ArgStore {
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  double r8 = 0;
  VARIANT_BOOL b = 0;
  BSTR bstr = nullptr;
  SAFEARRAY* array = nullptr;
  VARIANT nested{};
  // Zeros for raw tags to point at: a BSTR length prefix or a SAFEARRAY
  // header read through them reads zeros.
  alignas(16) uint8_t zeros[128] = {};
};

BSTR FuzzedText(FuzzedDataProvider& in) {
  size_t units = in.ConsumeIntegralInRange<size_t>(0, 40);
  std::vector<OLECHAR> text(units);
  for (auto& u : text) u = in.ConsumeIntegral<uint16_t>() % (in.ConsumeBool() ? 0x80 : 0x10000);
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(units));
}

SAFEARRAY* FuzzedArray(FuzzedDataProvider& in) {
  const uint16_t dims = in.ConsumeIntegralInRange<uint16_t>(0, 2);
  if (dims == 0) return nullptr;
  SAFEARRAYBOUND bounds[2];
  for (uint16_t d = 0; d < dims; ++d) {
    bounds[d].cElements = in.ConsumeIntegralInRange<uint32_t>(0, 1100);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: bounds[d].lLbound = 0; break;
      case 1: bounds[d].lLbound = 1; break;
      case 2: bounds[d].lLbound = in.ConsumeIntegralInRange<int32_t>(-40000, 40000); break;
      default: bounds[d].lLbound = in.ConsumeIntegral<int32_t>(); break;
    }
  }
  return SafeArrayCreate(VT_I2, dims, bounds);
}

void FillSimple(FuzzedDataProvider& in, VARIANT& v, ArgStore& store) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: v.vt = VT_EMPTY; break;
    case 1: v.vt = VT_NULL; break;
    case 2: v.vt = VT_I2; v.u.iVal = in.ConsumeIntegral<int16_t>(); break;
    case 3: v.vt = VT_I4; v.u.lVal = in.ConsumeIntegral<int32_t>(); break;
    case 4: v.vt = VT_R8; v.u.dblVal = in.ConsumeFloatingPoint<double>(); break;
    case 5: v.vt = VT_BSTR; v.u.bstrVal = store.bstr = FuzzedText(in); break;
    case 6: v.vt = VT_BOOL; v.u.boolVal = in.ConsumeBool() ? VARIANT_TRUE : VARIANT_FALSE; break;
    case 7: v.vt = VT_ERROR; v.u.scode = in.ConsumeBool() ? DISP_E_PARAMNOTFOUND : in.ConsumeIntegral<int32_t>(); break;
    case 8: v.vt = VT_I8; v.u.llVal = in.ConsumeIntegral<int64_t>(); break;
    default: v.vt = VT_DISPATCH; v.u.pdispVal = nullptr; break;
  }
}

void FillArgument(FuzzedDataProvider& in, VARIANT& v, ArgStore& store) {
  std::memset(&v, 0, sizeof v);
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: case 1: case 2: case 3:
      FillSimple(in, v, store);
      break;
    case 4: v.vt = VT_BYREF | VT_I2; store.i2 = in.ConsumeIntegral<int16_t>(); v.u.piVal = &store.i2; break;
    case 5: v.vt = VT_BYREF | VT_I4; store.i4 = in.ConsumeIntegral<int32_t>(); v.u.plVal = &store.i4; break;
    case 6: v.vt = VT_BYREF | VT_R8; store.r8 = in.ConsumeFloatingPoint<double>(); v.u.pdblVal = &store.r8; break;
    case 7: v.vt = VT_BYREF | VT_BSTR; store.bstr = FuzzedText(in); v.u.pbstrVal = &store.bstr; break;
    case 8: {
      v.vt = VT_BYREF | VT_VARIANT;
      FillSimple(in, store.nested, store);
      v.u.pvarVal = &store.nested;
      break;
    }
    case 9: v.vt = VT_BYREF | VT_ARRAY | VT_I2; store.array = FuzzedArray(in); v.u.pparray = &store.array; break;
    case 10: v.vt = VT_ARRAY | VT_I2; store.array = FuzzedArray(in); v.u.parray = store.array; break;
    default:
      // Any tag at all, with every pointer it might hold aimed at zeros.
      v.vt = in.ConsumeIntegral<uint16_t>();
      v.u.reserved_pair[0] = store.zeros + 64;
      v.u.reserved_pair[1] = store.zeros + 64;
      break;
  }
}

// Each store holds at most one text and one array of ours (a by-reference
// slot holds whatever is there after the call).
void FreeStore(ArgStore& store) {
  SysFreeString(store.bstr);
  if (store.array != nullptr) SafeArrayDestroy(store.array);
}

IDispatch* NewRecordset() {
  quenlor::ResultData rows;
  rows.columns = {u"xID", u"xName", u"xRight"};
  rows.rows.push_back({quenlor::Value::Integer(1), quenlor::Value::Text(u"a"), quenlor::Value::Integer(5)});
  rows.rows.push_back({quenlor::Value::Integer(2), quenlor::Value(), quenlor::Value::Text(u"7")});
  auto set = std::make_unique<quenlor::Recordset>();
  set->OpenWith(std::move(rows));
  IDispatch* out = nullptr;
  if (FAILED(quenlor::com_server::NewRecordsetObject(std::move(set), &out)) || out == nullptr) {
    Fail("no result-set object", E_FAIL);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) return 1;
  // An empty machine root: no locator, so no database is ever located.
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quenlor-fuzz-invoke-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  ::setenv("QUENLOR_ROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The Users object is called through its own _Users table (whose first
  // seven slots are IDispatch's), a result set through IDispatch.
  _Users* users = nullptr;
  IDispatch* recordset = nullptr;
  if (in.ConsumeBool()) {
    if (FAILED(quenlor::com_server::NewUsersObject(&IID__Users, reinterpret_cast<void**>(&users)))) {
      Fail("no Users object", E_FAIL);
    }
  } else {
    recordset = NewRecordset();
  }
  DISPID dispid;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: dispid = in.ConsumeIntegral<int32_t>(); break;
    case 1: dispid = in.ConsumeIntegralInRange<int32_t>(-1, 8); break;
    default: dispid = kUsersMembers[in.ConsumeIntegralInRange<size_t>(0, 7)]; break;
  }
  const uint16_t flags = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(1, 3);
  const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 6);
  const uint32_t named = in.ConsumeIntegralInRange<uint32_t>(0, count);

  std::vector<VARIANT> args(count);
  std::vector<std::unique_ptr<ArgStore>> stores;
  for (uint32_t i = 0; i < count; ++i) {
    stores.push_back(std::make_unique<ArgStore>());
    FillArgument(in, args[i], *stores.back());
  }
  std::vector<DISPID> named_ids(named);
  for (auto& id : named_ids) id = in.ConsumeIntegralInRange<int32_t>(-5, 5);
  DISPPARAMS params{count ? args.data() : nullptr, named ? named_ids.data() : nullptr, count, named};
  const std::vector<VARIANT> before = args;

  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  constexpr uint32_t kUntouched = 0xFFFFFFF0u;
  uint32_t argerr = kUntouched;
  const bool want_result = in.ConsumeBool(), want_info = in.ConsumeBool();

  VARIANT* const result_arg = want_result ? &result : nullptr;
  EXCEPINFO* const info_arg = want_info ? &info : nullptr;
  HRESULT hr = users != nullptr
                   ? users->lpVtbl->Invoke(users, dispid, &GUID_NULL, 0, flags, &params, result_arg, info_arg, &argerr)
                   : recordset->lpVtbl->Invoke(recordset, dispid, &GUID_NULL, 0, flags, &params, result_arg, info_arg,
                                               &argerr);

  for (uint32_t i = 0; i < count; ++i) {
    if (args[i].vt != before[i].vt) Fail("an argument's type was changed in place", hr);
    if (!(args[i].vt & VT_BYREF) && std::memcmp(&args[i].u, &before[i].u, sizeof args[i].u) != 0) {
      Fail("an argument passed by value was changed", hr);
    }
  }
  if (argerr != kUntouched) {
    if (hr != DISP_E_TYPEMISMATCH && hr != DISP_E_PARAMNOTFOUND) Fail("argerr written with another result", hr);
    if (argerr >= count) Fail("argerr names no argument", hr);
  }
  EXCEPINFO empty;
  std::memset(&empty, 0, sizeof empty);
  if (hr == DISP_E_EXCEPTION && want_info) {
    if (info.scode == 0 && info.wCode == 0) Fail("an exception without a code", hr);
    QuenlorClearExcepInfo(&info);
  } else if (std::memcmp(&info, &empty, sizeof info) != 0) {
    Fail("excepinfo filled without DISP_E_EXCEPTION", hr);
  }
  VariantClear(&result);
  for (auto& store : stores) FreeStore(*store);
  if (users != nullptr) users->lpVtbl->Release(users);
  if (recordset != nullptr) recordset->lpVtbl->Release(recordset);
  return 0;
}
