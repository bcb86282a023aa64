// `quenlor regsvr` and `quenlor unregsvr` on Windows: load the component
// DLL (Quenlor.dll beside quenlor.exe unless one is named) with LoadLibrary
// and call its DllRegisterServer or DllUnregisterServer, as regsvr32 does.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/codepage/codepage.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

// Paths are UTF-8 here and UTF-16 for the system.
std::filesystem::path PathOf(const std::string& utf8) {
  // wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one for one, surrogate
  // pairs included.
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return platform::Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

using RegisterFn = HRESULT(__stdcall*)();

// HRESULT is signed and failures have the top bit set; the cast to unsigned long gives %lX the
// type it expects. -2147467259 prints as "0x80004005", ten characters and a NUL, which fit the
// buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

void Run(const std::string& given, bool register_it) {
  const char* entry = register_it ? "DllRegisterServer" : "DllUnregisterServer";
  std::string path = given.empty() ? DefaultComponentLibrary() : given;
  if (path.empty()) return Fail("no Quenlor.dll found beside this program; name one");
  std::error_code ec;
  // The loader needs a full path when it is told to search the DLL's own directory.
  const std::filesystem::path absolute = std::filesystem::absolute(PathOf(path), ec);
  // A directory, or a path whose state cannot be read, gets the same message as a missing file.
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) return Fail(path + ": no such file");
  // Later messages show the full path, so the user sees which DLL was meant.
  path = Utf8Of(absolute);
  // Only the DLL's own directory and the system's are searched for what it
  // loads in turn, never the current directory.
  HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return Fail(path + " could not be loaded (system error " + std::to_string(::GetLastError()) + ")");
  }
  auto fn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(::GetProcAddress(module, entry)));
  if (fn == nullptr) {
    ::FreeLibrary(module);
    return Fail(path + " has no " + entry);
  }
  // `fn` points into the module, so the call must come before FreeLibrary; the result is a plain
  // number and outlives it.
  const HRESULT hr = fn();
  ::FreeLibrary(module);
  // FAILED tests for a negative value, so S_FALSE (1) counts as success.
  if (FAILED(hr)) return Fail(std::string(entry) + " in " + path + " failed: " + Hex(hr));
  std::cout << entry << " in " << path << " succeeded.\n";
}

}  // namespace

// The null module stands for the running program. An empty result means no usable DLL, which Run
// turns into a message.
std::string DefaultComponentLibrary() {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  // A truncated path returns the buffer size, 261, and is refused; 260 characters still fit with
  // their NUL.
  if (n == 0 || n > MAX_PATH) return std::string();
  const std::filesystem::path beside = std::filesystem::path(self).parent_path() / L"Quenlor.dll";
  std::error_code ec;
  return std::filesystem::is_regular_file(beside, ec) ? Utf8Of(beside) : std::string();
}

void AddRegsvrCommands(CLI::App& app) {
  // Static because the options write to these strings and the callbacks read them during parsing,
  // after this function has returned. It also lets the lambdas use them without a capture.
  static std::string reg_library, unreg_library;
  CLI::App* reg = app.add_subcommand(
      "regsvr", "Register the component DLL in the machine's registry, so that it is created by ProgID");
  reg->add_option("LIBRARY", reg_library, "path of the component DLL (default: Quenlor.dll beside quenlor.exe)");
  reg->callback([] { Run(reg_library, true); });
  AddHelp(reg, {"quenlor regsvr", "quenlor regsvr C:\\Quenlor\\Quenlor.dll"});
  CLI::App* unreg = app.add_subcommand("unregsvr", "Remove exactly the keys that regsvr wrote for the component DLL");
  unreg->add_option("LIBRARY", unreg_library, "path of the component DLL (default: Quenlor.dll beside quenlor.exe)");
  unreg->callback([] { Run(unreg_library, false); });
  AddHelp(unreg, {"quenlor unregsvr", "quenlor unregsvr C:\\Quenlor\\Quenlor.dll"});
}

}  // namespace quenlor::cli
