// The early-bound function tables of the late-bound objects (the result set,
// its Fields and each Field): a typed client calls slot N of a published
// interface with typed arguments; here each slot is made from the member
// table alone, so that the object's one Invoke stays the only place where a
// member runs.
//
// - Forward<Id, Kind, Iface, Args...>: a slot whose arguments are Args. The
//   inputs (32-bit integers, BSTR, VARIANT) become the positional arguments
//   of Invoke(Id, Kind) through the object's own IDispatch slots; a last
//   argument that is an out pointer receives the result, coerced to its
//   type. A run-time error of the member (DISP_E_EXCEPTION) comes back as
//   its own code (for example 0x800A0BCD, no current record), with the
//   description set as the thread's error information on Windows.
// - Refuse<Iface, Args...>: a slot the read-only result set does not
//   implement; it answers the data-access library's "operation not
//   supported" (error 3251, 0x800A0CB3). Its arguments are declared all the
//   same, because a 32-bit __stdcall callee pops them.
//
// The table is an IDispatchVtbl followed by the interface's own slots, so
// that one table pointer serves IDispatch and the published interface.
#ifndef QUENLOR_DLL_QUENLOR_COM_VTABLE_SLOTS_H_
#define QUENLOR_DLL_QUENLOR_COM_VTABLE_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dll/Quenlor/com/member_table.h"
#include "dll/Quenlor/com/server.h"

namespace quenlor::com_server::slots {

// One slot of a table, whatever its signature.
using Slot = void (*)();

template <size_t N>
struct Vtbl {
  IDispatchVtbl dispatch;
  Slot more[N];
};

inline constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x800A0CB3);  // 3251

// Whether a slot argument is where the result goes: a pointer other than a
// BSTR (itself a pointer to characters) or an object given as input.
template <typename T>
inline constexpr bool kIsOut = std::is_pointer_v<T> && !std::is_same_v<T, BSTR> &&
                               !std::is_same_v<T, IDispatch*> && !std::is_same_v<T, IUnknown*>;

inline void ToArg(VARIANT* v, int32_t x) {
  v->vt = VT_I4;
  V_UNION(v, lVal) = x;
}
// A pointer-sized count (ADO_LONGPTR of the 64-bit tables): the members
// take and give 32-bit values.
inline void ToArg(VARIANT* v, int64_t x) {
  if (x >= INT32_MIN && x <= INT32_MAX) {
    ToArg(v, static_cast<int32_t>(x));
  } else {
    v->vt = VT_I8;
    V_UNION(v, llVal) = x;
  }
}
inline void ToArg(VARIANT* v, BSTR x) {
  v->vt = VT_BSTR;
  V_UNION(v, bstrVal) = x;
}
// Lent for the call (Invoke does not take over its arguments).
inline void ToArg(VARIANT* v, const VARIANT& x) { *v = x; }
inline void ToArg(VARIANT* v, IDispatch* x) {
  v->vt = VT_DISPATCH;
  V_UNION(v, pdispVal) = x;
}
inline void ToArg(VARIANT* v, IUnknown* x) {
  v->vt = VT_UNKNOWN;
  V_UNION(v, punkVal) = x;
}

inline void Clear(int32_t* out) { *out = 0; }
inline void Clear(int64_t* out) { *out = 0; }
inline void Clear(VARIANT_BOOL* out) { *out = VARIANT_FALSE; }
inline void Clear(BSTR* out) { *out = nullptr; }
inline void Clear(VARIANT* out) { VariantInit(out); }
inline void Clear(uint8_t* out) { *out = 0; }
template <typename I>
void Clear(I** out) {
  *out = nullptr;
}

HRESULT FromResult(VARIANT* result, int32_t* out);
inline HRESULT FromResult(VARIANT* result, int64_t* out) {
  int32_t n = 0;
  const HRESULT hr = FromResult(result, &n);
  if (SUCCEEDED(hr)) *out = n;
  return hr;
}
HRESULT FromResult(VARIANT* result, VARIANT_BOOL* out);
// A byte (Precision, NumericScale): the members give a 32-bit integer.
inline HRESULT FromResult(VARIANT* result, uint8_t* out) {
  int32_t n = 0;
  const HRESULT hr = FromResult(result, &n);
  if (FAILED(hr)) return hr;
  if (n < 0 || n > 255) return DISP_E_OVERFLOW;
  *out = static_cast<uint8_t>(n);
  return S_OK;
}
HRESULT FromResult(VARIANT* result, BSTR* out);
HRESULT FromResult(VARIANT* result, VARIANT* out);
// An object's interface: the one table pointer of the component's objects
// serves every interface they answer.
HRESULT FromResult(VARIANT* result, void** out);
template <typename I>
HRESULT FromResult(VARIANT* result, I** out) {
  return FromResult(result, reinterpret_cast<void**>(out));
}

// Invoke(id, kind) on `object` with args (count of them, in declaration
// order) and the result into *result when not null; DISP_E_EXCEPTION
// becomes the error's own code.
HRESULT InvokeMember(IDispatch* object, DISPID id, uint16_t kind, VARIANT* args, uint32_t count,
                     VARIANT* result);

template <DISPID Id, uint16_t Kind, typename Iface, typename... Args>
HRESULT QUENLOR_STDCALL Forward(Iface* This, Args... args) {
  constexpr bool kHasOut = (kIsOut<Args> || ...);
  VARIANT in[sizeof...(Args) + 1];
  uint32_t count = 0;
  HRESULT hr = S_OK;
  const auto take = [&](auto x) {
    if constexpr (kIsOut<decltype(x)>) {
      if (x == nullptr) hr = E_POINTER;
      else Clear(x);
    } else {
      VariantInit(&in[count]);
      ToArg(&in[count++], x);
    }
  };
  (void)take;  // a slot without arguments uses neither lambda
  (take(args), ...);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  hr = InvokeMember(reinterpret_cast<IDispatch*>(This), Id, Kind, in, count,
                    kHasOut ? &result : nullptr);
  if (SUCCEEDED(hr)) {
    const auto give = [&](auto x) {
      if constexpr (kIsOut<decltype(x)>) hr = FromResult(&result, x);
    };
    (void)give;
    (give(args), ...);
  }
  VariantClear(&result);
  return hr;
}

template <typename Iface, typename... Args>
HRESULT QUENLOR_STDCALL Refuse(Iface* /*This*/, Args... args) {
  const auto clear = [](auto x) {
    if constexpr (kIsOut<decltype(x)>) {
      if (x != nullptr) Clear(x);
    }
  };
  (void)clear;
  (clear(args), ...);
  return kNotSupported;
}

template <auto F>
Slot S() {
  return reinterpret_cast<Slot>(F);
}

}  // namespace quenlor::com_server::slots

#endif  // QUENLOR_DLL_QUENLOR_COM_VTABLE_SLOTS_H_
