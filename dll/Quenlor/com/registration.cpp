// Self-registration: DllRegisterServer writes, and DllUnregisterServer
// removes, the class, its ProgID, the type library and the interface under
// HKEY_CLASSES_ROOT (HKEY_LOCAL_MACHINE\Software\Classes). Which keys and
// values those are is decided once, below; where they are written is the
// platform's: on Windows the system registry (and the type library is also
// registered with the system, which adds what its marshaling needs), else
// the machine root's hive file, changed in one locked, atomic replacement.
#ifdef _WIN32
#include "quenlor/com_runtime.h"  // before any Windows header
#else
#include <filesystem>
#endif

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "dll/Quenlor/com/registration_entries.h"
#include "dll/Quenlor/com/server.h"
#include "dll/Quenlor/com/users_interface.h"
#include "platform/com/com_util.h"
#include "quenlor/version.hpp"
#ifdef _WIN32
#include "platform/sysdir/win32/client_views.h"
#else
#include "platform/registry/registry.h"
#endif

namespace quenlor::com_server {
namespace {

#ifdef _WIN32

const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

constexpr char16_t kClasses[] = u"Software\\Classes";

// Writes every entry under HKEY_LOCAL_MACHINE.
HRESULT WriteEntries(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(e.key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return SELFREG_E_CLASS;
    }
    const DWORD bytes = static_cast<DWORD>((e.text.size() + 1) * sizeof(char16_t));
    const LONG rc = RegSetValueExW(key, e.name.empty() ? nullptr : Wide(e.name), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(e.text.c_str()), bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
  }
  return S_OK;
}

// Deletes a key with everything under it; a missing key is fine. (Whether
// the tree call removes the key itself as well differs between systems, so
// the key is deleted again, and its absence accepted.)
bool DeleteTree(const std::u16string& path) {
  LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(path));
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(path));
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

void PruneIfEmpty(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return;
  DWORD subkeys = 1, values = 1;
  const LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(path));
  }
}

HRESULT Register() {
  const std::u16string library = LibraryPath();
  if (library.empty()) return E_UNEXPECTED;
  const std::wstring path(library.begin(), library.end());
  // The compiled type library in our resources must load before it is
  // registered.
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) return SELFREG_E_TYPELIB;
  // The system registers the type library first (adding what its
  // marshaling of the dual interface needs), then our entries are written,
  // so that each value is the one listed above.
  std::wstring file = path;  // the system takes the texts as writable
  std::wstring dir = path.substr(0, path.find_last_of(L'\\') + 1);
  HRESULT hr = RegisterTypeLib(lib, file.data(), dir.empty() ? nullptr : dir.data());
  if (FAILED(hr)) {
    hr = SELFREG_E_TYPELIB;
  } else {
    hr = WriteEntries(Entries(OurKeys(kClasses), library));
  }
  lib->lpVtbl->Release(lib);
  return hr;
}

// True when the class is registered in the registry view of the other
// bitness, by the other bitness's DLL (64-bit Windows only; 32-bit Windows
// has a single view). A key that cannot be read counts as there: the
// shared keys are kept rather than taken from a class that may need them.
bool ClassInOtherView(const std::u16string& clsid_key) {
  if (!platform::win32::Is64BitWindows()) return false;
#ifdef _WIN64
  const REGSAM other_view = KEY_WOW64_32KEY;
#else
  const REGSAM other_view = KEY_WOW64_64KEY;
#endif
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(clsid_key), 0, KEY_QUERY_VALUE | other_view, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc != ERROR_FILE_NOT_FOUND;
}

HRESULT Unregister() {
  const Keys k = OurKeys(kClasses);
  const bool class_in_other_view = ClassInOtherView(k.clsid);
  // The system removes what it registered for the type library (a library
  // it does not know is no failure), then our own keys go. The system's
  // removal takes the whole type library version key and the interface's
  // keys, in both registry views where its registration wrote them in both;
  // while the other bitness's class is registered, that class needs them,
  // and then only our own keys go (the interface's in this view, this
  // bitness's file entry of the type library).
  // The type library's version is the component's <major>.<minor>
  // (kLibrary.version), whose numbers the version header gives.
#ifdef _WIN64
  const SYSKIND kind = SYS_WIN64;
#else
  const SYSKIND kind = SYS_WIN32;
#endif
  if (!class_in_other_view) {
    UnRegisterTypeLib(&LIBID_Quenlor, QUENLOR_VERSION_MAJOR, QUENLOR_VERSION_MINOR, 0, kind);
  }
  const Removal removal = RemovalFor(k, class_in_other_view);
  HRESULT hr = S_OK;
  for (const std::u16string& key : removal.trees) {
    if (!DeleteTree(key)) hr = SELFREG_E_CLASS;
  }
  for (const std::u16string& key : removal.if_empty) PruneIfEmpty(key);
  return hr;
}

#else  // the machine root's hive file

// Removes `path` when it has neither subkeys nor values.
void PruneIfEmpty(platform::Hive& hive, const std::u16string& path) {
  const platform::RegKeyNode* key = hive.FindKey(path);
  if (key != nullptr && key->subkeys().empty() && key->values().empty()) hive.DeleteKey(path);
}

HRESULT ChangeHive(const std::function<void(platform::Hive&)>& change) {
  try {
    const std::string file = platform::HiveFilePath(platform::HKEY_LOCAL_MACHINE);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    platform::ModifyHiveFile(file, platform::HKEY_LOCAL_MACHINE, change);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

std::u16string ClassesPrefix() { return platform::HivePrefix(platform::HKEY_CLASSES_ROOT); }

HRESULT Register() {
  const std::u16string path = LibraryPath();
  if (path.empty()) return E_UNEXPECTED;
  // The embedded type library must be readable before it is registered.
  IQuenlorTypeLib* lib = nullptr;
  const std::string_view text = TypeLibraryText();
  if (FAILED(QuenlorCreateTypeLibFromText(text.data(), text.size(), &lib))) return SELFREG_E_TYPELIB;
  lib->lpVtbl->Release(lib);

  const std::vector<Entry> entries = Entries(OurKeys(ClassesPrefix()), path);
  return ChangeHive([&](platform::Hive& hive) {
    for (const Entry& e : entries) {
      hive.CreateKey(e.key);
      hive.SetString(e.key, e.name, e.text);
    }
  });
}

HRESULT Unregister() {
  const Keys k = OurKeys(ClassesPrefix());
  // The hive has a single view.
  const Removal removal = RemovalFor(k, false);
  return ChangeHive([&](platform::Hive& hive) {
    for (const std::u16string& key : removal.trees) hive.DeleteKey(key);
    for (const std::u16string& key : removal.if_empty) PruneIfEmpty(hive, key);
  });
}

#endif

}  // namespace
}  // namespace quenlor::com_server

extern "C" {

QUENLOR_COM_API HRESULT QUENLOR_STDCALL DllRegisterServer(void) {
  try {
    return quenlor::com_server::Register();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

QUENLOR_COM_API HRESULT QUENLOR_STDCALL DllUnregisterServer(void) {
  try {
    return quenlor::com_server::Unregister();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // extern "C"
