// Writes the interface definition (IDL) of the component's type library from
// the one member table (users_interface.h) to standard output. The Windows
// build runs it on the build machine and compiles its output with widl into
// the type library that Quenlor.dll carries as a resource, so the library,
// the dispatch identifiers and the parameter types the system sees are the
// table's, as Invoke and GetIDsOfNames are.
//
// IUnknown and IDispatch are the system's: the library imports the standard
// type library (stdole2.tlb, found by widl's library path), so _Users
// derives from the registered IDispatch and registration never writes the
// system's own interface keys. GetUsers's result is the data-access
// library's recordset interface (ActiveX Data Objects 2.1), imported from
// its type library.
//
// With --data-access it writes instead the minimal description of that
// library the build imports when the system's own is not at hand: its
// identifier, version and the recordset interface's name and identifier,
// nothing more. It is only for compiling; it is neither shipped nor
// registered (a client machine has the library's own). --system-types and
// --data-access-types write the declarations the two libraries import for
// widl's parser (IUnknown, IDispatch, the recordset interface).
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "dll/Quenlor/com/registration_entries.h"
#include "dll/Quenlor/com/users_interface.h"

namespace {

using quenlor::com_server::kDataAccessLibrary;
using quenlor::com_server::kLibrary;
using quenlor::com_server::kRecordsetResult;
using quenlor::com_server::kUsersClass;
using quenlor::com_server::kUsersInterface;
using quenlor::com_server::kUsersMembers;

std::string Ascii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c > 0x7F) throw std::runtime_error("a name outside ASCII");
    out += static_cast<char>(c);
  }
  return out;
}

