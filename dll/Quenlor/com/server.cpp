// The library's shared machinery: object and lock counts, the class factory,
// DllGetClassObject and DllCanUnloadNow, the marks embedded in the file, and
// the base of the late-bound-only objects.
#include "dll/Quenlor/com/server.h"

#include <atomic>
#include <new>

#include "dll/Quenlor/com/users_interface.h"
#include "platform/com/com_util.h"
#include "platform/process/process.h"
#include "quenlor/version.hpp"

namespace quenlor::com_server {

namespace {

std::atomic<int64_t> g_objects{0};
std::atomic<int64_t> g_locks{0};

}  // namespace

// The absolute path of this library file; empty when the loader cannot tell.
std::u16string LibraryPath() {
  return com::Utf8ToUtf16(
      platform::process::ModulePath(reinterpret_cast<const void*>(&LibraryPath)));
}

#ifndef _WIN32
// (On Windows the version resource and the compiled type library of
// Quenlor.rc carry what these sections carry elsewhere.)
// The self-registration mark and version entries, read from the file by the
// registration tool (`quenlor regsvr` refuses a library without them).
__attribute__((section(".quenlor_version"), used)) extern const char kVersionMark[] =
    "OLESelfRegister\0FileVersion=" QUENLOR_VERSION_TEXT "\0ProductVersion=" QUENLOR_VERSION_TEXT
    "\0Translation=080404B0\0";

// The type library (library, the creatable coclass Users and its default
// dual interface _Users), generated from the interface table. Kept in its own
// section so that tools read it from the file, and parsed by GetTypeInfo from
// memory.
__attribute__((section(".quenlor_typelib"), used)) extern const auto kTypeLibrary =
    typelib_text::Build();

std::string_view TypeLibraryText() { return std::string_view(kTypeLibrary.data()); }
#endif

void ObjectCreated() { g_objects.fetch_add(1, std::memory_order_acq_rel); }
void ObjectDestroyed() { g_objects.fetch_sub(1, std::memory_order_acq_rel); }
void LockServer(bool lock) {
  if (lock) {
    g_locks.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // An unlock without a lock is ignored rather than letting the count go
  // negative and the library unload under a client that still locks it.
  int64_t n = g_locks.load(std::memory_order_acquire);
  while (n > 0 && !g_locks.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}
bool CanUnload() {
  return g_objects.load(std::memory_order_acquire) == 0 &&
         g_locks.load(std::memory_order_acquire) == 0;
}

HRESULT RaiseException(EXCEPINFO* excepinfo, std::u16string_view source, HRESULT scode,
                       std::u16string_view description) {
  if (excepinfo != nullptr) {
    *excepinfo = EXCEPINFO{};
    excepinfo->wCode = 0;
    excepinfo->bstrSource = com::AllocBstr(source);
    excepinfo->bstrDescription = com::AllocBstr(description);
    excepinfo->scode = scode;
  }
  return DISP_E_EXCEPTION;
}

std::u16string DescriptionOf(HRESULT code) {
  switch (code) {
    case QUENLOR_E_OVERFLOW:
      return u"Overflow";
    case QUENLOR_E_SUBSCRIPT:
      return u"Subscript out of range";
    default:
      return u"Application-defined or object-defined error";
  }
}

HRESULT CoerceArgument(const DISPPARAMS* params, uint32_t position, VARTYPE vt, VARIANT* out,
                       uint32_t* argerr) {
  const uint32_t slot = params->cArgs - 1 - position;
  const VARIANT* arg = &params->rgvarg[slot];
  if (arg->vt == VT_ERROR && V_UNION(arg, scode) == DISP_E_PARAMNOTFOUND) return DISP_E_PARAMNOTOPTIONAL;
  VariantInit(out);
  // The source is only read (the system declares it without const).
  const HRESULT hr = VariantChangeType(out, const_cast<VARIANT*>(arg), 0, vt);
  if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE || hr == E_INVALIDARG) {
    // An unknown tag or a null by-reference pointer cannot be coerced either.
    if (argerr != nullptr) *argerr = slot;
    return DISP_E_TYPEMISMATCH;
  }
  return hr;
}

HRESULT CheckInvoke(const IID* iid, const DISPPARAMS* params, uint16_t flags) {
  if (iid == nullptr || !IsEqualGUID(iid, &GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr)) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT |
                DISPATCH_PROPERTYPUTREF)) == 0) {
    return E_INVALIDARG;
  }
  return S_OK;
}

// ---- DispatchBase ------------------------------------------------------------

