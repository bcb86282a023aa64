// The member table of a late-bound object of the component (the result set,
// its Fields and each Field): one constexpr row per member and call kind,
// giving the member's name, dispatch identifier, the call kinds it answers,
// how many arguments it takes and the function that runs it.
//
// GetIDsOfNames (IdOfName) and Invoke (Run) read only the table: Invoke
// finds the row of the identifier and call kind, checks the argument count
// and hands the call to the row's function, which reads its arguments
// through an Invocation. A property that can also be written has two rows of the
// same name and identifier, one for reading and one for writing.
//
// constexpr data and pure functions; the Invocation belongs to one Invoke.
#ifndef QUENLOR_DLL_QUENLOR_COM_MEMBER_TABLE_H_
#define QUENLOR_DLL_QUENLOR_COM_MEMBER_TABLE_H_

#include <cstdint>
#include <string_view>

#include "dll/Quenlor/com/server.h"
#include "platform/coding/coding.h"

namespace quenlor::com_server {

// The call kinds a row answers (DISPATCH_* values).
inline constexpr uint16_t kMethod = DISPATCH_METHOD;
inline constexpr uint16_t kGet = DISPATCH_PROPERTYGET;
inline constexpr uint16_t kPut = DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
// A parameterless method may be read as a property too (scripts send both).
inline constexpr uint16_t kMethodOrGet = kMethod | kGet;
// The named argument that carries a property write's value.
inline constexpr DISPID kDispidPropertyPut = -3;

// One Invoke: its arguments by position (0 = first in declaration order,
// not counting the value a property write assigns) and where its result
// goes (*result is VT_EMPTY when the row's function runs, or result is
// null).
struct Invocation {
  uint16_t flags;
  DISPPARAMS* params;
  VARIANT* result;
  EXCEPINFO* excepinfo;
  uint32_t* argerr;

  bool IsPut() const { return (flags & kPut) != 0; }
  // Positional arguments given (a write's value not counted).
  uint32_t Count() const { return params->cArgs - (IsPut() ? 1 : 0); }
  // Argument `position`, or null when it was not given (beyond the count,
  // or passed as omitted).
  const VARIANT* Arg(uint32_t position) const {
    if (position >= Count()) return nullptr;
    const VARIANT* v = &params->rgvarg[params->cArgs - 1 - position];
    if (v->vt == VT_ERROR && V_UNION(v, scode) == DISP_E_PARAMNOTFOUND) return nullptr;
    return v;
  }
  // The value a property write assigns (rgvarg[0]).
  const VARIANT* PutValue() const { return &params->rgvarg[0]; }
  // The rgvarg index of argument `position`, for argerr; of the written
  // value when position is kPutValue.
  static constexpr uint32_t kPutValue = 0xFFFFFFFF;
  uint32_t SlotOf(uint32_t position) const {
    return position == kPutValue ? 0 : params->cArgs - 1 - position;
  }
};

template <typename Object>
struct Member {
  std::u16string_view name;
  DISPID dispid;
  uint16_t kinds;     // kMethod, kGet, kPut or a combination
  uint8_t required;   // arguments that must be given
  uint8_t optional;   // arguments that may follow them
  HRESULT (Object::*run)(Invocation& call);
};

// The identifier of `name` (matched ignoring case), or DISPID_UNKNOWN.
template <typename Object, size_t N>
DISPID IdOfMember(const Member<Object> (&table)[N], std::u16string_view name) {
  for (const Member<Object>& m : table) {
    if (platform::EqualIgnoringAsciiCase(m.name, name)) return m.dispid;
  }
  return DISPID_UNKNOWN;
}

// Runs member `dispid` of `object` as the call's kind asks: a write reaches
// only a kPut row, a read or a method call only a kGet or kMethod row (a
// script's METHOD|PROPERTYGET either). DISP_E_MEMBERNOTFOUND when no row
// answers; DISP_E_BADPARAMCOUNT for a count outside the row's range;
// DISP_E_NONAMEDARGS for named arguments other than a write's value.
template <typename Object, size_t N>
HRESULT RunMember(const Member<Object> (&table)[N], Object& object, DISPID dispid,
                  Invocation& call) {
  const bool put = call.IsPut();
  const uint16_t asked = put ? kPut : call.flags & kMethodOrGet;
  for (const Member<Object>& m : table) {
    if (m.dispid != dispid || (m.kinds & asked) == 0) continue;
    const DISPPARAMS* p = call.params;
    if (put) {
      if (p->cArgs == 0) return DISP_E_BADPARAMCOUNT;
      if (p->cNamedArgs > 1 ||
          (p->cNamedArgs == 1 && p->rgdispidNamedArgs[0] != kDispidPropertyPut)) {
        return DISP_E_NONAMEDARGS;
      }
    } else if (p->cNamedArgs > 0) {
      return DISP_E_NONAMEDARGS;
    }
    const uint32_t count = call.Count();
    if (count < m.required || count > uint32_t{m.required} + m.optional) {
      return DISP_E_BADPARAMCOUNT;
    }
    for (uint32_t i = 0; i < m.required; ++i) {
      if (call.Arg(i) == nullptr) return DISP_E_PARAMNOTOPTIONAL;
    }
    return (object.*m.run)(call);
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace quenlor::com_server

#endif  // QUENLOR_DLL_QUENLOR_COM_MEMBER_TABLE_H_