std::string Guid(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The IDL type of a value of type vt (without the pointer of an out or
// by-reference parameter).
std::string TypeName(VARTYPE vt) {
  switch (vt & ~(VT_BYREF | VT_ARRAY)) {
    case VT_BSTR:
      return vt & VT_ARRAY ? "SAFEARRAY(BSTR)" : "BSTR";
    case VT_I2:
      return vt & VT_ARRAY ? "SAFEARRAY(short)" : "short";
    case VT_I4:
      return vt & VT_ARRAY ? "SAFEARRAY(long)" : "long";
    case VT_DISPATCH:
      if (vt & VT_ARRAY) break;
      return "IDispatch*";
    default:
      break;
  }
  throw std::runtime_error("a parameter type without an IDL form");
}

// The IDL attributes of an interface's type flags (creatable belongs to a
// coclass, where it is the default).
std::string Attributes(uint32_t flags) {
  std::string out;
  for (const quenlor::com::TypeLibWord& w : quenlor::com::kTypeFlagWords) {
    if ((flags & w.bits) == 0 || w.bits == QUENLOR_TYPEFLAG_CREATABLE) continue;
    out += ", ";
    out += w.word;
  }
  return out;
}

// The file name under which the build keeps the data-access library's
// description (widl finds it through its library path).
constexpr char kDataAccessFile[] = "data_access_2.1.tlb";

constexpr char kGenerated[] =
    "// Generated from dll/Quenlor/com/users_interface.h by write_idl; do not edit.\n";

// What widl must know of the imported types to parse the libraries: their
// names, identifiers and bases. Being imported, they are written into a
// type library only as references to the library that owns them.
std::string SystemTypes() {
  return std::string(kGenerated) +
         "typedef long HRESULT;\n"
         "typedef [public] wchar_t* BSTR;\n\n"
         "[local, object, uuid(00000000-0000-0000-C000-000000000046)]\n"
         "interface IUnknown {\n"
         "    HRESULT QueryInterface([in] void* iid, [out] void** out);\n"
         "    unsigned long AddRef();\n"
         "    unsigned long Release();\n"
         "}\n\n"
         "[local, object, uuid(00020400-0000-0000-C000-000000000046)]\n"
         "interface IDispatch : IUnknown {\n"
         "}\n";
}

std::string RecordsetDeclaration(const char* attributes) {
  return "[" + std::string(attributes) + "uuid(" + Guid(kRecordsetResult.iid) + ")" +
         Attributes(kRecordsetResult.flags) + "]\n" + "interface " +
         Ascii(kRecordsetResult.name) + " : IDispatch\n{\n}\n";
}

std::string DataAccessTypes() {
  return std::string(kGenerated) + "import \"system_types.idl\";\n\n" +
         RecordsetDeclaration("object, ");
}

std::string LibraryHead(const quenlor::com_server::LibrarySpec& lib, const char* imports) {
  return std::string(kGenerated) + "import \"" + imports + "\";\n\n[uuid(" + Guid(lib.libid) +
         "), version(" + Ascii(lib.version) + "), helpstring(\"" + Ascii(lib.description) +
         "\")]\n" + "library " + Ascii(lib.name) + "\n{\n    importlib(\"stdole2.tlb\");\n";
}

// The data-access library as far as the component's type library names it.
std::string DataAccessIdl() {
  return LibraryHead(kDataAccessLibrary, "system_types.idl") + "\n" +
         RecordsetDeclaration("") + ";\n};\n";
}

std::string Idl() {
  std::string out = LibraryHead(kLibrary, "data_access_types.idl");
  out += "    importlib(\"" + std::string(kDataAccessFile) + "\");\n\n";
  out += "    [uuid(" + Guid(kUsersInterface.iid) + ")" + Attributes(kUsersInterface.flags) +
         "]\n";
  out += "    interface " + Ascii(kUsersInterface.name) + " : IDispatch\n    {\n";
  for (const auto& m : kUsersMembers) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(m.dispid));
    out += "        [id(" + std::string(id) + ")] HRESULT " + Ascii(m.name) + "(";
    for (uint32_t p = 0; p < m.param_count; ++p) {
      const VARTYPE vt = m.params[p].vt;
      if (p > 0) out += ", ";
      out += vt & VT_BYREF ? "[in, out] " + TypeName(vt) + "*" : "[in] " + TypeName(vt);
      out += " " + Ascii(m.params[p].name);
    }
    if (m.result != VT_EMPTY) {
      if (m.param_count > 0) out += ", ";
      const std::string type = m.result_interface != nullptr
                                   ? Ascii(m.result_interface->name) + "*"
                                   : TypeName(m.result);
      out += "[out, retval] " + type + "* result";
    }
    out += ");\n";
  }
  out += "    };\n\n";
  out += "    [uuid(" + Guid(kUsersClass.clsid) + ")" +
         ((kUsersClass.flags & QUENLOR_TYPEFLAG_CREATABLE) ? "" : ", noncreatable") + "]\n";
  out += "    coclass " + Ascii(kUsersClass.name) + "\n    {\n";
  out += "        [default] interface " + Ascii(kUsersInterface.name) + ";\n    };\n};\n";
  return out;
}

// With --registry PLATFORM PATH: the entries registration writes, one
// "key<TAB>name<TAB>value" line each (keys under HKEY_CLASSES_ROOT), for a
// library at PATH built for PLATFORM (win64 or win32); the installer's
// Registry table is made from them.
std::string Registry(const std::string& platform, const std::string& path) {
  using quenlor::com_server::Entries;
  using quenlor::com_server::OurKeys;
  std::string out;
  const std::u16string wide_path(path.begin(), path.end());
  const std::u16string wide_platform(platform.begin(), platform.end());
  for (const auto& e : Entries(OurKeys(u""), wide_path, wide_platform)) {
    out += Ascii(e.key) + "\t" + Ascii(e.name) + "\t" + Ascii(e.text) + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "--registry") {
      std::fputs(Registry(argv[2], argv[3]).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string text = mode == "--system-types"        ? SystemTypes()
                             : mode == "--data-access-types" ? DataAccessTypes()
                             : mode == "--data-access"       ? DataAccessIdl()
                                                             : Idl();
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_idl: %s\n", e.what());
    return 1;
  }
}
