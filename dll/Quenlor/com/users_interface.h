// The one description of the component's binary interface: the library, the
// coclass Users and its dual interface _Users with each member's name,
// dispatch identifier, result and parameter types.
//
// Everything else derives from this table: Invoke and GetIDsOfNames look
// members up in it and coerce arguments to its parameter types, the type
// library text embedded in the component file is generated from it at
// compile time, the exported GUIDs are defined from it, and the constants
// of the C header are checked against it below. Changing a DISPID or GUID
// here changes the binary interface: never do it.
//
// constexpr data only; safe from any thread.
#ifndef QUENLOR_DLL_QUENLOR_COM_USERS_INTERFACE_H_
#define QUENLOR_DLL_QUENLOR_COM_USERS_INTERFACE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/com/typelib_words.h"
#include "quenlor/com_users.h"
#include "quenlor/version.hpp"

namespace quenlor::com_server {

constexpr VARTYPE kArrayOfI2ByRef = VT_BYREF | VT_ARRAY | VT_I2;

struct ParamSpec {
  std::u16string_view name;
  VARTYPE vt;
};

struct InterfaceSpec;

struct MemberSpec {
  std::u16string_view name;
  DISPID dispid;
  VARTYPE result;  // VT_EMPTY: nothing returned
  uint32_t param_count;
  std::array<ParamSpec, 4> params;
  // For a VT_DISPATCH result: the interface the type library gives it (of
  // another library), or null for plain IDispatch.
  const InterfaceSpec* result_interface = nullptr;
};

struct LibrarySpec {
  std::u16string_view name;
  std::u16string_view version;  // <major>.<minor>
  std::u16string_view description;
  GUID libid;
};

struct InterfaceSpec {
  std::u16string_view name;
  GUID iid;
  uint32_t flags;  // QUENLOR_TYPEFLAG_*
};

struct ClassSpec {
  std::u16string_view name;
  std::u16string_view progid;
  std::u16string_view description;  // of the class and its ProgID in the registry
  GUID clsid;
  uint32_t flags;  // QUENLOR_TYPEFLAG_*
};

inline constexpr LibrarySpec kLibrary = {
    u"Quenlor", u"" QUENLOR_VERSION_MAJOR_MINOR, u"Quenlor",
    {0x6B0E3A52, 0x1C4D, 0x4F7A, {0x9E, 0x21, 0x3D, 0x5C, 0x8A, 0x7B, 0x1F, 0x01}}};

inline constexpr ClassSpec kUsersClass = {
    u"Users",
    u"Quenlor.Users",
    u"Quenlor.Users",
    {0x6B0E3A52, 0x1C4D, 0x4F7A, {0x9E, 0x21, 0x3D, 0x5C, 0x8A, 0x7B, 0x1F, 0x02}},
    QUENLOR_TYPEFLAG_CREATABLE};

inline constexpr InterfaceSpec kUsersInterface = {
    u"_Users",
    {0x6B0E3A52, 0x1C4D, 0x4F7A, {0x9E, 0x21, 0x3D, 0x5C, 0x8A, 0x7B, 0x1F, 0x03}},
    QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_HIDDEN | QUENLOR_TYPEFLAG_NONEXTENSIBLE |
        QUENLOR_TYPEFLAG_OLEAUTOMATION};

// The data-access library whose recordset GetUsers hands out, as the type
// library refers to it (ActiveX Data Objects 2.1, library ADODB), and the
// recordset interfaces of its versions: _Recordset of 2.1 (named Recordset21
// by later versions), the _Recordset of later versions, Recordset20 and
// Recordset15. Their identifiers are the library's published ones.
inline constexpr LibrarySpec kDataAccessLibrary = {
    u"ADODB", u"2.1", u"ActiveX Data Objects 2.1 Library",
    {0x00000201, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}}};

inline constexpr InterfaceSpec kRecordsetInterfaces[] = {
    {u"_Recordset",
     {0x00000555, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}},
     QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_NONEXTENSIBLE | QUENLOR_TYPEFLAG_OLEAUTOMATION},
    {u"_Recordset",
     {0x00000556, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}},
     QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_NONEXTENSIBLE | QUENLOR_TYPEFLAG_OLEAUTOMATION},
    {u"Recordset20",
     {0x0000054F, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}},
     QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_NONEXTENSIBLE | QUENLOR_TYPEFLAG_OLEAUTOMATION},
    {u"Recordset15",
     {0x0000050E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}},
     QUENLOR_TYPEFLAG_DUAL | QUENLOR_TYPEFLAG_NONEXTENSIBLE | QUENLOR_TYPEFLAG_OLEAUTOMATION},
};
// GetUsers's result type: the recordset interface of 2.1.
inline constexpr const InterfaceSpec& kRecordsetResult = kRecordsetInterfaces[0];

// In vtable order (slots 7 to 14 of _UsersVtbl).
inline constexpr MemberSpec kUsersMembers[] = {
    {u"UnUserCode", 0x60030001, VT_BSTR, 1, {{{u"vChar", VT_BSTR}}}},
    {u"CharToDBCS", 0x60030002, VT_BSTR, 1, {{{u"vChar", VT_BSTR}}}},
    {u"CharToDBCSExt",
     0x60030003,
     VT_EMPTY,
     2,
     {{{u"vChar", VT_BSTR}, {u"vA", kArrayOfI2ByRef}}}},
    {u"CheckUser", 0x60030006, VT_I4, 2, {{{u"vName", VT_BSTR}, {u"vPassword", VT_BSTR}}}},
    {u"GetUsers", 0x60030007, VT_DISPATCH, 0, {}, &kRecordsetResult},
    {u"DelUser", 0x60030008, VT_I4, 1, {{{u"vID", VT_I4}}}},
    {u"UpdateUser",
     0x60030009,
     VT_I4,
     4,
     {{{u"vID", VT_I4}, {u"vName", VT_BSTR}, {u"vPassword", VT_BSTR}, {u"vRight", VT_I4}}}},
    {u"AddUser",
     0x6003000A,
     VT_I4,
     3,
     {{{u"vName", VT_BSTR}, {u"vPassword", VT_BSTR}, {u"vRight", VT_I4}}}},
};

