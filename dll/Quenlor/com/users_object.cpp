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

#include "dll/Quenlor/com/server.h"
#include "platform/com/com_util.h"
#include "quenlor/users.hpp"

namespace quenlor::com_server {
namespace {

struct UsersObject : _Users {
  UsersObject();
  ~UsersObject() { ObjectDestroyed(); }

  std::atomic<uint32_t> refs{1};
  Apartment apartment;
  quenlor::Users users;  // runs InitConnection once, at creation
};

UsersObject* Self(_Users* p) { return static_cast<UsersObject*>(p); }

#define QUENLOR_APARTMENT_CHECK(This) \
  if (!Self(This)->apartment.OnOwnerThread()) return RPC_E_WRONG_THREAD

// ---- Members as the dispatch interface names them ---------------------------

struct Member {
  const char16_t* name;
  DISPID dispid;
  const char16_t* params[4];
  uint32_t param_count;
};

constexpr Member kMembers[] = {
    {u"UnUserCode", DISPID_Users_UnUserCode, {u"vChar"}, 1},
    {u"CharToDBCS", DISPID_Users_CharToDBCS, {u"vChar"}, 1},
    {u"CharToDBCSExt", DISPID_Users_CharToDBCSExt, {u"vChar", u"vA"}, 2},
    {u"CheckUser", DISPID_Users_CheckUser, {u"vName", u"vPassword"}, 2},
    {u"GetUsers", DISPID_Users_GetUsers, {}, 0},
    {u"DelUser", DISPID_Users_DelUser, {u"vID"}, 1},
    {u"UpdateUser", DISPID_Users_UpdateUser, {u"vID", u"vName", u"vPassword", u"vRight"}, 4},
    {u"AddUser", DISPID_Users_AddUser, {u"vName", u"vPassword", u"vRight"}, 3},
};

const Member* FindMember(DISPID dispid) {
  for (const Member& m : kMembers) {
    if (m.dispid == dispid) return &m;
  }
  return nullptr;
}

// ---- IUnknown ------------------------------------------------------------------

HRESULT UsQueryInterface(_Users* This, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == nullptr) return E_INVALIDARG;
  QUENLOR_APARTMENT_CHECK(This);
  if (!IsEqualGUID(iid, &IID_IUnknown) && !IsEqualGUID(iid, &IID_IDispatch) &&
      !IsEqualGUID(iid, &IID__Users)) {
    return E_NOINTERFACE;
  }
  // One interface pointer serves all three, so IUnknown identity holds.
  Self(This)->refs.fetch_add(1, std::memory_order_relaxed);
  *out = This;
  return S_OK;
}

uint32_t UsAddRef(_Users* This) {
  return Self(This)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t UsRelease(_Users* This) {
  const uint32_t left = Self(This)->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete Self(This);
  return left;
}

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

HRESULT UsUnUserCode(_Users* This, BSTR vChar, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded(
      [&] { return OutText(Self(This)->users.UnUserCode(com::BstrText(vChar)), result); });
}

HRESULT UsCharToDBCS(_Users* This, BSTR vChar, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded(
      [&] { return OutText(Self(This)->users.CharToDBCS(com::BstrText(vChar)), result); });
}

HRESULT UsCharToDBCSExt(_Users* This, BSTR vChar, SAFEARRAY** vA) {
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

HRESULT UsCheckUser(_Users* This, BSTR vName, BSTR vPassword, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.CheckUser(com::BstrText(vName), com::BstrText(vPassword));
    return S_OK;
  });
}

HRESULT UsGetUsers(_Users* This, IDispatch** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    std::unique_ptr<Recordset> set = Self(This)->users.GetUsers();
    if (set == nullptr) return S_OK;  // no result set: a null reference
    return NewRecordsetObject(std::move(set), result);
  });
}

HRESULT UsDelUser(_Users* This, int32_t vID, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.DelUser(vID);
    return S_OK;
  });
}

