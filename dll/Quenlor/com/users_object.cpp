// The Users object at the binary boundary: the _Users dual interface (its
// vtable operations and IDispatch) over one quenlor::Users.
//
// The vtable operations are the implementation; Invoke coerces its
// arguments and calls the same functions, so both paths reach the same
// quenlor::Users. Texts cross as BSTR (null is the empty text); the
// 16-bit array of CharToDBCSExt is written in place through an
// Int16ArrayRef over the SAFEARRAY's elements.
#include <new>
#include <string>
#include <tuple>

#include "dll/Quenlor/com/server.h"
#include "dll/Quenlor/com/users_interface.h"
#include "platform/coding/coding.h"
#include "platform/com/com_util.h"
#include "platform/secret/secret.h"
#include "quenlor/users.hpp"

namespace quenlor::com_server {
namespace {

class UsersObject : public DispatchBase<_Users> {
 public:
  UsersObject();

  quenlor::Users users;  // runs InitConnection once, at creation

 private:
  // One interface pointer serves all three, so IUnknown identity holds.
  bool Answers(const IID& iid) const override {
    return IsEqualGUID(&iid, &IID_IDispatch) || IsEqualGUID(&iid, &IID__Users);
  }
  bool HasTypeInfo() const override { return true; }
  HRESULT TypeInfo(IQuenlorTypeInfo** info) override;
  DISPID IdOfName(std::u16string_view name) const override;
  DISPID IdOfParam(DISPID member, std::u16string_view name) const override;
  HRESULT Dispatch(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepinfo, uint32_t* argerr) override;
};

UsersObject* Self(_Users* p) { return static_cast<UsersObject*>(p); }

#define QUENLOR_APARTMENT_CHECK(This) \
  if (!Self(This)->OnOwnerThread()) return RPC_E_WRONG_THREAD

// ---- The eight operations -------------------------------------------------------

template <typename F>
HRESULT Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT OutText(const std::u16string& text, BSTR* result) {
  *result = com::AllocBstr(text);
  return *result == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT QUENLOR_STDCALL UsUnUserCode(_Users* This, BSTR vChar, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded(
      [&] { return OutText(Self(This)->users.UnUserCode(com::BstrText(vChar)), result); });
}

HRESULT QUENLOR_STDCALL UsCharToDBCS(_Users* This, BSTR vChar, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded(
      [&] { return OutText(Self(This)->users.CharToDBCS(com::BstrText(vChar)), result); });
}

HRESULT QUENLOR_STDCALL UsCharToDBCSExt(_Users* This, BSTR vChar, SAFEARRAY** vA) {
  if (vA == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  SAFEARRAY* array = *vA;
  // Elements of another size are not 16-bit integers.
  if (array != nullptr && array->pvData != nullptr && array->cbElements != sizeof(int16_t)) {
    return DISP_E_TYPEMISMATCH;
  }
  Int16ArrayRef ref;
  if (array != nullptr && array->pvData != nullptr && array->cDims > 0) {
    ref.dimensions = array->cDims;
    ref.lower_bound = array->rgsabound[0].lLbound;
    ref.count = array->rgsabound[0].cElements;
    ref.data = static_cast<int16_t*>(array->pvData);
  }
  return Guarded([&] {
    try {
      Self(This)->users.CharToDBCSExt(com::BstrText(vChar), ref);
    } catch (const quenlor::Error& e) {
      return static_cast<HRESULT>(e.code());
    }
    return S_OK;
  });
}

HRESULT QUENLOR_STDCALL UsCheckUser(_Users* This, BSTR vName, BSTR vPassword, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.CheckUser(com::BstrText(vName), com::BstrText(vPassword));
    return S_OK;
  });
}

HRESULT QUENLOR_STDCALL UsGetUsers(_Users* This, IDispatch** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    std::unique_ptr<Recordset> set = Self(This)->users.GetUsers();
    if (set == nullptr) return S_OK;  // no result set: a null reference
    return NewRecordsetObject(std::move(set), result);
  });
}

HRESULT QUENLOR_STDCALL UsDelUser(_Users* This, int32_t vID, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.DelUser(vID);
    return S_OK;
  });
}

HRESULT QUENLOR_STDCALL UsUpdateUser(_Users* This, int32_t vID, BSTR vName, BSTR vPassword, int32_t vRight,
                     int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result =
        Self(This)->users.UpdateUser(vID, com::BstrText(vName), com::BstrText(vPassword), vRight);
    return S_OK;
  });
}

