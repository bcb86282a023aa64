// The component library on Windows (see component_library.h): Quenlor.dll
// beside quenlor.exe unless one is named, loaded with LoadLibrary, as
// regsvr32 does.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/codepage/win32/wide.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/component_library.h"

namespace quenlor::cli {

namespace {

using RegisterFn = HRESULT(__stdcall*)();

class Dll : public LoadedComponentLibrary {
 public:
  explicit Dll(HMODULE module) : module_(module) {}
  ~Dll() override { ::FreeLibrary(module_); }
  std::optional<int32_t> Call(const char* name) override {
    auto fn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    if (fn == nullptr) return std::nullopt;
    return static_cast<int32_t>(fn());
  }

 private:
  HMODULE module_;
};

}  // namespace

std::string DefaultComponentLibrary() {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::string();
  const std::filesystem::path beside = std::filesystem::path(self).parent_path() / L"Quenlor.dll";
  std::error_code ec;
  return std::filesystem::is_regular_file(beside, ec) ? platform::WideToUtf8(beside.native()) : std::string();
}

const ComponentLibraryWords& ComponentLibraryWordsHere() {
  static const ComponentLibraryWords words{
      "no Quenlor.dll found beside this program; name one",
      "Register the component DLL in the machine's registry, so that it is created by ProgID",
      "Remove exactly the keys that regsvr wrote for the component DLL",
      "path of the component DLL (default: Quenlor.dll beside quenlor.exe)",
      "quenlor regsvr C:\\Quenlor\\Quenlor.dll",
      "quenlor unregsvr C:\\Quenlor\\Quenlor.dll",
      "quenlor typelib C:\\Quenlor\\Quenlor.dll",
  };
  return words;
}

std::unique_ptr<LoadedComponentLibrary> LoadedComponentLibrary::Load(std::string& path, std::string& failure) {
  std::error_code ec;
  // Paths are UTF-8 here and UTF-16 for the system.
  const std::filesystem::path absolute = std::filesystem::absolute(platform::Utf8ToWide(path), ec);
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
    failure = path + ": no such file";
    return nullptr;
  }
  path = platform::WideToUtf8(absolute.native());
  // Only the DLL's own directory and the system's are searched for what it
  // loads in turn, never the current directory.
  HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    failure = path + " could not be loaded (system error " + std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  return std::make_unique<Dll>(module);
}

}  // namespace quenlor::cli
