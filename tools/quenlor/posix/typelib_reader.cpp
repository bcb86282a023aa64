// The type library of a component library through our COM-style runtime's
// reader (quenlor/com_runtime.h), which reads the section the component
// embeds.
#include "tools/quenlor/typelib_reader.h"

#include <cstdio>
#include <string>

#include "platform/com/com_util.h"
#include "quenlor/com_runtime.h"

namespace quenlor::cli {
namespace {

using com::Ptr;

// Takes ownership of `b`: the text is copied out as UTF-8 before the string is freed, so a caller
// passes each BSTR once and doesn't touch it afterwards.
std::string Text(BSTR b) {
  std::string s = com::Utf16ToUtf8(com::BstrText(b));
  SysFreeString(b);
  return s;
}

// The 39 bytes hold 38 characters in braces and the NUL. Copying 36 characters from index 1 leaves
// out both braces.
std::string GuidText(const GUID& g) {
  char text[39];
  QuenlorStringFromGUID(&g, text);
  return std::string(text + 1, 36);
}

// Strips the two modifier bits, names what remains, then puts the modifiers back from the inside
// out. VT_BYREF | VT_ARRAY | VT_I2 goes from "short" to "SAFEARRAY(short)" to "SAFEARRAY(short)*";
// the star has to come last, since the reference is to the whole array.
std::string IdlType(VARTYPE vt) {
  const VARTYPE base = vt & ~(VT_BYREF | VT_ARRAY);
  std::string name;
  switch (base) {
    case VT_EMPTY:
      name = "void";
      break;
    case VT_I2:
      name = "short";
      break;
    case VT_I4:
      name = "long";
      break;
    case VT_I8:
      name = "hyper";
      break;
    case VT_R8:
      name = "double";
      break;
    case VT_BSTR:
      name = "BSTR";
      break;
    case VT_BOOL:
      name = "VARIANT_BOOL";
      break;
    case VT_VARIANT:
      name = "VARIANT";
      break;
    case VT_DISPATCH:
      name = "IDispatch*";
      break;
    case VT_UNKNOWN:
      name = "IUnknown*";
      break;
    // A type without a word here keeps its number, modifiers removed: VT_DATE, which is 7, gives
    // "VARTYPE(7)".
    default:
      name = "VARTYPE(" + std::to_string(base) + ")";
      break;
  }
  if (vt & VT_ARRAY) name = "SAFEARRAY(" + name + ")";
  if (vt & VT_BYREF) name += "*";
  return name;
}

TypeLibType ReadType(IQuenlorTypeInfo* info) {
  BSTR name = nullptr;
  GUID guid{};
  int32_t kind = 0;
  uint32_t flags = 0, count = 0;
  info->lpVtbl->GetName(info, &name);
  info->lpVtbl->GetGuid(info, &guid);
  info->lpVtbl->GetTypeAttr(info, &kind, &flags);
  info->lpVtbl->GetMemberCount(info, &count);
  TypeLibType type;
  type.name = Text(name);
  type.guid = GuidText(guid);
  type.coclass = kind == QUENLOR_TKIND_COCLASS;
  type.hidden = (flags & QUENLOR_TYPEFLAG_HIDDEN) != 0;
  type.dual = (flags & QUENLOR_TYPEFLAG_DUAL) != 0;
  type.nonextensible = (flags & QUENLOR_TYPEFLAG_NONEXTENSIBLE) != 0;
  type.oleautomation = (flags & QUENLOR_TYPEFLAG_OLEAUTOMATION) != 0;
  for (uint32_t i = 0; i < count; ++i) {
    BSTR member_name = nullptr;
    // A class's members are the interfaces it implements, so only the name is asked for and
    // `members` stays empty.
    if (type.coclass) {
      info->lpVtbl->GetMember(info, i, &member_name, nullptr, nullptr, nullptr, nullptr);
      type.interfaces.push_back(Text(member_name));
      continue;
    }
    DISPID id = 0;
    uint32_t invkind = 0, params = 0;
    VARTYPE result = VT_EMPTY;
    info->lpVtbl->GetMember(info, i, &member_name, &id, &invkind, &result, &params);
    TypeLibMember member;
    member.name = Text(member_name);
    member.dispid = id;
    member.property_get = invkind == QUENLOR_INVOKE_PROPERTYGET;
    // VT_EMPTY leaves the result empty, the header's mark for none; IdlType would turn it into
    // "void".
    if (result != VT_EMPTY) member.result = IdlType(result);
    for (uint32_t p = 0; p < params; ++p) {
      BSTR param_name = nullptr;
      VARTYPE vt = VT_EMPTY;
      info->lpVtbl->GetParam(info, i, p, &param_name, &vt);
      member.params.push_back({IdlType(vt), Text(param_name), (vt & VT_BYREF) != 0});
    }
    type.members.push_back(std::move(member));
  }
  return type;
}

}  // namespace

// `out` is written only once the library has loaded, so a failure leaves it as it was. Types are
// appended, so pass a fresh description.
bool ReadTypeLib(const std::string& path, TypeLibDescription& out, std::string& error) {
  Ptr<IQuenlorTypeLib> lib;
  const HRESULT hr = QuenlorLoadTypeLib(path.c_str(), lib.out());
  if (FAILED(hr)) {
    char code[16];
    // HRESULT is signed, hence the cast for %X. The ten characters of "0x80004005" and the NUL fit
    // in the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    error = std::string(hr == E_FAIL ? "could not be read" : "holds no readable type library") + " (" + code + ")";
    return false;
  }
  BSTR name = nullptr, doc = nullptr;
  GUID libid{};
  uint32_t count = 0;
  lib->lpVtbl->GetLibAttr(lib.get(), &name, &libid, &out.major, &out.minor);
  lib->lpVtbl->GetDocString(lib.get(), &doc);
  lib->lpVtbl->GetTypeInfoCount(lib.get(), &count);
  out.name = Text(name);
  out.doc = Text(doc);
  out.libid = GuidText(libid);
  for (uint32_t i = 0; i < count; ++i) {
    Ptr<IQuenlorTypeInfo> info;
    // A type that cannot be fetched is skipped, so `types` may be shorter than `count` and its
    // indexes need not match the library's.
    if (FAILED(lib->lpVtbl->GetTypeInfo(lib.get(), i, info.out()))) continue;
    out.types.push_back(ReadType(info.get()));
  }
  return true;
}

}  // namespace quenlor::cli
