// The COM side of the component: what its objects share inside the library.
//
// - Object and lock counts for DllCanUnloadNow: every live object (Users
//   objects, result-set objects, class-factory references) and every
//   LockServer(TRUE) not yet undone keeps the library loaded.
// - Apartment: an object remembers the thread that created it and refuses
//   calls from any other thread with RPC_E_WRONG_THREAD.
// - DispatchObject: the base of the late-bound-only objects (the result set,
//   its Fields and each Field), which supplies IUnknown and IDispatch and
//   leaves naming and calling members to the derived class.
// - Helpers for Invoke: argument coercion, run-time errors as exceptions.
//
// Counters are atomic; everything else belongs to one object and is used on
// its creating thread only.
#ifndef QUENLOR_DLL_QUENLOR_COM_SERVER_H_
#define QUENLOR_DLL_QUENLOR_COM_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

// Case-insensitive comparison of member names (ASCII letters fold).
bool SameName(std::u16string_view a, std::u16string_view b);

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

// The type library text embedded in the library.
std::string_view TypeLibraryText();

// Base of the late-bound-only objects. The IDispatch it derives from is the
// interface handed out; static_cast converts between the two.
class DispatchObject : public IDispatch {
 public:
  DispatchObject();
  virtual ~DispatchObject();
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  IDispatch* iface() { return this; }
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release();

 protected:
  // The identifier of a member name (matched ignoring case), or
  // DISPID_UNKNOWN.
  virtual DISPID IdOfName(std::u16string_view name) const = 0;
  // Runs member `dispid`. The common checks (iid, named arguments) are done.
  virtual HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excepinfo, uint32_t* argerr) = 0;

 private:
  friend struct DispatchThunks;
  std::atomic<uint32_t> refs_{1};
  Apartment apartment_;
};

}  // namespace quenlor::com_server

#endif  // QUENLOR_DLL_QUENLOR_COM_SERVER_H_
