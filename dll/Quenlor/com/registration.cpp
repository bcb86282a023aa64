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
#ifndef _WIN32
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

HRESULT Unregister() {
  // The system removes what it registered for the type library (a library
  // it does not know is no failure), then our own keys go.
  // The type library's version is the component's <major>.<minor>
  // (kLibrary.version), whose numbers the version header gives.
#ifdef _WIN64
  const SYSKIND kind = SYS_WIN64;
#else
  const SYSKIND kind = SYS_WIN32;
#endif
  UnRegisterTypeLib(&LIBID_Quenlor, QUENLOR_VERSION_MAJOR, QUENLOR_VERSION_MINOR, 0, kind);
  const Keys k = OurKeys(kClasses);
  HRESULT hr = S_OK;
  for (const std::u16string& key : OwnKeys(k)) {
    if (!DeleteTree(key)) hr = SELFREG_E_CLASS;
  }
  for (const std::u16string& key : Containers(k)) PruneIfEmpty(key);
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
  return ChangeHive([&](platform::Hive& hive) {
    for (const std::u16string& key : OwnKeys(k)) hive.DeleteKey(key);
    for (const std::u16string& key : Containers(k)) PruneIfEmpty(hive, key);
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