HRESULT UsUpdateUser(_Users* This, int32_t vID, BSTR vName, BSTR vPassword, int32_t vRight,
                     int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result =
        Self(This)->users.UpdateUser(vID, com::BstrText(vName), com::BstrText(vPassword), vRight);
    return S_OK;
  });
}

HRESULT UsAddUser(_Users* This, BSTR vName, BSTR vPassword, int32_t vRight, int32_t* result) {
  if (result == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  return Guarded([&] {
    *result = Self(This)->users.AddUser(com::BstrText(vName), com::BstrText(vPassword), vRight);
    return S_OK;
  });
}

// ---- IDispatch ------------------------------------------------------------------

HRESULT UsGetTypeInfoCount(_Users* This, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  QUENLOR_APARTMENT_CHECK(This);
  *count = 1;
  return S_OK;
}

HRESULT UsGetTypeInfo(_Users* This, uint32_t index, LCID, IQuenlorTypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  QUENLOR_APARTMENT_CHECK(This);
  if (index != 0) return DISP_E_BADINDEX;
  const std::string_view text = TypeLibraryText();
  IQuenlorTypeLib* lib = nullptr;
  HRESULT hr = QuenlorCreateTypeLibFromText(text.data(), text.size(), &lib);
  if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_UNEXPECTED;
  hr = lib->lpVtbl->GetTypeInfoOfGuid(lib, &IID__Users, info);
  lib->lpVtbl->Release(lib);
  return hr;
}

HRESULT UsGetIDsOfNames(_Users* This, const IID* iid, OLECHAR** names, uint32_t count, LCID,
                        DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  QUENLOR_APARTMENT_CHECK(This);
  if (iid == nullptr || !IsEqualGUID(iid, &GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const Member* member = nullptr;
  if (names[0] != nullptr) {
    for (const Member& m : kMembers) {
      if (SameName(m.name, names[0])) member = &m;
    }
  }
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  // Parameters are numbered by their position in the declaration.
  for (uint32_t i = 1; i < count; ++i) {
    for (uint32_t p = 0; p < member->param_count && names[i] != nullptr; ++p) {
      if (SameName(member->params[p], names[i])) ids[i] = static_cast<DISPID>(p);
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Where CharToDBCSExt's array argument keeps its SAFEARRAY pointer: a
// by-reference 16-bit array, or a by-reference variant holding one.
SAFEARRAY** ArrayArgument(VARIANT* arg) {
  if (arg->vt == (VT_BYREF | VT_ARRAY | VT_I2)) return arg->u.pparray;
  if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->u.pvarVal != nullptr) {
    VARIANT* inner = arg->u.pvarVal;
    if (inner->vt == (VT_ARRAY | VT_I2)) return &inner->u.parray;
    if (inner->vt == (VT_BYREF | VT_ARRAY | VT_I2)) return inner->u.pparray;
  }
  return nullptr;
}

HRESULT UsInvoke(_Users* This, DISPID dispid, const IID* iid, LCID, uint16_t flags,
                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo, uint32_t* argerr) {
  QUENLOR_APARTMENT_CHECK(This);
  HRESULT hr = CheckInvoke(iid, params, flags);
  if (FAILED(hr)) return hr;
  const Member* member = FindMember(dispid);
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  // Methods are called with DISPATCH_METHOD (scripts add PROPERTYGET); the
  // parameterless GetUsers may also be read as a property.
  const bool as_method = (flags & DISPATCH_METHOD) != 0;
  const bool as_get = (flags & DISPATCH_PROPERTYGET) != 0 && dispid == DISPID_Users_GetUsers;
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) || !(as_method || as_get)) {
    return DISP_E_MEMBERNOTFOUND;
  }
  if (params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
  if (params->cArgs != member->param_count) return DISP_E_BADPARAMCOUNT;
  if (result != nullptr) VariantInit(result);

  com::Variant a0, a1, a2, a3;
  VARIANT* args[4] = {a0.get(), a1.get(), a2.get(), a3.get()};
  auto coerce = [&](uint32_t position, VARTYPE vt) {
    return CoerceArgument(params, position, vt, args[position], argerr);
  };
  com::Variant out;
  switch (dispid) {
    case DISPID_Users_UnUserCode:
    case DISPID_Users_CharToDBCS:
      if (FAILED(hr = coerce(0, VT_BSTR))) return hr;
      out->vt = VT_BSTR;
      hr = dispid == DISPID_Users_UnUserCode ? UsUnUserCode(This, a0->u.bstrVal, &out->u.bstrVal)
                                             : UsCharToDBCS(This, a0->u.bstrVal, &out->u.bstrVal);
      break;
    case DISPID_Users_CharToDBCSExt: {
      if (FAILED(hr = coerce(0, VT_BSTR))) return hr;
      VARIANT* slot = ArgumentSlot(params, 1);
      if (slot->vt == VT_ERROR && slot->u.scode == DISP_E_PARAMNOTFOUND)
        return DISP_E_PARAMNOTOPTIONAL;
      SAFEARRAY** array = ArrayArgument(slot);
      if (array == nullptr) {
        if (argerr != nullptr) *argerr = 0;
        return DISP_E_TYPEMISMATCH;
      }
      hr = UsCharToDBCSExt(This, a0->u.bstrVal, array);
      if (hr == DISP_E_TYPEMISMATCH && argerr != nullptr) *argerr = 0;
      if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x800A0000u) {
        return RaiseException(excepinfo, u"Quenlor.Users", hr, DescriptionOf(hr));
      }
      break;
    }
    case DISPID_Users_CheckUser:
      if (FAILED(hr = coerce(0, VT_BSTR)) || FAILED(hr = coerce(1, VT_BSTR))) return hr;
      out->vt = VT_I4;
      hr = UsCheckUser(This, a0->u.bstrVal, a1->u.bstrVal, &out->u.lVal);
      break;
    case DISPID_Users_GetUsers:
      out->vt = VT_DISPATCH;
      hr = UsGetUsers(This, &out->u.pdispVal);
      break;
    case DISPID_Users_DelUser:
      if (FAILED(hr = coerce(0, VT_I4))) return hr;
      out->vt = VT_I4;
      hr = UsDelUser(This, a0->u.lVal, &out->u.lVal);
      break;
    case DISPID_Users_UpdateUser:
      if (FAILED(hr = coerce(0, VT_I4)) || FAILED(hr = coerce(1, VT_BSTR)) ||
          FAILED(hr = coerce(2, VT_BSTR)) || FAILED(hr = coerce(3, VT_I4))) {
        return hr;
      }
      out->vt = VT_I4;
      hr = UsUpdateUser(This, a0->u.lVal, a1->u.bstrVal, a2->u.bstrVal, a3->u.lVal, &out->u.lVal);
      break;
    case DISPID_Users_AddUser:
      if (FAILED(hr = coerce(0, VT_BSTR)) || FAILED(hr = coerce(1, VT_BSTR)) ||
          FAILED(hr = coerce(2, VT_I4))) {
        return hr;
      }
      out->vt = VT_I4;
      hr = UsAddUser(This, a0->u.bstrVal, a1->u.bstrVal, a2->u.lVal, &out->u.lVal);
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (FAILED(hr)) return hr;
  if (result != nullptr) {
    *result = *out.get();
    VariantInit(out.get());  // ownership moved to the caller
  }
  return S_OK;
}

const _UsersVtbl kUsersVtbl = {UsQueryInterface, UsAddRef,        UsRelease,   UsGetTypeInfoCount,
                               UsGetTypeInfo,    UsGetIDsOfNames, UsInvoke,    UsUnUserCode,
                               UsCharToDBCS,     UsCharToDBCSExt, UsCheckUser, UsGetUsers,
                               UsDelUser,        UsUpdateUser,    UsAddUser};

UsersObject::UsersObject() {
  lpVtbl = &kUsersVtbl;
  ObjectCreated();
}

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
