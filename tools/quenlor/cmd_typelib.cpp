// `quenlor typelib [LIBRARY]`: prints the type library embedded in a
// component library as IDL-like text: the library, its interfaces with each
// member's dispatch identifier and parameters, and its classes.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/component_library.h"
#include "tools/quenlor/typelib_reader.h"

namespace quenlor::cli {
namespace {

// Writes one type as a block: the attribute list, then a coclass or interface body. The uuid comes
// first in every list, so each flag that follows can bring its own leading comma.
void PrintType(std::ostream& out, const TypeLibType& type) {
  out << "    [\n      uuid(" << type.guid << ")";
  if (type.hidden) out << ",\n      hidden";
  if (type.dual) out << ",\n      dual";
  if (type.nonextensible) out << ",\n      nonextensible";
  if (type.oleautomation) out << ",\n      oleautomation";
  out << "\n    ]\n";
  if (type.coclass) {
    out << "    coclass " << type.name << " {\n";
    // The default mark goes by position alone, so the order of `interfaces` matters: the first
    // entry gets it.
    for (size_t i = 0; i < type.interfaces.size(); ++i) {
      out << "        " << (i == 0 ? "[default] " : "") << "interface " << type.interfaces[i] << ";\n";
    }
    out << "    };\n";
    return;
  }
  out << "    interface " << type.name << " : IDispatch {\n";
  for (const TypeLibMember& member : type.members) {
    // "0x", eight digits and the terminator take 11 bytes. The cast lets a negative identifier
    // print as its 32-bit pattern: -4 becomes 0xfffffffc.
    char idtext[16];
    std::snprintf(idtext, sizeof idtext, "0x%08x", static_cast<unsigned>(member.dispid));
    out << "        [id(" << idtext << ")" << (member.property_get ? ", propget" : "") << "]\n        HRESULT "
        << member.name << "(";
    for (size_t p = 0; p < member.params.size(); ++p) {
      const TypeLibParam& param = member.params[p];
      out << (p == 0 ? "" : ", ") << (param.by_reference ? "[in, out] " : "[in] ") << param.type << " "
          << param.name;
    }
    // The result is written as a last parameter, with a comma only when others precede it: one
    // `[in] long index` and a result of BSTR give `([in] long index, [out, retval] BSTR* result)`.
    if (!member.result.empty()) out << (member.params.empty() ? "" : ", ") << "[out, retval] " << member.result << "* result";
    out << ");\n";
  }
  out << "    };\n";
}

void Run(const std::string& given) {
  const std::string path = given.empty() ? DefaultComponentLibrary() : given;
  if (path.empty()) return Fail(ComponentLibraryWordsHere().none_found);
  TypeLibDescription lib;
  std::string error;
  if (!ReadTypeLib(path, lib, error)) return Fail(path + " " + error);
  // The text is gathered here and written in one go at the end, after the library has been read,
  // so a failed read prints no partial listing.
  std::ostringstream out;
  out << "// type library of " << path << "\n[\n  uuid(" << lib.libid << "),\n  version(" << lib.major << "."
      << lib.minor << "),\n  helpstring(\"" << lib.doc << "\")\n]\nlibrary " << lib.name << "\n{\n";
  for (size_t i = 0; i < lib.types.size(); ++i) {
    if (i > 0) out << "\n";
    PrintType(out, lib.types[i]);
  }
  out << "};\n";
  std::cout << out.str();
}

}  // namespace

void AddTypelibCommand(CLI::App& app) {
  // Static because the option stores into it and the callback reads it during parsing, after this
  // function has returned. It stays empty when LIBRARY is omitted, which makes `Run` take the
  // default library.
  static std::string library;
  CLI::App* cmd =
      app.add_subcommand("typelib", "Print the type library embedded in a component library as IDL-like text");
  cmd->add_option("LIBRARY", library, ComponentLibraryWordsHere().library_help);
  cmd->callback([] { Run(library); });
  AddHelp(cmd, {"quenlor typelib", ComponentLibraryWordsHere().typelib_example});
}

}  // namespace quenlor::cli
