// Test support for the binary interface: loading the component library
// built beside the tests, running the admin command, and building DISPPARAMS.
#ifndef QUENLOR_TESTS_COM_SUPPORT_H_
#define QUENLOR_TESTS_COM_SUPPORT_H_

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/com_util.h"
#include "quenlor/quenlor_com.h"

namespace quenlor::testing {

inline const std::string kComponentPath = QUENLOR_BINARY_DIR "/libQuenlor.so";
inline const std::string kQuenlorBinary = QUENLOR_BINARY_DIR "/quenlor";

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
