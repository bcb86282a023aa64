// IUnknown for the objects that the COM-style runtime and the component hand
// out: one QueryInterface rule and one reference count, instead of a copy
// per object.
//
// An object here has one interface pointer that serves every interface it
// answers (so IUnknown identity holds): the C struct `Iface`, whose first
// member points at its function table, is a base of the C++ object, and
// static_cast converts between the two.
//
// The reference count is atomic, so AddRef and Release may come from any
// thread; what else an object allows from other threads is its own rule
// (CheckCaller).
#ifndef QUENLOR_PLATFORM_COM_COM_OBJECT_H_
#define QUENLOR_PLATFORM_COM_COM_OBJECT_H_

#include <atomic>
#include <cstdint>

#include "quenlor/com_runtime.h"

namespace quenlor::com {

// QueryInterface of an object whose pointer `This` serves IUnknown and every
// iid for which answers(iid) is true: E_POINTER for a null out, E_INVALIDARG
// for a null iid, then `caller` when it is a failure (a wrong-thread
// refusal), E_NOINTERFACE for any other iid. On success the object is
// AddRef'd through its table.
template <typename Iface, typename Answers>
HRESULT AnswerQueryInterface(Iface* This, const IID* iid, void** out, HRESULT caller,
                             Answers answers) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == nullptr) return E_INVALIDARG;
  if (FAILED(caller)) return caller;
  if (!IsEqualGUID(iid, &IID_IUnknown) && !answers(*iid)) return E_NOINTERFACE;
  This->lpVtbl->AddRef(This);
  *out = This;
  return S_OK;
}

// A heap object with a reference count that starts at 1 and deletes it at 0.
// QueryInterface, AddRef and Release here fill the first three slots of the
// table of `Iface`.
template <typename Iface>
class Object : public Iface {
 public:
  Object() = default;
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Iface* iface() { return this; }
  ULONG AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  static Object* From(Iface* p) { return static_cast<Object*>(p); }
  static HRESULT QUENLOR_STDCALL QueryInterfaceSlot(Iface* This, const IID* iid, void** out) {
    const Object* self = From(This);
    return AnswerQueryInterface(This, iid, out, self->CheckCaller(),
                                [self](const IID& asked) { return self->Answers(asked); });
  }
  static ULONG QUENLOR_STDCALL AddRefSlot(Iface* This) { return From(This)->AddRef(); }
  static ULONG QUENLOR_STDCALL ReleaseSlot(Iface* This) { return From(This)->Release(); }

 protected:
  // Whether QueryInterface hands out this object for `iid` (IUnknown is
  // always answered).
  virtual bool Answers(const IID& iid) const = 0;
  // S_OK when the calling thread may use the object, else the refusal.
  virtual HRESULT CheckCaller() const { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace quenlor::com

#endif  // QUENLOR_PLATFORM_COM_COM_OBJECT_H_
