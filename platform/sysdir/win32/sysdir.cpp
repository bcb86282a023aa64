// The system directory on Windows: the system's own (GetSystemDirectoryA),
// in the system code page, with the system's size rules, which are the
// interface's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/sysdir/sysdir.h"

namespace quenlor::platform {

uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) {
  char none[1];
  return ::GetSystemDirectoryA(buffer != nullptr ? buffer : none, buffer != nullptr ? size : 0);
}

uint32_t GetSystemDirectoryA(const Settings& /*settings*/, char* buffer, uint32_t size) {
  return GetSystemDirectoryA(buffer, size);
}

}  // namespace quenlor::platform