// The member with this dispatch identifier, or null.
constexpr const MemberSpec* FindUsersMember(DISPID dispid) {
  for (const MemberSpec& m : kUsersMembers) {
    if (m.dispid == dispid) return &m;
  }
  return nullptr;
}

constexpr DISPID DispidOf(std::u16string_view name) {
  for (const MemberSpec& m : kUsersMembers) {
    if (m.name == name) return m.dispid;
  }
  return DISPID_UNKNOWN;
}

constexpr bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// The C header's constants are the table's.
static_assert(DispidOf(u"UnUserCode") == DISPID_Users_UnUserCode);
static_assert(DispidOf(u"CharToDBCS") == DISPID_Users_CharToDBCS);
static_assert(DispidOf(u"CharToDBCSExt") == DISPID_Users_CharToDBCSExt);
static_assert(DispidOf(u"CheckUser") == DISPID_Users_CheckUser);
static_assert(DispidOf(u"GetUsers") == DISPID_Users_GetUsers);
static_assert(DispidOf(u"DelUser") == DISPID_Users_DelUser);
static_assert(DispidOf(u"UpdateUser") == DISPID_Users_UpdateUser);
static_assert(DispidOf(u"AddUser") == DISPID_Users_AddUser);
static_assert(std::size(kUsersMembers) ==
                  (sizeof(_UsersVtbl) - offsetof(_UsersVtbl, UnUserCode)) / sizeof(void*),
              "one member per operation slot of _UsersVtbl");

// ---- The type library text, generated at compile time -------------------------

namespace typelib_text {

// Parts of a line besides texts, characters and GUIDs.
struct Hex {  // 0x and eight upper-case digits
  uint32_t value;
};
struct Type {  // the type's words, as BYREF|ARRAY|I2
  VARTYPE vt;
};
struct Flags {  // the flags' words, separated by blanks
  uint32_t bits;
};

// Appends to a buffer, or only counts when it has none (the first pass
// sizes the array of the second).
struct Writer {
  char* out = nullptr;
  size_t size = 0;

  template <typename... Parts>
  constexpr void Put(const Parts&... parts) {
    (One(parts), ...);
  }

 private:
  constexpr void One(char c) {
    if (out != nullptr) out[size] = c;
    ++size;
  }
  constexpr void One(std::string_view s) {
    for (char c : s) One(c);
  }
  constexpr void One(std::u16string_view s) {  // the names are ASCII
    for (char16_t c : s) One(static_cast<char>(c));
  }
  constexpr void Digits(uint32_t value, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) {
      One("0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
  }
  constexpr void One(Hex h) {
    One("0x");
    Digits(h.value, 8);
  }
  constexpr void One(const GUID& g) {
    One('{');
    Digits(g.Data1, 8);
    One('-');
    Digits(g.Data2, 4);
    One('-');
    Digits(g.Data3, 4);
    for (int i = 0; i < 8; ++i) {
      if (i == 0 || i == 2) One('-');
      Digits(g.Data4[i], 2);
    }
    One('}');
  }
  constexpr void One(Type t) {
    for (const VARTYPE flag : {VARTYPE{VT_BYREF}, VARTYPE{VT_ARRAY}}) {
      if (t.vt & flag) Put(com::WordOf(com::kVarTypeWords, flag), '|');
    }
    const std::string_view base =
        com::WordOf(com::kVarTypeWords, t.vt & ~(VT_BYREF | VT_ARRAY));
    if (base.empty()) throw "a type without a word";  // fails the constant evaluation
    One(base);
  }
  constexpr void One(Flags f) {
    bool first = true;
    for (const com::TypeLibWord& w : com::kTypeFlagWords) {
      if ((f.bits & w.bits) == 0) continue;
      if (!first) One(' ');
      One(w.word);
      first = false;
    }
  }
};

constexpr void Write(Writer& w) {
  w.Put("library ", kLibrary.name, ' ', kLibrary.version, ' ', kLibrary.libid, ' ',
        kLibrary.description, '\n');
  w.Put("interface ", kUsersInterface.name, ' ', kUsersInterface.iid, ' ',
        Flags{kUsersInterface.flags}, '\n');
  for (const MemberSpec& m : kUsersMembers) {
    w.Put("func ", m.name, ' ', Hex{static_cast<uint32_t>(m.dispid)}, " method ", Type{m.result});
    for (uint32_t p = 0; p < m.param_count; ++p) w.Put(' ', m.params[p].name, ':', Type{m.params[p].vt});
    w.Put('\n');
  }
  w.Put("coclass ", kUsersClass.name, ' ', kUsersClass.clsid, ' ', Flags{kUsersClass.flags}, '\n');
  w.Put("implements ", kUsersInterface.name, '\n');
}

constexpr size_t Length() {
  Writer w;
  Write(w);
  return w.size;
}

// NUL-terminated.
constexpr std::array<char, Length() + 1> Build() {
  std::array<char, Length() + 1> text{};
  Writer w{text.data()};
  Write(w);
  text[w.size] = '\0';
  return text;
}

}  // namespace typelib_text

}  // namespace quenlor::com_server

#endif  // QUENLOR_DLL_QUENLOR_COM_USERS_INTERFACE_H_
