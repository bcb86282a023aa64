// `quenlor regsvr [LIBRARY]` and `quenlor unregsvr [LIBRARY]`: register or
// unregister a component library in the machine root's registry, the way
// the platform's registration tool does. The library must carry the
// self-registration mark; it is loaded, its DllRegisterServer or
// DllUnregisterServer is called, and the result is reported (exit 1 on any
// failure, with the HRESULT in hex).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/com/elf_section.h"
#include "quenlor/quenlor_com.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

std::string DefaultComponentLibrary() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  // Beside quenlor in a build tree; where the installation puts it, relative
  // to the installed quenlor, otherwise.
  for (const auto& candidate :
       {dir / "libQuenlor.so", dir / QUENLOR_INSTALLED_COMPONENT_DIR / "libQuenlor.so"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return std::filesystem::weakly_canonical(candidate, ec).string();
    }
  }
  return {};
}

namespace {

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// True when the file's version entries include "OLESelfRegister".
bool HasSelfRegisterMark(const std::string& path) {
  const auto mark = com::ReadElfSection(path, ".quenlor_version");
  if (!mark) return false;
  size_t start = 0;
  while (start < mark->size()) {
    const size_t end = mark->find('\0', start);
    const std::string_view entry(mark->data() + start,
                                 (end == std::string::npos ? mark->size() : end) - start);
    if (entry == "OLESelfRegister") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

void Run(const std::string& given, bool register_it) {
  const char* entry = register_it ? "DllRegisterServer" : "DllUnregisterServer";
  std::string path = given.empty() ? DefaultComponentLibrary() : given;
  if (path.empty()) return Fail("no component library found beside this program; name one");
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) return Fail(path + ": no such file");
  path = absolute.string();
  if (!HasSelfRegisterMark(path)) {
    return Fail(path + " is not marked as self-registering (no OLESelfRegister entry)");
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(path + " could not be loaded: " + (why != nullptr ? why : "unknown error"));
  }
  auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entry));
  if (fn == nullptr) {
    ::dlclose(handle);
    return Fail(path + " has no " + entry);
  }
  const HRESULT hr = fn();
  ::dlclose(handle);
  if (FAILED(hr)) return Fail(std::string(entry) + " in " + path + " failed: " + Hex(hr));
  std::cout << entry << " in " << path << " succeeded.\n";
}

}  // namespace

void AddRegsvrCommands(CLI::App& app) {
  static std::string reg_library, unreg_library;
  CLI::App* reg = app.add_subcommand(
      "regsvr", "Register a component library in the machine's registry, so that it is created by ProgID");
  reg->add_option("LIBRARY", reg_library, "path of the component library (default: the one beside quenlor)");
  reg->callback([] { Run(reg_library, true); });
  AddHelp(reg, {"quenlor regsvr", "quenlor --root /srv/q regsvr /usr/lib/quenlor/libQuenlor.so"});
  CLI::App* unreg = app.add_subcommand("unregsvr", "Remove exactly the keys that regsvr wrote for a component library");
  unreg->add_option("LIBRARY", unreg_library, "path of the component library (default: the one beside quenlor)");
  unreg->callback([] { Run(unreg_library, false); });
  AddHelp(unreg, {"quenlor unregsvr", "quenlor --root /srv/q unregsvr /usr/lib/quenlor/libQuenlor.so"});
}

}  // namespace quenlor::cli
