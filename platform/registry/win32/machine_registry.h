// Writing the machine's own registry on Windows, for `quenlor init` (the
// file-backed registry of other systems is written with ModifyHiveFile,
// registry.h). Thread-safe, as the system calls are.
#ifndef QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_
#define QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_

#include <cstdint>
#include <string_view>

namespace quenlor::platform::win32 {

// Creates HKEY_LOCAL_MACHINE\<sub_key> as needed and sets its string value
// `name` (empty: the default value) to `text`. The system's result code
// (0 on success).
int32_t SetMachineString(std::u16string_view sub_key, std::u16string_view name, std::u16string_view text);

}  // namespace quenlor::platform::win32

#endif  // QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_