HRESULT QUENLOR_STDCALL UsAddUser(_Users* This, BSTR vName, BSTR vPassword, int32_t vRight, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.AddUser(com::BstrText(vName), com::BstrText(vPassword), vRight);
    return S_OK;
  });
}

// ---- IDispatch ------------------------------------------------------------------

HRESULT UsersObject::TypeInfo(IQuenlorTypeInfo** info) {
#ifdef _WIN32
  // The type library compiled into this file's resources.
  ITypeLib* lib = nullptr;
  const std::u16string path = LibraryPath();
  HRESULT hr = LoadTypeLibEx(reinterpret_cast<const wchar_t*>(path.c_str()), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_UNEXPECTED;
  hr = lib->lpVtbl->GetTypeInfoOfGuid(lib, &IID__Users, info);
  lib->lpVtbl->Release(lib);
  return hr;
#else
  const std::string_view text = TypeLibraryText();
  IQuenlorTypeLib* lib = nullptr;
  HRESULT hr = QuenlorCreateTypeLibFromText(text.data(), text.size(), &lib);
  if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_UNEXPECTED;
  hr = lib->lpVtbl->GetTypeInfoOfGuid(lib, &IID__Users, info);
  lib->lpVtbl->Release(lib);
  return hr;
#endif
}

DISPID UsersObject::IdOfName(std::u16string_view name) const {
  for (const MemberSpec& m : kUsersMembers) {
    if (platform::EqualIgnoringAsciiCase(m.name, name)) return m.dispid;
  }
  return DISPID_UNKNOWN;
}

// Parameters are numbered by their position in the declaration.
DISPID UsersObject::IdOfParam(DISPID member, std::u16string_view name) const {
  const MemberSpec* m = FindUsersMember(member);
  for (uint32_t p = 0; m != nullptr && p < m->param_count; ++p) {
    if (platform::EqualIgnoringAsciiCase(m->params[p].name, name)) return static_cast<DISPID>(p);
  }
  return DISPID_UNKNOWN;
}

// Where CharToDBCSExt's array argument keeps its SAFEARRAY pointer: a
// by-reference 16-bit array, or a by-reference variant holding one.
SAFEARRAY** ArrayArgument(VARIANT* arg) {
  if (arg->vt == (VT_BYREF | VT_ARRAY | VT_I2)) return V_UNION(arg, pparray);
  if (arg->vt == (VT_BYREF | VT_VARIANT) && V_UNION(arg, pvarVal) != nullptr) {
    VARIANT* inner = V_UNION(arg, pvarVal);
    if (inner->vt == (VT_ARRAY | VT_I2)) return &V_UNION(inner, parray);
    if (inner->vt == (VT_BYREF | VT_ARRAY | VT_I2)) return V_UNION(inner, pparray);
  }
  return nullptr;
}

// The arguments of a call, coerced to the member's declared types. The
// coerced texts are copies of the caller's, passwords among them: each is
// wiped before its slot frees it.
struct Arguments {
  com::Variant slot[std::tuple_size_v<decltype(MemberSpec::params)>];

  Arguments() = default;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (com::Variant& v : slot) {
      if (v->vt == VT_BSTR && V_UNION(v.get(), bstrVal) != nullptr) {
        platform::WipeBytes(V_UNION(v.get(), bstrVal), SysStringByteLen(V_UNION(v.get(), bstrVal)));
      }
    }
  }

  BSTR Text(uint32_t position) { return V_UNION(slot[position].get(), bstrVal); }
  int32_t Int(uint32_t position) { return V_UNION(slot[position].get(), lVal); }
};

