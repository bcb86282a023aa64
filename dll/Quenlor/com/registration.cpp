// Self-registration: DllRegisterServer writes, and DllUnregisterServer
// removes, the class, its ProgID, the type library and the interface under
// HKEY_CLASSES_ROOT (HKEY_LOCAL_MACHINE\Software\Classes) of the machine
// root's hive file. Each is one locked, atomic replacement of the file.
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "dll/Quenlor/com/server.h"
#include "dll/Quenlor/com/users_interface.h"
#include "platform/com/com_util.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace quenlor::com_server {
namespace {

constexpr std::u16string_view kProgID = kUsersClass.progid;
constexpr std::u16string_view kDescription = kUsersClass.description;
constexpr std::u16string_view kLibraryDescription = kLibrary.description;
constexpr std::u16string_view kInterfaceName = kUsersInterface.name;
// The platform key under which the type library's file is recorded.
constexpr char16_t kTypeLibPlatform[] = u"linux64";

std::u16string GuidText(const GUID& guid) {
  char text[39];
  QuenlorStringFromGUID(&guid, text);
  return com::Utf8ToUtf16(text);
}

// The absolute path of this library, found from the address of one of its
// functions; empty when the loader cannot tell.
std::string LibraryPath() {
  return platform::process::ModulePath(reinterpret_cast<const void*>(&LibraryPath));
}

struct Keys {
  std::u16string classes, progid, clsid, typelib, typelib_version, interface;
};

Keys OurKeys() {
  Keys k;
  k.classes = platform::HivePrefix(platform::HKEY_CLASSES_ROOT);
  const std::u16string c = k.classes.empty() ? u"" : k.classes + u"\\";
  k.progid = c + std::u16string(kProgID);
  k.clsid = c + u"CLSID\\" + GuidText(CLSID_Users);
  k.typelib = c + u"TypeLib\\" + GuidText(LIBID_Quenlor);
  k.typelib_version = k.typelib + u"\\" + std::u16string(kLibrary.version);
  k.interface = c + u"Interface\\" + GuidText(IID__Users);
  return k;
}

void Set(platform::Hive& hive, const std::u16string& key, std::u16string_view name,
         std::u16string_view text) {
  hive.CreateKey(key);
  hive.SetString(key, name, text);
}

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

}  // namespace
}  // namespace quenlor::com_server

extern "C" {

QUENLOR_COM_API HRESULT DllRegisterServer(void) {
  using namespace quenlor::com_server;
  try {
    const std::string path8 = LibraryPath();
    if (path8.empty()) return E_UNEXPECTED;
    // The embedded type library must be readable before it is registered.
    IQuenlorTypeLib* lib = nullptr;
    const std::string_view text = TypeLibraryText();
    if (FAILED(QuenlorCreateTypeLibFromText(text.data(), text.size(), &lib)))
      return SELFREG_E_TYPELIB;
    lib->lpVtbl->Release(lib);

    const std::u16string path = quenlor::com::Utf8ToUtf16(path8);
    const Keys k = OurKeys();
    const std::u16string clsid = GuidText(CLSID_Users);
    const std::u16string libid = GuidText(LIBID_Quenlor);
    return ChangeHive([&](quenlor::platform::Hive& hive) {
      Set(hive, k.progid, u"", kDescription);
      Set(hive, k.progid + u"\\CLSID", u"", clsid);
      Set(hive, k.clsid, u"", kDescription);
      Set(hive, k.clsid + u"\\InprocServer32", u"", path);
      Set(hive, k.clsid + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
      Set(hive, k.clsid + u"\\ProgID", u"", kProgID);
      Set(hive, k.clsid + u"\\TypeLib", u"", libid);
      Set(hive, k.typelib_version, u"", kLibraryDescription);
      Set(hive, k.typelib_version + u"\\0\\" + kTypeLibPlatform, u"", path);
      Set(hive, k.typelib_version + u"\\FLAGS", u"", u"0");
      Set(hive, k.interface, u"", kInterfaceName);
      Set(hive, k.interface + u"\\TypeLib", u"", libid);
      Set(hive, k.interface + u"\\TypeLib", u"Version", kLibrary.version);
    });
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

QUENLOR_COM_API HRESULT DllUnregisterServer(void) {
  using namespace quenlor::com_server;
  try {
    const Keys k = OurKeys();
    return ChangeHive([&](quenlor::platform::Hive& hive) {
      hive.DeleteKey(k.progid);
      hive.DeleteKey(k.clsid);
      hive.DeleteKey(k.typelib_version);
      hive.DeleteKey(k.interface);
      // Containers left empty held nothing but our keys.
      PruneIfEmpty(hive, k.typelib);
      const std::u16string c = k.classes.empty() ? u"" : k.classes + u"\\";
      PruneIfEmpty(hive, c + u"CLSID");
      PruneIfEmpty(hive, c + u"TypeLib");
      PruneIfEmpty(hive, c + u"Interface");
      if (!k.classes.empty()) {
        PruneIfEmpty(hive, k.classes);
        const size_t slash = k.classes.rfind(u'\\');
        if (slash != std::u16string::npos) PruneIfEmpty(hive, k.classes.substr(0, slash));
      }
    });
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // extern "C"
