// Environment variables on Windows, read in UTF-16 and handed out in UTF-8.
// A Windows program runs with no more rights than whoever started it, so
// there is no privileged case to guard against here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/codepage/codepage.h"
#include "platform/settings/environment.h"

namespace quenlor::platform {

std::optional<std::string> GetEnvironment(const char* name) {
  const std::u16string wide_name = Utf8ToUtf16(name);
  const auto* w = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  std::u16string value(64, u'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(w, reinterpret_cast<wchar_t*>(value.data()),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Utf16ToUtf8(value);
    }
    value.resize(n);  // n is the size needed, the terminator included
  }
}

bool SetEnvironment(const char* name, const std::string& value) {
  const std::u16string wide_name = Utf8ToUtf16(name);
  const std::u16string wide_value = Utf8ToUtf16(value);
  return ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                                   reinterpret_cast<const wchar_t*>(wide_value.c_str())) != 0;
}

}  // namespace quenlor::platform
