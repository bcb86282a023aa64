// What registration writes under HKEY_CLASSES_ROOT for the component: the
// class, its ProgID, the type library and the interface, as keys and string
// values, decided once here. registration.cpp writes and removes them
// (DllRegisterServer, DllUnregisterServer); the Windows installer carries
// the same entries in its Registry table (write_idl --registry prints
// them), so that an installed and a self-registered component look alike.
// Header-only, so that the build machine's write_idl can include it.
#ifndef QUENLOR_DLL_QUENLOR_COM_REGISTRATION_ENTRIES_H_
#define QUENLOR_DLL_QUENLOR_COM_REGISTRATION_ENTRIES_H_

#include <cstdio>
#include <string>
#include <vector>

#include "dll/Quenlor/com/users_interface.h"

namespace quenlor::com_server {

inline constexpr std::u16string_view kProgID = kUsersClass.progid;
inline constexpr std::u16string_view kDescription = kUsersClass.description;
inline constexpr std::u16string_view kLibraryDescription = kLibrary.description;
inline constexpr std::u16string_view kInterfaceName = kUsersInterface.name;
// The platform key under which the type library's file is recorded.
#if defined(_WIN64)
inline constexpr char16_t kTypeLibPlatform[] = u"win64";
#elif defined(_WIN32)
inline constexpr char16_t kTypeLibPlatform[] = u"win32";
#else
inline constexpr char16_t kTypeLibPlatform[] = u"linux64";
#endif

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits.
inline std::u16string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(text, text + 38);
}

// Key paths relative to the registry root that holds HKEY_CLASSES_ROOT.
struct Keys {
  std::u16string classes, progid, clsid, typelib, typelib_version, interface_key;
};

inline Keys OurKeys(std::u16string classes) {
  Keys k;
  k.classes = std::move(classes);
  const std::u16string c = k.classes.empty() ? u"" : k.classes + u"\\";
  k.progid = c + std::u16string(kProgID);
  k.clsid = c + u"CLSID\\" + GuidText(kUsersClass.clsid);
  k.typelib = c + u"TypeLib\\" + GuidText(kLibrary.libid);
  k.typelib_version = k.typelib + u"\\" + std::u16string(kLibrary.version);
  k.interface_key = c + u"Interface\\" + GuidText(kUsersInterface.iid);
  return k;
}

// One string value to write: key path, value name ("" for the default
// value), text.
struct Entry {
  std::u16string key, name, text;
};

// Everything registration writes, for the library file at `path` built for
// `platform` (the type library's platform key).
inline std::vector<Entry> Entries(const Keys& k, const std::u16string& path,
                                  std::u16string_view platform = kTypeLibPlatform) {
  const std::u16string clsid = GuidText(kUsersClass.clsid);
  const std::u16string libid = GuidText(kLibrary.libid);
  const std::u16string version(kLibrary.version);
  return {
      {k.progid, u"", std::u16string(kDescription)},
      {k.progid + u"\\CLSID", u"", clsid},
      {k.clsid, u"", std::u16string(kDescription)},
      {k.clsid + u"\\InprocServer32", u"", path},
      {k.clsid + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {k.clsid + u"\\ProgID", u"", std::u16string(kProgID)},
      {k.clsid + u"\\TypeLib", u"", libid},
      {k.typelib_version, u"", std::u16string(kLibraryDescription)},
      {k.typelib_version + u"\\0\\" + std::u16string(platform), u"", path},
      {k.typelib_version + u"\\FLAGS", u"", u"0"},
      {k.interface_key, u"", std::u16string(kInterfaceName)},
      {k.interface_key + u"\\TypeLib", u"", libid},
      {k.interface_key + u"\\TypeLib", u"Version", version},
  };
}

// What unregistration removes: keys deleted with everything under them,
// then containers that held nothing but ours, removed when left empty,
// innermost first.
//
// On 64-bit Windows the class and interface keys have a view for each
// bitness, but the ProgID and the type library are one key shared by both
// (the version key holds each bitness's file side by side, 0\win32 and
// 0\win64). While the class is still registered in the other bitness's
// view, its DLL still needs them: then they stay, and only this bitness's
// file entry of the type library goes. With one view (32-bit Windows, the
// machine root's hive) everything goes.
struct Removal {
  std::vector<std::u16string> trees;
  std::vector<std::u16string> if_empty;
};

inline Removal RemovalFor(const Keys& k, bool class_in_other_view,
                          std::u16string_view platform = kTypeLibPlatform) {
  Removal r;
  const std::u16string locale = k.typelib_version + u"\\0";
  if (class_in_other_view) {
    r.trees = {k.clsid, k.interface_key, locale + u"\\" + std::u16string(platform)};
    r.if_empty.push_back(locale);
  } else {
    r.trees = {k.progid, k.clsid, k.typelib_version, k.interface_key};
  }
  const std::u16string c = k.classes.empty() ? u"" : k.classes + u"\\";
  for (const std::u16string& key : {k.typelib, c + u"CLSID", c + u"TypeLib", c + u"Interface"})
    r.if_empty.push_back(key);
  if (!k.classes.empty()) {
    r.if_empty.push_back(k.classes);
    const size_t slash = k.classes.rfind(u'\\');
    if (slash != std::u16string::npos) r.if_empty.push_back(k.classes.substr(0, slash));
  }
  return r;
}

}  // namespace quenlor::com_server

#endif  // QUENLOR_DLL_QUENLOR_COM_REGISTRATION_ENTRIES_H_
