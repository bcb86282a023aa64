// Writing the machine's own registry on Windows, for `quenlor init` and
// `quenlor uninit` (the file-backed registry of other systems is written
// with ModifyHiveFile, registry.h). Names go to the system's wide calls, so
// any name works whatever the system code page. Thread-safe, as the system
// calls are.
#ifndef QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_
#define QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::platform::win32 {

// Creates HKEY_LOCAL_MACHINE\<sub_key> as needed and sets its string value
// `name` (empty: the default value) to `text`, in the registry view that
// `view_flag` names (a ClientView's registry_flag,
// platform/sysdir/win32/client_views.h; 0: this process's own). The
// system's result code (0 on success).
int32_t SetMachineString(std::u16string_view sub_key, std::u16string_view name, std::u16string_view text,
                         uint32_t view_flag = 0);

// Reads the value `name` of HKEY_LOCAL_MACHINE\<sub_key> (in the view
// `view_flag` names, as for SetMachineString): its type and, for
// a string (REG_SZ or REG_EXPAND_SZ, not expanded), its text without the
// terminating NUL. The system's result code: 0, or ERROR_FILE_NOT_FOUND
// (2) when the key or the value does not exist.
int32_t GetMachineValue(std::u16string_view sub_key, std::u16string_view name, uint32_t& type,
                        std::u16string& text, uint32_t view_flag = 0);

// Deletes the value `name` of HKEY_LOCAL_MACHINE\<sub_key> (in the view
// `view_flag` names), then the key
// itself when that leaves it without values and sub keys (key_deleted says
// so); the keys above it are left alone. The system's result code (0 on
// success, ERROR_FILE_NOT_FOUND when there was no such value).
int32_t DeleteMachineValue(std::u16string_view sub_key, std::u16string_view name, bool& key_deleted,
                           uint32_t view_flag = 0);

}  // namespace quenlor::platform::win32

#endif  // QUENLOR_PLATFORM_REGISTRY_WIN32_MACHINE_REGISTRY_H_
