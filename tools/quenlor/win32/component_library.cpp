// The component library on Windows (see component_library.h): Quenlor.dll
// beside quenlor.exe unless one is named, loaded with LoadLibrary, as
// regsvr32 does. Each DLL is registered in the registry view of its own
// bitness, which is the one its clients read: a DLL of this process's
// bitness in this process, one of the other bitness by the system's
// regsvr32 of that bitness (SysWOW64's for a 32-bit DLL, System32's,
// reached as Sysnative, for a 64-bit DLL from 32-bit quenlor.exe).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/codepage/win32/wide.h"
#include "platform/sysdir/win32/client_views.h"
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

#ifdef _WIN64
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr int kOwnBits = 64;
#else
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
constexpr int kOwnBits = 32;
#endif

// The machine a PE file is built for (its file header's Machine), or 0
// when the file cannot be read as one.
WORD MachineOf(const std::filesystem::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  auto read_at = [handle](LONG offset, void* out, DWORD size) {
    DWORD got = 0;
    return ::SetFilePointer(handle, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           ::ReadFile(handle, out, size, &got, nullptr) && got == size;
  };
  WORD machine = 0;
  IMAGE_DOS_HEADER dos{};
  DWORD signature = 0;
  const bool pe = read_at(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
                  read_at(dos.e_lfanew, &signature, sizeof signature) && signature == IMAGE_NT_SIGNATURE &&
                  read_at(dos.e_lfanew + static_cast<LONG>(sizeof signature), &machine, sizeof machine);
  ::CloseHandle(handle);
  return pe ? machine : 0;
}

// A DLL of the other bitness, registered by the system's regsvr32 of its
// bitness, silently, waiting for it. regsvr32 exits with 0 on success and
// with 4 when the library lacks the entry it was to call.
constexpr DWORD kNoEntryExit = 4;
class OtherBitnessDll : public LoadedComponentLibrary {
 public:
  OtherBitnessDll(std::wstring tool, std::wstring dll, int bits)
      : tool_(std::move(tool)), dll_(std::move(dll)), bits_(bits) {}

  std::optional<int32_t> Call(const char* name) override {
    const std::string_view entry(name);
    if (entry != "DllRegisterServer" && entry != "DllUnregisterServer") return std::nullopt;
    std::wstring command = L"\"" + tool_ + L"\" /s " + (entry == "DllUnregisterServer" ? L"/u " : L"") + L"\"" +
                           dll_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(tool_.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process)) {
      failure_ = "cannot start " + platform::WideToUtf8(tool_) + " (system error " +
                 std::to_string(::GetLastError()) + ")";
      return static_cast<int32_t>(E_FAIL);
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    if (code == 0) return S_OK;
    if (code == kNoEntryExit) return std::nullopt;
    failure_ = "regsvr32 exited with " + std::to_string(code);
    return static_cast<int32_t>(E_FAIL);
  }

  std::string How() const override {
    return " (" + std::to_string(bits_) + "-bit, by " + platform::WideToUtf8(tool_) + ", in the " +
           std::to_string(bits_) + "-bit registry view)";
  }
  std::string FailureText() const override { return failure_; }

 private:
  std::wstring tool_;
  std::wstring dll_;
  int bits_;
  std::string failure_;
};

// The regsvr32 of the other bitness, or empty when this Windows has none
// (32-bit Windows runs no 64-bit DLL).
std::wstring OtherRegsvr32(int bits) {
  for (const platform::win32::ClientView& view : platform::win32::ClientViews()) {
    if (view.bits == bits) return platform::Utf8ToWide(view.system_folder) + L"\\regsvr32.exe";
  }
  return std::wstring();
}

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
      "Register the component DLL in the machine's registry, so that it is created by ProgID; in the "
      "registry view of the DLL's bitness (a 32-bit DLL by the system's 32-bit regsvr32)",
      "Remove the keys that regsvr wrote for the component DLL, from its bitness's view; the ProgID and "
      "the type library, which both bitnesses share, stay while the other bitness's DLL is registered",
      "path of the component DLL (default: Quenlor.dll beside quenlor.exe)",
      "quenlor regsvr \"C:\\Program Files (x86)\\Quenlor\\Quenlor.dll\"   (the 32-bit DLL, 32-bit view)",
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
  const WORD machine = MachineOf(absolute);
  if (machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_I386) {
    if (machine != kOwnMachine) {
      const int bits = machine == IMAGE_FILE_MACHINE_AMD64 ? 64 : 32;
      std::wstring tool = OtherRegsvr32(bits);
      if (tool.empty()) {
        failure = path + " is a " + std::to_string(bits) + "-bit DLL, which this " + std::to_string(kOwnBits) +
                  "-bit Windows does not run";
        return nullptr;
      }
      return std::make_unique<OtherBitnessDll>(std::move(tool), absolute.native(), bits);
    }
  }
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
