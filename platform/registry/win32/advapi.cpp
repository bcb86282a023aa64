// The system registry calls behind platform/registry/win32/advapi.h and
// machine_registry.h.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/registry/win32/advapi.h"
#include "platform/registry/win32/machine_registry.h"

namespace quenlor::platform::win32 {

// The casts between uint32_t* and DWORD* below, and returning a LONG as int32_t, rely on these
// sizes being equal.
static_assert(sizeof(DWORD) == sizeof(uint32_t) && sizeof(LONG) == sizeof(int32_t));

int32_t SystemRegOpenKeyExA(void* root, const char* sub_key, uint32_t options, uint32_t sam, void** result) {
  HKEY key = nullptr;
  // Opened into a local, so the caller gets null on failure whatever the system left in it.
  const LONG rc = ::RegOpenKeyExA(static_cast<HKEY>(root), sub_key, options, sam, &key);
  *result = rc == ERROR_SUCCESS ? key : nullptr;
  return rc;
}

int32_t SystemRegQueryValueExA(void* key, const char* value_name, uint32_t* type, uint8_t* data,
                               uint32_t* size) {
  return ::RegQueryValueExA(static_cast<HKEY>(key), value_name, nullptr, reinterpret_cast<DWORD*>(type), data,
                            reinterpret_cast<DWORD*>(size));
}

int32_t SystemRegCloseKey(void* key) { return ::RegCloseKey(static_cast<HKEY>(key)); }

int32_t SetMachineString(std::u16string_view sub_key, std::u16string_view name, std::u16string_view text,
                         uint32_t view_flag) {
  const std::wstring key(sub_key.begin(), sub_key.end());
  const std::wstring value_name(name.begin(), name.end());
  std::wstring data(text.begin(), text.end());
  if (data.size() > 0x7FFFFFFE / sizeof(wchar_t)) return ERROR_INVALID_PARAMETER;
  HKEY handle = nullptr;
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_flag, nullptr,
                              &handle, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ::RegSetValueExW(handle, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(handle);
  return rc;
}

int32_t GetMachineValue(std::u16string_view sub_key, std::u16string_view name, uint32_t& type,
                        std::u16string& text, uint32_t view_flag) {
  const std::wstring key(sub_key.begin(), sub_key.end());
  const std::wstring value_name(name.begin(), name.end());
  text.clear();
  HKEY handle = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view_flag, &handle);
  if (rc != ERROR_SUCCESS) return rc;
  std::wstring data;
  DWORD kind = REG_NONE;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(handle, value_name.c_str(), nullptr, &kind,
                            data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_SUCCESS && !data.empty()) {
      data.resize(size / sizeof(wchar_t));
      break;
    }
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    // The size first, or the value grew meanwhile: room for it and a NUL.
    data.assign(size / sizeof(wchar_t) + 2, L'\0');
  }
  ::RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return rc;
  type = kind;
  if (kind == REG_SZ || kind == REG_EXPAND_SZ) {
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    text.assign(data.begin(), data.end());
  }
  return ERROR_SUCCESS;
}

int32_t DeleteMachineValue(std::u16string_view sub_key, std::u16string_view name, bool& key_deleted,
                           uint32_t view_flag) {
  key_deleted = false;
  const std::wstring key(sub_key.begin(), sub_key.end());
  const std::wstring value_name(name.begin(), name.end());
  HKEY handle = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE | view_flag,
                           &handle);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ::RegDeleteValueW(handle, value_name.c_str());
  DWORD sub_keys = 1, values = 1;
  const bool empty = rc == ERROR_SUCCESS &&
                     ::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values,
                                        nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                     sub_keys == 0 && values == 0;
  ::RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return rc;
  if (empty) key_deleted = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), view_flag, 0) == ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

}  // namespace quenlor::platform::win32
