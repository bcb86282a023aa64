// `quenlor typelib [LIBRARY]`: prints the type library embedded in a
// component library as IDL-like text: the library, its interfaces with each
// member's dispatch identifier and parameters, and its classes.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/com/com_util.h"
#include "quenlor/com_runtime.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {
namespace {

using com::Ptr;

// Takes over the BSTR: it is converted to UTF-8 and then freed. A caller can pass a string it has
// just been given straight in, but must not use or free it afterwards.
std::string Text(BSTR b) {
  std::string s = com::Utf16ToUtf8(com::BstrText(b));
  SysFreeString(b);
  return s;
}

// The buffer holds the braced form, 38 characters and a terminating zero. Copying 36 characters
// from index 1 drops both braces.
std::string GuidText(const GUID& g) {
  char text[39];
  QuenlorStringFromGUID(&g, text);
  return std::string(text + 1, 36);  // without braces, as IDL writes it
}

// Builds the name from the inside out: the element type first, then the array around it, then the
// pointer. A by-reference array of strings (VT_BSTR, VT_ARRAY and VT_BYREF together) becomes
// "SAFEARRAY(BSTR)*".
std::string IdlType(VARTYPE vt) {
  // The two modifier bits are masked off so that the switch compares the element type alone; they
  // are tested again on `vt` below.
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
    default:
      // A type without a name here still prints, as its decimal number: VT_R4, which is 4, gives
      // "VARTYPE(4)".
      name = "VARTYPE(" + std::to_string(base) + ")";
      break;
  }
  if (vt & VT_ARRAY) name = "SAFEARRAY(" + name + ")";
  if (vt & VT_BYREF) name += "*";
  return name;
}

// Writes the attribute block, then one of two bodies: a coclass lists the interfaces it names, and
// a type of another kind is written as an interface derived from IDispatch.
void PrintInterface(std::ostream& out, IQuenlorTypeInfo* info) {
  BSTR name = nullptr;
  GUID guid{};
  int32_t kind = 0;
  uint32_t flags = 0, count = 0;
  info->lpVtbl->GetName(info, &name);
  info->lpVtbl->GetGuid(info, &guid);
  info->lpVtbl->GetTypeAttr(info, &kind, &flags);
  info->lpVtbl->GetMemberCount(info, &count);
  const std::string type_name = Text(name);
  out << "    [\n      uuid(" << GuidText(guid) << ")";
  // Each flag brings its own leading comma, so the list is well formed whichever of them are set.
  if (flags & QUENLOR_TYPEFLAG_HIDDEN) out << ",\n      hidden";
  if (flags & QUENLOR_TYPEFLAG_DUAL) out << ",\n      dual";
  if (flags & QUENLOR_TYPEFLAG_NONEXTENSIBLE) out << ",\n      nonextensible";
  if (flags & QUENLOR_TYPEFLAG_OLEAUTOMATION) out << ",\n      oleautomation";
  out << "\n    ]\n";
  if (kind == QUENLOR_TKIND_COCLASS) {
    out << "    coclass " << type_name << " {\n";
    for (uint32_t i = 0; i < count; ++i) {
      BSTR member = nullptr;
      // A class member needs just its name here, so null is passed for the other four results.
      info->lpVtbl->GetMember(info, i, &member, nullptr, nullptr, nullptr, nullptr);
      // The default interface is chosen by position: member 0 gets the mark.
      out << "        " << (i == 0 ? "[default] " : "") << "interface " << Text(member) << ";\n";
    }
    out << "    };\n";
    return;
  }
  out << "    interface " << type_name << " : IDispatch {\n";
  for (uint32_t i = 0; i < count; ++i) {
    BSTR member = nullptr;
    DISPID id = 0;
    uint32_t invkind = 0, params = 0;
    // VT_EMPTY means that the member returns nothing; the test after the parameter loop relies on
    // it.
    VARTYPE result = VT_EMPTY;
    info->lpVtbl->GetMember(info, i, &member, &id, &invkind, &result, &params);
    char idtext[16];
    // A DISPID is signed. The cast prints a negative one as its 32-bit pattern, so -4 becomes
    // 0xfffffffc.
    std::snprintf(idtext, sizeof idtext, "0x%08x", static_cast<unsigned>(id));
    out << "        [id(" << idtext << ")"
        << (invkind == QUENLOR_INVOKE_PROPERTYGET ? ", propget" : "") << "]\n        HRESULT "
        << Text(member) << "(";
    for (uint32_t p = 0; p < params; ++p) {
      BSTR pname = nullptr;
      VARTYPE pvt = VT_EMPTY;
      info->lpVtbl->GetParam(info, i, p, &pname, &pvt);
      // The direction is derived from the type: by-reference parameters are written [in, out], the
      // others [in].
      out << (p == 0 ? "" : ", ") << ((pvt & VT_BYREF) ? "[in, out] " : "[in] ") << IdlType(pvt)
          << " " << Text(pname);
    }
    // The result is written as the last parameter with one more pointer level, so a VT_BSTR result
    // reads "[out, retval] BSTR* result". The comma is left out when no parameter precedes it.
    if (result != VT_EMPTY)
      out << (params == 0 ? "" : ", ") << "[out, retval] " << IdlType(result) << "* result";
    out << ");\n";
  }
  out << "    };\n";
}

void Run(const std::string& given) {
  const std::string path = given.empty() ? DefaultComponentLibrary() : given;
  if (path.empty()) return Fail("no component library found beside this program; name one");
  Ptr<IQuenlorTypeLib> lib;
  const HRESULT hr = QuenlorLoadTypeLib(path.c_str(), lib.out());
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return Fail(path + (hr == E_FAIL ? " could not be read" : " holds no readable type library") +
                " (" + code + ")");
  }
  BSTR name = nullptr, doc = nullptr;
  GUID libid{};
  uint16_t major = 0, minor = 0;
  uint32_t count = 0;
  lib->lpVtbl->GetLibAttr(lib.get(), &name, &libid, &major, &minor);
  lib->lpVtbl->GetDocString(lib.get(), &doc);
  lib->lpVtbl->GetTypeInfoCount(lib.get(), &count);
  // The whole text is gathered first and written in one go at the end.
  std::ostringstream out;
  out << "// type library of " << path << "\n[\n  uuid(" << GuidText(libid) << "),\n  version("
      << major << "." << minor << "),\n  helpstring(\"" << Text(doc) << "\")\n]\nlibrary "
      << Text(name) << "\n{\n";
  for (uint32_t i = 0; i < count; ++i) {
    Ptr<IQuenlorTypeInfo> info;
    // A type that cannot be fetched is left out and the listing goes on with the next one.
    if (FAILED(lib->lpVtbl->GetTypeInfo(lib.get(), i, info.out()))) continue;
    if (i > 0) out << "\n";
    PrintInterface(out, info.get());
  }
  out << "};\n";
  std::cout << out.str();
}

}  // namespace

void AddTypelibCommand(CLI::App& app) {
  // Static because CLI11 keeps a reference to it and fills it while parsing, after this function
  // has returned. The callback can read it without a capture for the same reason.
  static std::string library;
  CLI::App* cmd =
      app.add_subcommand("typelib", "Print the type library embedded in a component library as IDL-like text");
  cmd->add_option("LIBRARY", library,
                  "path of the component library (default: the one beside quenlor)");
  cmd->callback([] { Run(library); });
  AddHelp(cmd, {"quenlor typelib", "quenlor typelib /usr/lib/x86_64-linux-gnu/quenlor/libQuenlor.so"});
}

}  // namespace quenlor::cli