template <typename Iface>
HRESULT QUENLOR_STDCALL DispatchBase<Iface>::GetTypeInfoCountSlot(Iface* This, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  if (!From(This)->OnOwnerThread()) return RPC_E_WRONG_THREAD;
  *count = From(This)->HasTypeInfo() ? 1 : 0;
  return S_OK;
}

template <typename Iface>
HRESULT QUENLOR_STDCALL DispatchBase<Iface>::GetTypeInfoSlot(Iface* This, uint32_t index, LCID,
                                             IQuenlorTypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (!From(This)->OnOwnerThread()) return RPC_E_WRONG_THREAD;
  if (index != 0) return DISP_E_BADINDEX;
  return From(This)->TypeInfo(info);
}

template <typename Iface>
HRESULT QUENLOR_STDCALL DispatchBase<Iface>::GetIDsOfNamesSlot(Iface* This, const IID* iid, OLECHAR** names,
                                               uint32_t count, LCID, DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  if (!From(This)->OnOwnerThread()) return RPC_E_WRONG_THREAD;
  if (iid == nullptr || !IsEqualGUID(iid, &GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (names[0] != nullptr) ids[0] = From(This)->IdOfName(com::Chars(names[0]));
  if (ids[0] == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  HRESULT hr = S_OK;
  for (uint32_t i = 1; i < count; ++i) {
    if (names[i] != nullptr) ids[i] = From(This)->IdOfParam(ids[0], com::Chars(names[i]));
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

template <typename Iface>
HRESULT QUENLOR_STDCALL DispatchBase<Iface>::InvokeSlot(Iface* This, DISPID dispid, const IID* iid, LCID,
                                        uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                        EXCEPINFO* excepinfo, uint32_t* argerr) {
  if (!From(This)->OnOwnerThread()) return RPC_E_WRONG_THREAD;
  const HRESULT hr = CheckInvoke(iid, params, flags);
  if (FAILED(hr)) return hr;
  try {
    return From(This)->Dispatch(dispid, flags, params, result, excepinfo, argerr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

template class DispatchBase<IDispatch>;
template class DispatchBase<_Users>;

namespace {
using DispatchSlots = DispatchBase<IDispatch>;
const IDispatchVtbl kDispatchVtbl = {
    DispatchObject::QueryInterfaceSlot,  DispatchSlots::AddRefSlot,
    DispatchSlots::ReleaseSlot,          DispatchSlots::GetTypeInfoCountSlot,
    DispatchSlots::GetTypeInfoSlot,      DispatchSlots::GetIDsOfNamesSlot,
    DispatchSlots::InvokeSlot};
}  // namespace

// The system declares the table pointer without const (it is never written
// through).
template <typename Vtbl>
Vtbl* Table(const Vtbl& vtbl) {
  return const_cast<Vtbl*>(&vtbl);
}

DispatchObject::DispatchObject() { lpVtbl = Table(kDispatchVtbl); }
DispatchObject::DispatchObject(const IDispatchVtbl* vtbl, std::span<const IID> also)
    : also_(also) {
  lpVtbl = const_cast<IDispatchVtbl*>(vtbl);
}
DispatchObject::DispatchObject(const IDispatchVtbl* vtbl, std::span<const IID> also,
                               const IDispatchVtbl* second, std::span<const IID> second_iids)
    : DispatchObject(vtbl, also) {
  second_ = {second, this};
  second_iids_ = second_iids;
}
// The slots 0 to 6 of such a table.
const IDispatchVtbl& DispatchObject::DispatchSlots() { return kDispatchVtbl; }

HRESULT QUENLOR_STDCALL DispatchObject::QueryInterfaceSlot(IDispatch* This, const IID* iid,
                                                           void** out) {
  auto* self = static_cast<DispatchObject*>(This);
  if (out != nullptr && iid != nullptr && self->OnOwnerThread()) {
    for (const IID& one : self->second_iids_) {
      if (!IsEqualGUID(iid, &one)) continue;
      self->AddRef();
      // Where the two tables are one (a 32-bit build, whose pointer-sized
      // counts are 32-bit already), its slots take the first pointer.
      *out = self->second_.lpVtbl == self->lpVtbl ? static_cast<void*>(self->iface()) : &self->second_;
      return S_OK;
    }
  }
  return DispatchSlots::QueryInterfaceSlot(This, iid, out);
}

// The second pointer's IDispatch slots: the same calls on the object's
// first pointer.
struct SecondPointer {
  static IDispatch* Owner(IDispatch* second) {
    return reinterpret_cast<DispatchObject::Second*>(second)->owner->iface();
  }
  static HRESULT QUENLOR_STDCALL QueryInterface(IDispatch* This, const IID* iid, void** out) {
    return DispatchObject::QueryInterfaceSlot(Owner(This), iid, out);
  }
  static ULONG QUENLOR_STDCALL AddRef(IDispatch* This) {
    return DispatchSlots::AddRefSlot(Owner(This));
  }
  static ULONG QUENLOR_STDCALL Release(IDispatch* This) {
    return DispatchSlots::ReleaseSlot(Owner(This));
  }
  static HRESULT QUENLOR_STDCALL GetTypeInfoCount(IDispatch* This, uint32_t* count) {
    return DispatchSlots::GetTypeInfoCountSlot(Owner(This), count);
  }
  static HRESULT QUENLOR_STDCALL GetTypeInfo(IDispatch* This, uint32_t index, LCID lcid,
                                             IQuenlorTypeInfo** info) {
    return DispatchSlots::GetTypeInfoSlot(Owner(This), index, lcid, info);
  }
  static HRESULT QUENLOR_STDCALL GetIDsOfNames(IDispatch* This, const IID* iid, OLECHAR** names,
                                               uint32_t count, LCID lcid, DISPID* ids) {
    return DispatchSlots::GetIDsOfNamesSlot(Owner(This), iid, names, count, lcid, ids);
  }
  static HRESULT QUENLOR_STDCALL Invoke(IDispatch* This, DISPID dispid, const IID* iid, LCID lcid,
                                        uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                        EXCEPINFO* excepinfo, uint32_t* argerr) {
    return DispatchSlots::InvokeSlot(Owner(This), dispid, iid, lcid, flags, params, result,
                                     excepinfo, argerr);
  }
};

namespace {
const IDispatchVtbl kSecondVtbl = {
    SecondPointer::QueryInterface, SecondPointer::AddRef,        SecondPointer::Release,
    SecondPointer::GetTypeInfoCount, SecondPointer::GetTypeInfo, SecondPointer::GetIDsOfNames,
    SecondPointer::Invoke};
}  // namespace

const IDispatchVtbl& DispatchObject::SecondSlots() { return kSecondVtbl; }

// ---- The class factory -------------------------------------------------------

namespace {

struct Factory : IClassFactory {
  Factory();
  std::atomic<ULONG> refs{0};
};

Factory& TheFactory();

HRESULT QUENLOR_STDCALL FactoryQueryInterface(IClassFactory* This, const IID* iid, void** out) {
  return com::AnswerQueryInterface(This, iid, out, S_OK, [](const IID& asked) {
    return IsEqualGUID(&asked, &IID_IClassFactory) != 0;
  });
}
// Every reference to the factory counts as a live object, so the library
// is not unloaded under a client that still holds it.
ULONG QUENLOR_STDCALL FactoryAddRef(IClassFactory*) {
  ObjectCreated();
  return TheFactory().refs.fetch_add(1, std::memory_order_acq_rel) + 1;
}
ULONG QUENLOR_STDCALL FactoryRelease(IClassFactory*) {
  ULONG n = TheFactory().refs.load(std::memory_order_acquire);
  while (n > 0 && !TheFactory().refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  if (n == 0) return 0;  // unbalanced Release: ignored
  ObjectDestroyed();
  return n - 1;
}
HRESULT QUENLOR_STDCALL FactoryCreateInstance(IClassFactory*, IUnknown* outer, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (iid == nullptr) return E_INVALIDARG;
  return NewUsersObject(iid, out);
}
HRESULT QUENLOR_STDCALL FactoryLockServer(IClassFactory*, int lock) {
  LockServer(lock != 0);
  return S_OK;
}

const IClassFactoryVtbl kFactoryVtbl = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                        FactoryCreateInstance, FactoryLockServer};

Factory::Factory() { lpVtbl = Table(kFactoryVtbl); }

Factory& TheFactory() {
  static Factory factory;
  return factory;
}

}  // namespace

}  // namespace quenlor::com_server

extern "C" {

QUENLOR_COM_API HRESULT QUENLOR_STDCALL DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                          void** out) {
  using namespace quenlor::com_server;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return E_INVALIDARG;
  if (!IsEqualGUID(clsid, &CLSID_Users)) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = &TheFactory();
  return factory->lpVtbl->QueryInterface(factory, iid, out);
}

QUENLOR_COM_API HRESULT QUENLOR_STDCALL DllCanUnloadNow(void) {
  return quenlor::com_server::CanUnload() ? S_OK : S_FALSE;
}

}  // extern "C"
