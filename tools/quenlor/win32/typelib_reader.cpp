// The type library of a component DLL through the system's own reader
// (oleaut32's LoadTypeLibEx, without registering anything). A dual
// interface is read in its vtable form, whose members are its own (the
// dispatch form repeats IUnknown's and IDispatch's); the [out, retval]
// parameter becomes the member's result, as IDL writes it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/codepage/win32/wide.h"
#include "tools/quenlor/typelib_reader.h"

namespace quenlor::cli {
namespace {

// Holds one reference of a COM interface pointer.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::string Take(BSTR b) {
  std::string text = b ? platform::WideToUtf8(std::wstring(b, ::SysStringLen(b))) : std::string();
  ::SysFreeString(b);
  return text;
}

std::string GuidText(const GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string NameOf(ITypeInfo* info) {
  BSTR name = nullptr;
  if (FAILED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr))) return "?";
  return Take(name);
}

std::string IdlType(ITypeInfo* info, const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR:
      return IdlType(info, *t.lptdesc) + "*";
    case VT_SAFEARRAY:
      return "SAFEARRAY(" + IdlType(info, *t.lptdesc) + ")";
    case VT_USERDEFINED: {
      Ref<ITypeInfo> ref;
      if (FAILED(info->GetRefTypeInfo(t.hreftype, ref.out()))) return "?";
      return NameOf(ref.get());
    }
    case VT_VOID:
      return "void";
    case VT_HRESULT:
      return "HRESULT";
    case VT_I2:
      return "short";
    case VT_I4:
      return "long";
    case VT_I8:
      return "hyper";
    case VT_R8:
      return "double";
    case VT_BSTR:
      return "BSTR";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_VARIANT:
      return "VARIANT";
    case VT_DISPATCH:
      return "IDispatch*";
    case VT_UNKNOWN:
      return "IUnknown*";
    default:
      return "VARTYPE(" + std::to_string(t.vt) + ")";
  }
}

TypeLibMember ReadMember(ITypeInfo* info, const FUNCDESC& f) {
  TypeLibMember member;
  member.dispid = f.memid;
  member.property_get = f.invkind == INVOKE_PROPERTYGET;
  BSTR names[64] = {};
  UINT got = 0;
  info->GetNames(f.memid, names, 64, &got);
  member.name = got > 0 ? Take(names[0]) : "?";
  for (SHORT p = 0; p < f.cParams; ++p) {
    const ELEMDESC& e = f.lprgelemdescParam[p];
    std::string name = static_cast<UINT>(p) + 1 < got ? Take(names[p + 1]) : "p" + std::to_string(p);
    if ((e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) != 0 && e.tdesc.vt == VT_PTR) {
      member.result = IdlType(info, *e.tdesc.lptdesc);
      continue;
    }
    member.params.push_back({IdlType(info, e.tdesc), std::move(name), e.tdesc.vt == VT_PTR});
  }
  for (UINT i = static_cast<UINT>(f.cParams) + 1; i < got; ++i) ::SysFreeString(names[i]);
  if (member.result.empty() && f.elemdescFunc.tdesc.vt != VT_HRESULT && f.elemdescFunc.tdesc.vt != VT_VOID) {
    member.result = IdlType(info, f.elemdescFunc.tdesc);
  }
  return member;
}

bool ReadType(ITypeInfo* listed, TypeLibType& type) {
  TYPEATTR* attr = nullptr;
  if (FAILED(listed->GetTypeAttr(&attr))) return false;
  type.name = NameOf(listed);
  type.guid = GuidText(attr->guid);
  type.coclass = attr->typekind == TKIND_COCLASS;
  type.hidden = (attr->wTypeFlags & TYPEFLAG_FHIDDEN) != 0;
  type.dual = (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0;
  type.nonextensible = (attr->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE) != 0;
  type.oleautomation = (attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) != 0;
  const WORD implemented = attr->cImplTypes;
  listed->ReleaseTypeAttr(attr);
  if (type.coclass) {
    for (UINT i = 0; i < implemented; ++i) {
      HREFTYPE href = 0;
      Ref<ITypeInfo> ref;
      INT flags = 0;
      if (FAILED(listed->GetRefTypeOfImplType(i, &href)) || FAILED(listed->GetRefTypeInfo(href, ref.out()))) continue;
      listed->GetImplTypeFlags(i, &flags);
      std::string name = NameOf(ref.get());
      if ((flags & IMPLTYPEFLAG_FDEFAULT) != 0) {
        type.interfaces.insert(type.interfaces.begin(), std::move(name));
      } else {
        type.interfaces.push_back(std::move(name));
      }
    }
    return true;
  }
  // The vtable form of a dual interface, where there is one.
  Ref<ITypeInfo> vtable;
  ITypeInfo* info = listed;
  HREFTYPE href = 0;
  if (type.dual && SUCCEEDED(listed->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) &&
      SUCCEEDED(listed->GetRefTypeInfo(href, vtable.out()))) {
    info = vtable.get();
  }
  if (FAILED(info->GetTypeAttr(&attr))) return false;
  const WORD functions = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < functions; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    if ((f->wFuncFlags & FUNCFLAG_FRESTRICTED) == 0) type.members.push_back(ReadMember(info, *f));
    info->ReleaseFuncDesc(f);
  }
  return true;
}

}  // namespace

bool ReadTypeLib(const std::string& path, TypeLibDescription& out, std::string& error) {
  Ref<ITypeLib> lib;
  const HRESULT hr = ::LoadTypeLibEx(platform::Utf8ToWide(path).c_str(), REGKIND_NONE, lib.out());
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    error = std::string("holds no readable type library (") + code + ")";
    return false;
  }
  TLIBATTR* attr = nullptr;
  if (SUCCEEDED(lib->GetLibAttr(&attr))) {
    out.libid = GuidText(attr->guid);
    out.major = attr->wMajorVerNum;
    out.minor = attr->wMinorVerNum;
    lib->ReleaseTLibAttr(attr);
  }
  BSTR name = nullptr, doc = nullptr;
  if (SUCCEEDED(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr))) {
    out.name = Take(name);
    out.doc = Take(doc);
  }
  const UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    Ref<ITypeInfo> info;
    TypeLibType type;
    if (SUCCEEDED(lib->GetTypeInfo(i, info.out())) && ReadType(info.get(), type)) out.types.push_back(std::move(type));
  }
  return true;
}

}  // namespace quenlor::cli
