// Benchmarks of the COM-style binary interface: a late-bound call by name
// (GetIDsOfNames, then Invoke with VARIANT arguments) against the same
// operation through its `_Users` vtable slot, on one object of the component
// library loaded the way a host loads it (dlopen, DllGetClassObject,
// CreateInstance).
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.h"
#include "bench/bench_support.h"
#include "quenlor/quenlor_com.h"

#ifndef QUENLOR_COMPONENT_PATH
#define QUENLOR_COMPONENT_PATH "libQuenlor.so"
#endif

namespace quenlor::bench {
namespace {

// The component library and one `_Users` object of it, created on the
// calling thread (the object's apartment).
class ComObject {
 public:
  ComObject() {
    library_ = ::dlopen(QUENLOR_COMPONENT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto get_class_object = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library_, "DllGetClassObject"));
    if (get_class_object == nullptr) throw std::runtime_error("no DllGetClassObject");
    IClassFactory* factory = nullptr;
    if (get_class_object(&CLSID_Users, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
      throw std::runtime_error("DllGetClassObject failed");
    }
    HRESULT hr = factory->lpVtbl->CreateInstance(factory, nullptr, &IID__Users, reinterpret_cast<void**>(&users_));
    factory->lpVtbl->Release(factory);
    if (hr != S_OK) throw std::runtime_error("CreateInstance failed");
  }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  ~ComObject() {
    if (dispatch_ != nullptr) dispatch_->lpVtbl->Release(dispatch_);
    if (users_ != nullptr) users_->lpVtbl->Release(users_);
    // The library stays loaded: the host unloads only on DllCanUnloadNow,
    // and a second object may follow.
  }

  _Users* get() const { return users_; }
  // The object's IDispatch, as a late-bound client holds it.
  IDispatch* dispatch() {
    if (dispatch_ == nullptr &&
        users_->lpVtbl->QueryInterface(users_, &IID_IDispatch, reinterpret_cast<void**>(&dispatch_)) != S_OK) {
      throw std::runtime_error("no IDispatch");
    }
    return dispatch_;
  }

 private:
  void* library_ = nullptr;
  _Users* users_ = nullptr;
  IDispatch* dispatch_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const char* utf8) : text_(QuenlorSysAllocStringUtf8(utf8)) {
    if (text_ == nullptr) throw std::bad_alloc();
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// A late-bound call of `member` with text arguments (first argument first),
// as a script host makes it: the name is looked up on every call.
HRESULT InvokeByName(IDispatch* dispatch, const char16_t* member, const Bstr* const* args, uint32_t count,
                     VARIANT* result) {
  OLECHAR* names[] = {const_cast<OLECHAR*>(member)};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = dispatch->lpVtbl->GetIDsOfNames(dispatch, &GUID_NULL, names, 1, 0, &id);
  if (hr != S_OK) return hr;
  VARIANTARG argv[4];
  for (uint32_t i = 0; i < count; ++i) {
    VARIANTARG& arg = argv[count - 1 - i];  // stored last to first
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.u.bstrVal = args[i]->get();
  }
  DISPPARAMS params{argv, nullptr, count, 0};
  return dispatch->lpVtbl->Invoke(dispatch, id, &GUID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr,
                                  nullptr);
}

// by_name: the late-bound path; otherwise the vtable slot.
void CheckUserCom(benchmark::State& state, bool by_name) {
  BenchRoot root(AccountFixture(1000, RowKind::kLegacy));
  root.Activate();
  ComObject object;
  _Users* users = object.get();
  const Bstr name(NameOf(7).c_str());
  const Bstr password(PasswordOf(7).c_str());
  const Bstr* args[] = {&name, &password};
  int32_t first = 0;
  if (users->lpVtbl->CheckUser(users, name.get(), password.get(), &first) != S_OK || first != RightOf(7)) {
    state.SkipWithError("CheckUser through the vtable does not find the account");
    return;
  }
  for (auto _ : state) {
    if (by_name) {
      VARIANT result;
      VariantInit(&result);
      if (InvokeByName(object.dispatch(), u"CheckUser", args, 2, &result) != S_OK || result.vt != VT_I4) {
        state.SkipWithError("Invoke of CheckUser failed");
        break;
      }
      benchmark::DoNotOptimize(result.u.lVal);
      VariantClear(&result);
    } else {
      int32_t right = 0;
      if (users->lpVtbl->CheckUser(users, name.get(), password.get(), &right) != S_OK) {
        state.SkipWithError("CheckUser through the vtable failed");
        break;
      }
      benchmark::DoNotOptimize(right);
    }
  }
}

// The same for UnUserCode, which does no database work: the dispatch cost
// alone.
void UnUserCodeCom(benchmark::State& state, bool by_name) {
  BenchRoot root(AccountFixture(1, RowKind::kLegacy));
  root.Activate();
  ComObject object;
  _Users* users = object.get();
  const Bstr text("pw-0000001-x");
  const Bstr* args[] = {&text};
  for (auto _ : state) {
    if (by_name) {
      VARIANT result;
      VariantInit(&result);
      if (InvokeByName(object.dispatch(), u"UnUserCode", args, 1, &result) != S_OK) {
        state.SkipWithError("Invoke of UnUserCode failed");
        break;
      }
      VariantClear(&result);
    } else {
      BSTR result = nullptr;
      if (users->lpVtbl->UnUserCode(users, text.get(), &result) != S_OK) {
        state.SkipWithError("UnUserCode through the vtable failed");
        break;
      }
      SysFreeString(result);
    }
  }
}

}  // namespace

void RegisterComBenchmarks() {
  benchmark::RegisterBenchmark("Invoke/by_name", CheckUserCom, true);
  benchmark::RegisterBenchmark("Invoke/vtable", CheckUserCom, false);
  benchmark::RegisterBenchmark("Invoke/by_name_unusercode", UnUserCodeCom, true);
  benchmark::RegisterBenchmark("Invoke/vtable_unusercode", UnUserCodeCom, false);
}

}  // namespace quenlor::bench
