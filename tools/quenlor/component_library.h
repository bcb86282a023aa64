// The system's part of `quenlor regsvr` and `quenlor unregsvr`
// (cmd_regsvr.cpp, which is the same on every system): what its component
// library is called, and finding and loading a library for its
// registration entries. posix/component_library.cpp (shared objects,
// dlopen) and win32/component_library.cpp (DLLs, LoadLibrary) hold it; the
// default library itself is DefaultComponentLibrary (commands.h), beside it.
#ifndef QUENLOR_TOOLS_QUENLOR_COMPONENT_LIBRARY_H_
#define QUENLOR_TOOLS_QUENLOR_COMPONENT_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenlor::cli {

// The words regsvr and unregsvr use for the system's component library.
struct ComponentLibraryWords {
  const char* none_found;          // the failure when none is beside this program
  const char* register_help;       // regsvr's one-line help
  const char* unregister_help;     // unregsvr's one-line help
  const char* library_help;        // the LIBRARY argument's help
  const char* register_example;    // an example beside "quenlor regsvr"
  const char* unregister_example;  // an example beside "quenlor unregsvr"
  const char* typelib_example;     // an example beside "quenlor typelib"
};
const ComponentLibraryWords& ComponentLibraryWordsHere();

// A component library loaded for its registration entries; unloaded when
// it goes. Not thread-safe.
class LoadedComponentLibrary {
 public:
  // Loads the library `path` names (UTF-8) after the system's checks of it.
  // `path` is made absolute first, unless it names no regular file. Null on
  // failure, with a sentence naming the path in `failure`.
  static std::unique_ptr<LoadedComponentLibrary> Load(std::string& path, std::string& failure);
  virtual ~LoadedComponentLibrary() = default;
  // Calls the library's entry `name` (DllRegisterServer or
  // DllUnregisterServer) and returns its HRESULT; none when it has no such
  // entry.
  virtual std::optional<int32_t> Call(const char* name) = 0;
  // How the entries are called when not in this process, for the report
  // (" by ..."); empty otherwise.
  virtual std::string How() const { return std::string(); }
  // Why the last Call failed when its HRESULT does not say it; empty
  // otherwise.
  virtual std::string FailureText() const { return std::string(); }
};

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_COMPONENT_LIBRARY_H_
