// The COM side of the component: what its objects share inside the library.
//
// - Object and lock counts for DllCanUnloadNow: every live object (Users
//   objects, result-set objects, class-factory references) and every
//   LockServer(TRUE) not yet undone keeps the library loaded.
// - Apartment: an object remembers the thread that created it and refuses
//   calls from any other thread with RPC_E_WRONG_THREAD.
// - DispatchBase: IUnknown and IDispatch for every object of the component
//   (the Users object and the late-bound-only DispatchObjects: the result
//   set, its Fields and each Field), leaving naming and calling members to
//   the derived class.
// - Helpers for Invoke: argument coercion, run-time errors as exceptions.
//
// Counters are atomic; everything else belongs to one object and is used on
// its creating thread only.
#ifndef QUENLOR_DLL_QUENLOR_COM_SERVER_H_
#define QUENLOR_DLL_QUENLOR_COM_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/com/com_object.h"
#include "quenlor/error.hpp"
#include "quenlor/quenlor_com.h"
#include "quenlor/recordset.hpp"

namespace quenlor::com_server {

// Live objects and server locks.
void ObjectCreated();
void ObjectDestroyed();
void LockServer(bool lock);
bool CanUnload();

// The thread an object belongs to.
class Apartment {
 public:
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

// Fills excepinfo (when not null) for a run-time error and returns
// DISP_E_EXCEPTION.
HRESULT RaiseException(EXCEPINFO* excepinfo, std::u16string_view source, HRESULT scode,
                       std::u16string_view description);
// The description of the component's run-time error codes.
std::u16string DescriptionOf(HRESULT code);

// Argument `position` (0 = first in declaration order) of a call, coerced to
// vt into *out. DISP_E_PARAMNOTOPTIONAL for an omitted argument;
// DISP_E_TYPEMISMATCH sets *argerr to the argument's rgvarg index.
HRESULT CoerceArgument(const DISPPARAMS* params, uint32_t position, VARTYPE vt, VARIANT* out,
                       uint32_t* argerr);
// The rgvarg slot of argument `position`.
inline VARIANT* ArgumentSlot(const DISPPARAMS* params, uint32_t position) {
  return &params->rgvarg[params->cArgs - 1 - position];
}

// The checks every Invoke starts with: the iid, the parameter block, named
// arguments and the flags. S_OK when the call may go on.
HRESULT CheckInvoke(const IID* iid, const DISPPARAMS* params, uint16_t flags);

// A result set handed to a client: an IDispatch over the quenlor::Recordset
// (which it takes over). *out is AddRef'd.
HRESULT NewRecordsetObject(std::unique_ptr<Recordset> set, IDispatch** out);

// A new Users object; returns its interface iid in *out.
HRESULT NewUsersObject(const IID* iid, void** out);

// The absolute path of this library file; empty when the loader cannot tell.
std::u16string LibraryPath();

#ifndef _WIN32
// The type library text embedded in the library.
std::string_view TypeLibraryText();
#endif

// IUnknown and IDispatch of the component's objects, over the interface
// `Iface` (IDispatch, or the dual _Users whose table starts with the same
// seven slots). The object belongs to the thread that created it: every
// call but AddRef and Release from another thread fails with
// RPC_E_WRONG_THREAD. It counts as a live object of the library while it
// exists. Derived classes name their members and run them.
template <typename Iface>
class DispatchBase : public com::Object<Iface> {
 public:
  DispatchBase() { ObjectCreated(); }
  ~DispatchBase() override { ObjectDestroyed(); }

  bool OnOwnerThread() const { return apartment_.OnOwnerThread(); }

  // Slots 3 to 6 of the table.
  static HRESULT QUENLOR_STDCALL GetTypeInfoCountSlot(Iface* This, uint32_t* count);
  static HRESULT QUENLOR_STDCALL GetTypeInfoSlot(Iface* This, uint32_t index, LCID, IQuenlorTypeInfo** info);
  static HRESULT QUENLOR_STDCALL GetIDsOfNamesSlot(Iface* This, const IID* iid, OLECHAR** names, uint32_t count,
                                   LCID, DISPID* ids);
  static HRESULT QUENLOR_STDCALL InvokeSlot(Iface* This, DISPID dispid, const IID* iid, LCID, uint16_t flags,
                            DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo,
                            uint32_t* argerr);