// Coerces the by-value arguments in declaration order, stopping at the first
// that fails. By-reference ones (the in-out array) are used in place.
HRESULT CoerceArguments(const MemberSpec& member, const DISPPARAMS* params, Arguments& args,
                        uint32_t* argerr) {
  for (uint32_t p = 0; p < member.param_count; ++p) {
    if (member.params[p].vt & VT_BYREF) continue;
    const HRESULT hr = CoerceArgument(params, p, member.params[p].vt, args.slot[p].get(), argerr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// CharToDBCSExt through Invoke: the array is written where the caller's
// argument points; run-time errors become exceptions.
HRESULT InvokeCharToDBCSExt(_Users* This, Arguments& args, DISPPARAMS* params,
                            EXCEPINFO* excepinfo, uint32_t* argerr) {
  VARIANT* slot = ArgumentSlot(params, 1);
  if (slot->vt == VT_ERROR && V_UNION(slot, scode) == DISP_E_PARAMNOTFOUND) return DISP_E_PARAMNOTOPTIONAL;
  SAFEARRAY** array = ArrayArgument(slot);
  if (array == nullptr) {
    if (argerr != nullptr) *argerr = 0;
    return DISP_E_TYPEMISMATCH;
  }
  const HRESULT hr = UsCharToDBCSExt(This, args.Text(0), array);
  if (hr == DISP_E_TYPEMISMATCH && argerr != nullptr) *argerr = 0;
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x800A0000u) {
    return RaiseException(excepinfo, u"Quenlor.Users", hr, DescriptionOf(hr));
  }
  return hr;
}

// Where a 32-bit integer result goes (LONG, the member's type on Windows, is
// a 32-bit integer of another name there).
int32_t* LongResult(VARIANT* out) { return reinterpret_cast<int32_t*>(&V_UNION(out, lVal)); }

// Calls the vtable operation of `dispid` with coerced arguments; the result
// goes to *out, whose type the caller has set from the table.
HRESULT CallMember(_Users* This, DISPID dispid, Arguments& a, DISPPARAMS* params, VARIANT* out,
                   EXCEPINFO* excepinfo, uint32_t* argerr) {
  switch (dispid) {
    case DISPID_Users_UnUserCode:
      return UsUnUserCode(This, a.Text(0), &V_UNION(out, bstrVal));
    case DISPID_Users_CharToDBCS:
      return UsCharToDBCS(This, a.Text(0), &V_UNION(out, bstrVal));
    case DISPID_Users_CharToDBCSExt:
      return InvokeCharToDBCSExt(This, a, params, excepinfo, argerr);
    case DISPID_Users_CheckUser:
      return UsCheckUser(This, a.Text(0), a.Text(1), LongResult(out));
    case DISPID_Users_GetUsers:
      return UsGetUsers(This, &V_UNION(out, pdispVal));
    case DISPID_Users_DelUser:
      return UsDelUser(This, a.Int(0), LongResult(out));
    case DISPID_Users_UpdateUser:
      return UsUpdateUser(This, a.Int(0), a.Text(1), a.Text(2), a.Int(3), LongResult(out));
    case DISPID_Users_AddUser:
      return UsAddUser(This, a.Text(0), a.Text(1), a.Int(2), LongResult(out));
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Methods are called with DISPATCH_METHOD (scripts add PROPERTYGET); a
// parameterless member (GetUsers) may also be read as a property.
bool CallableWith(const MemberSpec& member, uint16_t flags) {
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return false;
  const bool as_get = (flags & DISPATCH_PROPERTYGET) != 0 && member.param_count == 0;
  return (flags & DISPATCH_METHOD) != 0 || as_get;
}

HRESULT UsersObject::Dispatch(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepinfo, uint32_t* argerr) {
  const MemberSpec* member = FindUsersMember(dispid);
  if (member == nullptr || !CallableWith(*member, flags)) return DISP_E_MEMBERNOTFOUND;
  if (params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
  if (params->cArgs != member->param_count) return DISP_E_BADPARAMCOUNT;
  if (result != nullptr) VariantInit(result);

  Arguments args;
  HRESULT hr;
  if (FAILED(hr = CoerceArguments(*member, params, args, argerr))) return hr;
  com::Variant out;
  out->vt = member->result;
  if (FAILED(hr = CallMember(this, dispid, args, params, out.get(), excepinfo, argerr))) return hr;
  if (result != nullptr) {
    *result = *out.get();
    VariantInit(out.get());  // ownership moved to the caller
  }
  return S_OK;
}

using Slots = DispatchBase<_Users>;
const _UsersVtbl kUsersVtbl = {Slots::QueryInterfaceSlot, Slots::AddRefSlot,
                               Slots::ReleaseSlot,        Slots::GetTypeInfoCountSlot,
                               Slots::GetTypeInfoSlot,    Slots::GetIDsOfNamesSlot,
                               Slots::InvokeSlot,         UsUnUserCode,
                               UsCharToDBCS,              UsCharToDBCSExt,
                               UsCheckUser,               UsGetUsers,
                               UsDelUser,                 UsUpdateUser,
                               UsAddUser};

UsersObject::UsersObject() { lpVtbl = &kUsersVtbl; }

}  // namespace

HRESULT NewUsersObject(const IID* iid, void** out) {
  *out = nullptr;
  UsersObject* object = nullptr;
  try {
    object = new UsersObject();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
  const HRESULT hr = object->lpVtbl->QueryInterface(object, iid, out);
  object->lpVtbl->Release(object);
  return hr;
}

}  // namespace quenlor::com_server
