// The running process on Windows, which has no fork.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <thread>

#include "platform/codepage/win32/wide.h"
#include "platform/process/process.h"

namespace quenlor::platform::process {

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool RegisterForkHandlers(void (*)(), void (*)(), void (*)()) { return true; }

unsigned UsableCpuCount() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count());
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string ModulePath(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  return WideToUtf8(path);
}

bool KeepSecretsOutOfDumps() {
  // No crash dialog and no error report of this process: the report would
  // carry its memory. (Windows keeps other users' processes out already;
  // one of the same user may still read it.)
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return true;
}

}  // namespace quenlor::platform::process
