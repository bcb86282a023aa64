// Activation: finds a class in HKEY_CLASSES_ROOT of the machine root, loads
// its in-process library and asks it for the class object.
//
// Lookup: <ProgID>\CLSID (default) gives the class, and
// CLSID\{clsid}\InprocServer32 (default) the library's absolute path, loaded
// only when the library and its directory are trusted (LibraryTrusted). Loaded
// libraries stay in a table and are unloaded only by
// QuenlorFreeUnusedLibraries, and only when their DllCanUnloadNow says S_OK.
// The table is guarded by one mutex; every call here is thread-safe.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding/coding.h"
#include "platform/com/com_util.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/settings/settings.h"
#include "quenlor/com_runtime.h"

namespace quenlor::com {
namespace {

struct LoadedLibrary {
  std::string path;
  void* handle = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
};

std::recursive_mutex& TableMutex() {
  static std::recursive_mutex mu;
  return mu;
}
std::vector<LoadedLibrary>& Table() {
  static std::vector<LoadedLibrary> table;
  return table;
}

// The default value of HKEY_CLASSES_ROOT\<path> as text, read from the hive
// file directly so that the text keeps every character whatever the
// narrow code page is.
std::optional<std::u16string> ClassesDefaultValue(const std::u16string& path) {
  using namespace quenlor::platform;
  try {
    if (!LoadSettings().lookup_refused.empty()) return std::nullopt;
    const std::optional<Hive> hive =
        LoadHiveFile(HiveFilePath(HKEY_CLASSES_ROOT), HKEY_LOCAL_MACHINE);
    if (!hive) return std::nullopt;
    std::u16string full = HivePrefix(HKEY_CLASSES_ROOT);
    if (!full.empty()) full += u"\\";
    full += path;
    const RegKeyNode* key = hive->FindKey(full);
    if (key == nullptr) return std::nullopt;
    const RegValue* value = key->FindValue(u"");
    if (value == nullptr || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
      return std::nullopt;
    std::u16string text;
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
      const auto unit = static_cast<char16_t>(platform::DecodeLe16(value->data.data() + i));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  } catch (...) {
    // A damaged or unreadable hive is a failed lookup.
    return std::nullopt;
  }
}

// True when the library at `path` (links resolved) may be loaded: it and its
// directory are owned by root or the effective user and others cannot write
// them, so nobody else can put code in its place.
bool LibraryTrusted(const std::string& path) {
  using quenlor::platform::fs::CheckTrust;
  return CheckTrust(path, S_IWOTH).ok() &&
         CheckTrust(quenlor::platform::fs::DirectoryOf(path), S_IWOTH).ok();
}

// A ProgID is one key name: no separators, not empty, not absurdly long.
bool ValidProgID(std::u16string_view progid) {
  if (progid.empty() || progid.size() > 255) return false;
  for (char16_t c : progid) {
    if (c == u'\\' || c < 0x20) return false;
  }
  return true;
}

HRESULT ClsidFromProgID(const std::u16string& progid, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  if (!ValidProgID(progid)) return REGDB_E_CLASSNOTREG;
  const auto text = ClassesDefaultValue(progid + u"\\CLSID");
  if (!text) return REGDB_E_CLASSNOTREG;
  if (FAILED(QuenlorGUIDFromString(Utf16ToUtf8(*text).c_str(), clsid))) return REGDB_E_CLASSNOTREG;
  return S_OK;
}

HRESULT CreateByProgID(const std::u16string& progid, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CLSID clsid;
  const HRESULT hr = ClsidFromProgID(progid, &clsid);
  if (FAILED(hr)) return hr;
  return QuenlorCreateInstance(&clsid, iid, out);
}

}  // namespace
}  // namespace quenlor::com

extern "C" {

HRESULT QuenlorCLSIDFromProgID(const char* progid, CLSID* clsid) {
  if (progid == nullptr || clsid == nullptr) return E_POINTER;
  try {
    return quenlor::com::ClsidFromProgID(quenlor::com::Utf8ToUtf16(progid), clsid);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT QuenlorGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
  using namespace quenlor::com;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return E_INVALIDARG;
  try {
    char text[39];
    QuenlorStringFromGUID(clsid, text);
    const auto path16 = ClassesDefaultValue(u"CLSID\\" + Utf8ToUtf16(text) + u"\\InprocServer32");
    if (!path16 || path16->empty()) return REGDB_E_CLASSNOTREG;
    const std::string registered = Utf16ToUtf8(*path16);
    // Only an absolute path is loaded: a bare name would make the loader
    // search the library path for it.
    if (registered[0] != '/') return REGDB_E_CLASSNOTREG;
    char resolved[PATH_MAX];
    if (::realpath(registered.c_str(), resolved) == nullptr) return REGDB_E_CLASSNOTREG;
    const std::string path = resolved;
    if (!LibraryTrusted(path)) return REGDB_E_CLASSNOTREG;

    std::lock_guard<std::recursive_mutex> lock(TableMutex());
    LoadedLibrary* lib = nullptr;
    for (auto& l : Table()) {
      if (l.path == path) lib = &l;
    }
    if (lib == nullptr) {
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return REGDB_E_CLASSNOTREG;
      LoadedLibrary loaded;
      loaded.path = path;
      loaded.handle = handle;
      loaded.get_class_object =
          reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
      loaded.can_unload_now =
          reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
      if (loaded.get_class_object == nullptr || loaded.can_unload_now == nullptr) {
        ::dlclose(handle);
        return REGDB_E_CLASSNOTREG;
      }
      Table().push_back(loaded);
      lib = &Table().back();
    }
    return lib->get_class_object(clsid, iid, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT QuenlorCreateInstance(const CLSID* clsid, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return E_INVALIDARG;
  IClassFactory* factory = nullptr;
  HRESULT hr = QuenlorGetClassObject(clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_UNEXPECTED;
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, iid, out);
  factory->lpVtbl->Release(factory);
  return hr;
}

HRESULT QuenlorCreateInstanceByProgID(const char* progid, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (progid == nullptr) return E_INVALIDARG;
  try {
    return quenlor::com::CreateByProgID(quenlor::com::Utf8ToUtf16(progid), iid, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT QuenlorCreateInstanceByProgIDW(const OLECHAR* progid, const IID* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (progid == nullptr) return E_INVALIDARG;
  try {
    return quenlor::com::CreateByProgID(std::u16string(progid), iid, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void QuenlorFreeUnusedLibraries(void) {
  using namespace quenlor::com;
  std::lock_guard<std::recursive_mutex> lock(TableMutex());
  auto& table = Table();
  for (size_t i = 0; i < table.size();) {
    if (table[i].can_unload_now() == S_OK) {
      ::dlclose(table[i].handle);
      table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // extern "C"
