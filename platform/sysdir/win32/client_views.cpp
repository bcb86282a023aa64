// The system folders and registry views of each client bitness (see
// client_views.h), from the system's own answers.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/codepage/win32/wide.h"
#include "platform/sysdir/win32/client_views.h"

namespace quenlor::platform::win32 {

namespace {

thread_local const ClientView* current_view = nullptr;

// A folder the system names through `get`, or empty.
std::string SystemFolder(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t path[MAX_PATH + 1];
  const UINT n = get(path, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::string() : WideToUtf8(std::wstring_view(path, n));
}

}  // namespace

bool Is64BitWindows() {
#ifdef _WIN64
  return true;
#else
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
#endif
}

std::vector<ClientView> ClientViews() {
  const std::string system = SystemFolder(::GetSystemDirectoryW);
  if (system.empty()) return {};
  if (!Is64BitWindows()) return {ClientView{32, system, system, 0}};
  const std::string wow64 = SystemFolder(::GetSystemWow64DirectoryW);
  if (wow64.empty()) return {};
  // Without its system folder (Windows Server without the 32-bit subsystem)
  // the machine runs no 32-bit clients.
  const DWORD attributes = ::GetFileAttributesW(Utf8ToWide(wow64).c_str());
  const bool runs_32_bit = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#ifdef _WIN64
  const std::string native = system;
#else
  // A 32-bit process's System32 is SysWOW64; Sysnative is the real one.
  const std::string windows = SystemFolder(::GetSystemWindowsDirectoryW);
  if (windows.empty()) return {};
  const std::string native = windows + (windows.back() == '\\' ? "" : "\\") + "Sysnative";
#endif
  std::vector<ClientView> views{ClientView{64, native, system, KEY_WOW64_64KEY}};
  if (runs_32_bit) views.push_back(ClientView{32, wow64, wow64, KEY_WOW64_32KEY});
  return views;
}

ScopedClientView::ScopedClientView(const ClientView& view) : previous_(current_view) { current_view = &view; }

ScopedClientView::~ScopedClientView() { current_view = previous_; }

const ClientView* CurrentClientView() { return current_view; }

}  // namespace quenlor::platform::win32
