// The narrow registry calls on Windows: the system's own registry.
//
// A handle here is the system's handle. The predefined roots have the
// system's values (the 32-bit constants sign-extended, as the system's
// headers define them), so HKEY_LOCAL_MACHINE is the machine's real
// HKEY_LOCAL_MACHINE; an opened key is the handle the system gave. The
// system converts names and string values between UTF-16 and the system
// code page itself, which is why the settings' code page defaults to it on
// Windows (platform/settings/win32/). Under a ScopedClientView keys open in
// that view's half of the registry (platform/sysdir/win32/client_views.h).
#include <cstdint>

#include "platform/registry/registry.h"
#include "platform/registry/win32/advapi.h"
#include "platform/sysdir/win32/client_views.h"

namespace quenlor::platform {

HKEY RootKey(uint32_t id) {
  return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(id)));
}

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, REGSAM samDesired, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  void* key = nullptr;
  if (const win32::ClientView* view = win32::CurrentClientView()) samDesired |= view->registry_flag;
  const LONG rc = win32::SystemRegOpenKeyExA(root, subKey, options, samDesired, &key);
  *result = static_cast<HKEY>(key);
  return rc;
}

LONG RegOpenKeyExA(const Settings& /*settings*/, HKEY root, const char* subKey, DWORD options,
                   REGSAM samDesired, HKEY* result) {
  return RegOpenKeyExA(root, subKey, options, samDesired, result);
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  return win32::SystemRegQueryValueExA(key, valueName, type, data, cbData);
}

LONG RegCloseKey(HKEY key) { return win32::SystemRegCloseKey(key); }

}  // namespace quenlor::platform