 protected:
  HRESULT CheckCaller() const override { return OnOwnerThread() ? S_OK : RPC_E_WRONG_THREAD; }
  // The type description (GetTypeInfo index 0), AddRef'd; objects without one
  // keep DISP_E_BADINDEX (and GetTypeInfoCount says 0).
  virtual bool HasTypeInfo() const { return false; }
  virtual HRESULT TypeInfo(IQuenlorTypeInfo** /*info*/) { return DISP_E_BADINDEX; }
  // The identifier of a member name (matched ignoring case), or
  // DISPID_UNKNOWN; and of a parameter name of that member (its position).
  virtual DISPID IdOfName(std::u16string_view name) const = 0;
  virtual DISPID IdOfParam(DISPID /*member*/, std::u16string_view /*name*/) const {
    return DISPID_UNKNOWN;
  }
  // Runs member `dispid`; the checks common to every Invoke (thread, iid,
  // parameter block, flags) are done, and exceptions become result codes.
  virtual HRESULT Dispatch(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepinfo, uint32_t* argerr) = 0;

 private:
  static DispatchBase* From(Iface* p) { return static_cast<DispatchBase*>(p); }
  Apartment apartment_;
};

extern template class DispatchBase<IDispatch>;
extern template class DispatchBase<_Users>;

// Base of the late-bound-only objects (the result set, its Fields and each
// Field): IUnknown and IDispatch, and the result cleared before a member runs.
class DispatchObject : public DispatchBase<IDispatch> {
 public:
  DispatchObject();
  // An object whose table `vtbl` begins with IDispatch's slots and goes on
  // with those of a published interface; QueryInterface answers it for each
  // of `also` too (interfaces whose tables are prefixes of that one).
  DispatchObject(const IDispatchVtbl* vtbl, std::span<const IID> also);
  // Such an object with a second interface pointer, whose table `second`
  // is laid out as the first one's but whose slots take arguments of other
  // sizes: QueryInterface answers each of `second_iids` with that pointer
  // (IUnknown stays the first one). `second` begins with SecondSlots().
  DispatchObject(const IDispatchVtbl* vtbl, std::span<const IID> also,
                 const IDispatchVtbl* second, std::span<const IID> second_iids);
  // IDispatch's slots, with which such a table begins.
  static const IDispatchVtbl& DispatchSlots();
  // IDispatch's slots of the second pointer: each reaches the object as
  // through the first, so that a slot after them may call Invoke through
  // the pointer it was called on.
  static const IDispatchVtbl& SecondSlots();
  static HRESULT QUENLOR_STDCALL QueryInterfaceSlot(IDispatch* This, const IID* iid, void** out);

 protected:
  // Runs member `dispid` with *result (when not null) already VT_EMPTY.
  virtual HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excepinfo, uint32_t* argerr) = 0;

 private:
  bool Answers(const IID& iid) const final {
    if (IsEqualGUID(&iid, &IID_IDispatch)) return true;
    for (const IID& one : also_) {
      if (IsEqualGUID(&iid, &one)) return true;
    }
    return false;
  }
  HRESULT Dispatch(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepinfo, uint32_t* argerr) final {
    if (result != nullptr) VariantInit(result);
    return Call(dispid, flags, params, result, excepinfo, argerr);
  }
  std::span<const IID> also_;
  // The second pointer: a table and the way back to the object.
  struct Second {
    const IDispatchVtbl* lpVtbl = nullptr;
    DispatchObject* owner = nullptr;
  } second_;
  std::span<const IID> second_iids_;
  friend struct SecondPointer;
};

}  // namespace quenlor::com_server

#endif  // QUENLOR_DLL_QUENLOR_COM_SERVER_H_
