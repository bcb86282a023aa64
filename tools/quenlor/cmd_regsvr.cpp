// `quenlor regsvr [LIBRARY]` and `quenlor unregsvr [LIBRARY]`: register or
// unregister a component library in the machine's registry, the way the
// platform's registration tool does. The library (the one beside quenlor
// unless one is named) is loaded after the system's checks of it
// (component_library.h), its DllRegisterServer or DllUnregisterServer is
// called, and the result is reported (exit 1 on any failure, with the
// HRESULT in hex).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/component_library.h"

namespace quenlor::cli {

namespace {

std::string Hex(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void Run(const std::string& given, bool register_it) {
  const char* entry = register_it ? "DllRegisterServer" : "DllUnregisterServer";
  std::string path = given.empty() ? DefaultComponentLibrary() : given;
  if (path.empty()) return Fail(ComponentLibraryWordsHere().none_found);
  std::string failure;
  std::unique_ptr<LoadedComponentLibrary> library = LoadedComponentLibrary::Load(path, failure);
  if (library == nullptr) return Fail(failure);
  const std::optional<int32_t> hr = library->Call(entry);
  const std::string how = library->How();
  const std::string why = library->FailureText();
  library.reset();
  if (!hr) return Fail(path + " has no " + entry);
  if (*hr < 0) return Fail(std::string(entry) + " in " + path + how + " failed: " + (why.empty() ? Hex(*hr) : why));
  std::cout << entry << " in " << path << how << " succeeded.\n";
}

}  // namespace

void AddRegsvrCommands(CLI::App& app) {
  static std::string reg_library, unreg_library;
  const ComponentLibraryWords& words = ComponentLibraryWordsHere();
  CLI::App* reg = app.add_subcommand("regsvr", words.register_help);
  reg->add_option("LIBRARY", reg_library, words.library_help);
  reg->callback([] { Run(reg_library, true); });
  AddHelp(reg, {"quenlor regsvr", words.register_example});
  CLI::App* unreg = app.add_subcommand("unregsvr", words.unregister_help);
  unreg->add_option("LIBRARY", unreg_library, words.library_help);
  unreg->callback([] { Run(unreg_library, false); });
  AddHelp(unreg, {"quenlor unregsvr", words.unregister_example});
}

}  // namespace quenlor::cli
