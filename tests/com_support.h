// Test support for the binary interface: loading the component library
// built beside the tests, running the admin command, building DISPPARAMS,
// and checking failed calls.
#ifndef QUENLOR_TESTS_COM_SUPPORT_H_
#define QUENLOR_TESTS_COM_SUPPORT_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_util.h"
#include "quenlor/quenlor_com.h"

namespace quenlor::testing {

inline const std::string kComponentPath = QUENLOR_BINARY_DIR "/libQuenlor.so";
inline const std::string kQuenlorBinary = QUENLOR_BINARY_DIR "/quenlor";

// A result code as the platform's documentation writes it.
inline std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A call that failed with `expected` and left its out pointer null, as every
// failing call with an out pointer must. Pass the address of the out
// pointer: it is read after the call.
inline ::testing::AssertionResult FailedWithNull(HRESULT hr, void* const* out, HRESULT expected) {
  if (hr != expected) {
    return ::testing::AssertionFailure() << "returned " << HrText(hr) << ", expected "
                                         << HrText(expected);
  }
  if (*out != nullptr) return ::testing::AssertionFailure() << "failed, but the out pointer is set";
  return ::testing::AssertionSuccess();
}

// A call that failed with a run-time error: DISP_E_EXCEPTION with `scode` in
// the excepinfo and, when given, its description and source. The excepinfo
// is cleared for the next call either way.
inline ::testing::AssertionResult Raised(HRESULT hr, com::ExcepInfo& ex, HRESULT scode,
                                         std::u16string_view description = {},
                                         std::u16string_view source = {}) {
  ::testing::AssertionResult verdict = ::testing::AssertionSuccess();
  if (hr != DISP_E_EXCEPTION) {
    verdict = ::testing::AssertionFailure() << "returned " << HrText(hr) << ", not DISP_E_EXCEPTION";
  } else if (ex->scode != scode) {
    verdict = ::testing::AssertionFailure() << "raised " << HrText(ex->scode) << ", expected "
                                            << HrText(scode);
  } else if (ex->wCode != 0) {
    verdict = ::testing::AssertionFailure() << "wCode is " << ex->wCode << " beside an scode";
  } else if (!description.empty() && com::BstrText(ex->bstrDescription) != description) {
    verdict = ::testing::AssertionFailure()
              << "description \"" << com::Utf16ToUtf8(com::BstrText(ex->bstrDescription)) << "\"";
  } else if (!source.empty() && com::BstrText(ex->bstrSource) != source) {
    verdict = ::testing::AssertionFailure()
              << "source \"" << com::Utf16ToUtf8(com::BstrText(ex->bstrSource)) << "\"";
  }
  ex.clear();
  return verdict;
}

// The four exports of the component library, loaded once per process.
struct Component {
  void* handle = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
  DllRegisterServerFn register_server = nullptr;
  DllUnregisterServerFn unregister_server = nullptr;

  static const Component& Get() {
    static const Component c = [] {
      Component x;
      x.handle = ::dlopen(kComponentPath.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (x.handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", kComponentPath.c_str(), ::dlerror());
        std::abort();
      }
      x.get_class_object =
          reinterpret_cast<DllGetClassObjectFn>(::dlsym(x.handle, "DllGetClassObject"));
      x.can_unload_now = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(x.handle, "DllCanUnloadNow"));
      x.register_server =
          reinterpret_cast<DllRegisterServerFn>(::dlsym(x.handle, "DllRegisterServer"));
      x.unregister_server =
          reinterpret_cast<DllUnregisterServerFn>(::dlsym(x.handle, "DllUnregisterServer"));
      return x;
    }();
    return c;
  }
};

// A new Users object straight from the library's class factory.
inline _Users* NewUsers() {
  const Component& c = Component::Get();
  IClassFactory* factory = nullptr;
  if (FAILED(c.get_class_object(&CLSID_Users, &IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)))) {
    return nullptr;
  }
  _Users* users = nullptr;
  factory->lpVtbl->CreateInstance(factory, nullptr, &IID__Users, reinterpret_cast<void**>(&users));
  factory->lpVtbl->Release(factory);
  return users;
}

// Runs a shell command line; returns its exit status and output.
inline int Run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Invoke arguments in declaration order; stored last to first as Invoke
// expects. The Args own the VARIANTs they hold.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    for (auto& v : slots_) VariantClear(&v);
  }

  Args& Text(std::u16string_view t) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.u.bstrVal = com::AllocBstr(t);
    return Push(v);
  }
  Args& I4(int32_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.u.lVal = n;
    return Push(v);
  }
  Args& R8(double d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.u.dblVal = d;
    return Push(v);
  }
  // A VARIANT as given (the Args take over what it owns).
  Args& Raw(const VARIANT& v) { return Push(v); }

  DISPPARAMS* params() {
    params_.rgvarg = slots_.empty() ? nullptr : slots_.data();
    params_.cArgs = static_cast<uint32_t>(slots_.size());
    return &params_;
  }

 private:
  Args& Push(const VARIANT& v) {
    slots_.insert(slots_.begin(), v);  // the last argument ends up first
    return *this;
  }
  std::vector<VARIANT> slots_;
  DISPPARAMS params_{};
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_COM_SUPPORT_H_
