// The system registry calls, for the Win32 backend of the narrow registry
// calls. They take and give the system's own handles and codes as plain
// integers and pointers, so that the backend's file can include
// platform/registry/registry.h (whose names are the system's) without the
// system headers. Thread-safe, as the system calls are.
#ifndef QUENLOR_PLATFORM_REGISTRY_WIN32_ADVAPI_H_
#define QUENLOR_PLATFORM_REGISTRY_WIN32_ADVAPI_H_

#include <cstdint>

namespace quenlor::platform::win32 {

int32_t SystemRegOpenKeyExA(void* root, const char* sub_key, uint32_t options, uint32_t sam, void** result);
int32_t SystemRegQueryValueExA(void* key, const char* value_name, uint32_t* type, uint8_t* data,
                               uint32_t* size);
int32_t SystemRegCloseKey(void* key);

}  // namespace quenlor::platform::win32

#endif  // QUENLOR_PLATFORM_REGISTRY_WIN32_ADVAPI_H_
