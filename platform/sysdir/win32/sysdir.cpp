// The system directory on Windows: the system's own (GetSystemDirectoryA),
// in the system code page, with the system's size rules, which are the
// interface's; under a ScopedClientView (client_views.h), that view's
// system folder with the same rules.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/codepage/win32/wide.h"
#include "platform/sysdir/sysdir.h"
#include "platform/sysdir/win32/client_views.h"

namespace quenlor::platform {

uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) {
  char none[1];
  const win32::ClientView* view = win32::CurrentClientView();
  if (view == nullptr) {
    return ::GetSystemDirectoryA(buffer != nullptr ? buffer : none, buffer != nullptr ? size : 0);
  }
  const std::wstring wide = Utf8ToWide(view->system_folder);
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return 0;
  const uint32_t length = static_cast<uint32_t>(n);
  if (buffer == nullptr || size <= length) return length + 1;
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), buffer, n, nullptr, nullptr);
  buffer[length] = '\0';
  return length;
}

uint32_t GetSystemDirectoryA(const Settings& /*settings*/, char* buffer, uint32_t size) {
  return GetSystemDirectoryA(buffer, size);
}

}  // namespace quenlor::platform
