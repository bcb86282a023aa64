// Environment variables on Windows, read in UTF-16 and handed out in UTF-8.
// A Windows program runs with no more rights than whoever started it, so
// there is no privileged case to guard against here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/codepage/win32/wide.h"
#include "platform/settings/environment.h"

namespace quenlor::platform {

std::optional<std::string> GetEnvironment(const char* name) {
  const std::wstring wide_name = Utf8ToWide(name);
  std::wstring value(64, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return WideToUtf8(value);
    }
    value.resize(n);  // n is the size needed, the terminator included
  }
}

bool SetEnvironment(const char* name, const std::string& value) {
  return ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(), Utf8ToWide(value).c_str()) != 0;
}

}  // namespace quenlor::platform
