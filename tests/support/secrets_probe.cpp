// A client of the component for the memory tests: it checks the account
// "alice" with the password "probe-account-pw-whose-tail-outlives-free-9k" on the machine root in force,
// and stops itself (SIGSTOP) twice, while its Users object is alive and
// after it is gone, so that the test can look at its memory each time.
// Exits 0, or 3 when the check did not give the rights number 5.
//
// The account password is built at run time (the probe's file holds it
// only reversed). With the argument "invoke" the check goes as a late-bound
// client makes it, through IDispatch::Invoke on the COM-style object, and
// the probe wipes its own buffers once the call returned, so that any copy
// left in its memory is one the component made.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/com/com_util.h"
#include "quenlor/quenlor_com.h"
#include "quenlor/users.hpp"

namespace {

// The account password, built at run time: the probe's file holds it only
// reversed, so that a copy found in memory is one made at run time.
std::u16string AccountPassword() {
  std::u16string password = u"k9-eerf-seviltuo-liat-esohw-wp-tnuocca-eborp";
  std::reverse(password.begin(), password.end());
  return password;
}

int CheckThroughInvoke() {
  // The component library, as a late-bound client loads it.
  void* library = ::dlopen(QUENLOR_BINARY_DIR "/libQuenlor.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 4;
  const auto get_class_object = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  if (get_class_object == nullptr ||
      FAILED(get_class_object(&CLSID_Users, &IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
    return 4;
  }
  _Users* users = nullptr;
  const HRESULT created =
      factory->lpVtbl->CreateInstance(factory, nullptr, &IID__Users, reinterpret_cast<void**>(&users));
  factory->lpVtbl->Release(factory);
  if (FAILED(created)) return 4;
  std::u16string password = AccountPassword();
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BSTR;  // the last argument: vPassword
  V_UNION(&args[0], bstrVal) = quenlor::com::AllocBstr(password);
  sodium_memzero(password.data(), password.size() * sizeof(char16_t));
  args[1].vt = VT_BSTR;
  V_UNION(&args[1], bstrVal) = quenlor::com::AllocBstr(u"alice");
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = users->lpVtbl->Invoke(users, DISPID_Users_CheckUser, &GUID_NULL, 0, DISPATCH_METHOD, &params,
                                           &result, nullptr, nullptr);
  sodium_memzero(V_UNION(&args[0], bstrVal), SysStringByteLen(V_UNION(&args[0], bstrVal)));
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  const bool right = SUCCEEDED(hr) && result.vt == VT_I4 && V_UNION(&result, lVal) == 5;
  VariantClear(&result);
  users->lpVtbl->Release(users);
  return right ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // A stopped probe must not outlive a test that died while looking at it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (sodium_init() < 0) return 2;
  if (argc > 1 && std::strcmp(argv[1], "invoke") == 0) {
    const int status = CheckThroughInvoke();
    ::raise(SIGSTOP);
    ::raise(SIGSTOP);
    return status;
  }
  {
    quenlor::Users users;
    if (users.CheckUser(u"alice", AccountPassword()) != 5) return 3;
    ::raise(SIGSTOP);
  }
  ::raise(SIGSTOP);
  return 0;
}
