// A type library as `quenlor typelib` prints it, read from a component
// library with the system's own type library reader: our COM-style runtime
// on Linux (posix/typelib_reader.cpp), the system's oleaut32 on Windows
// (win32/typelib_reader.cpp). The text is the same on both.
#ifndef QUENLOR_TOOLS_QUENLOR_TYPELIB_READER_H_
#define QUENLOR_TOOLS_QUENLOR_TYPELIB_READER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::cli {

struct TypeLibParam {
  std::string type;  // in IDL words: "BSTR", "SAFEARRAY(short)*"
  std::string name;
  bool by_reference = false;  // [in, out]
};

struct TypeLibMember {
  std::string name;
  int32_t dispid = 0;
  bool property_get = false;
  std::vector<TypeLibParam> params;
  std::string result;  // in IDL words; empty for none
};

struct TypeLibType {
  std::string name;
  std::string guid;  // without braces, as IDL writes it
  bool coclass = false;
  bool hidden = false, dual = false, nonextensible = false, oleautomation = false;
  std::vector<TypeLibMember> members;  // an interface's
  std::vector<std::string> interfaces;  // a class's, the default first
};

struct TypeLibDescription {
  std::string name;
  std::string libid;  // without braces
  uint16_t major = 0, minor = 0;
  std::string doc;
  std::vector<TypeLibType> types;
};

// Reads the type library embedded in the component library at `path`.
// Returns false with `error` set ("could not be read (0x80004005)") when
// there is none or it cannot be read.
bool ReadTypeLib(const std::string& path, TypeLibDescription& lib, std::string& error);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_TYPELIB_READER_H_
