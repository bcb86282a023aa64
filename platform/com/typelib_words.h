// The words of the type library's text form that stand for numbers: VARENUM
// names without the VT_ prefix (joined with '|' for the BYREF and ARRAY
// flags) and the type flags of an interface or coclass line. The parser of
// the runtime reads them and a component that generates its text writes
// them, from this one list.
//
// constexpr data only; safe from any thread.
#ifndef QUENLOR_PLATFORM_COM_TYPELIB_WORDS_H_
#define QUENLOR_PLATFORM_COM_TYPELIB_WORDS_H_

#include <cstdint>
#include <string_view>

#include "quenlor/com_runtime.h"

namespace quenlor::com {

struct TypeLibWord {
  std::string_view word;
  uint32_t bits;
};

inline constexpr TypeLibWord kVarTypeWords[] = {
    {"EMPTY", VT_EMPTY},     {"NULL", VT_NULL},         {"I2", VT_I2},
    {"I4", VT_I4},           {"R8", VT_R8},             {"BSTR", VT_BSTR},
    {"DISPATCH", VT_DISPATCH}, {"ERROR", VT_ERROR},     {"BOOL", VT_BOOL},
    {"VARIANT", VT_VARIANT}, {"UNKNOWN", VT_UNKNOWN},   {"I8", VT_I8},
    {"ARRAY", VT_ARRAY},     {"BYREF", VT_BYREF}};

inline constexpr TypeLibWord kTypeFlagWords[] = {
    {"dual", QUENLOR_TYPEFLAG_DUAL},
    {"hidden", QUENLOR_TYPEFLAG_HIDDEN},
    {"nonextensible", QUENLOR_TYPEFLAG_NONEXTENSIBLE},
    {"oleautomation", QUENLOR_TYPEFLAG_OLEAUTOMATION},
    {"creatable", QUENLOR_TYPEFLAG_CREATABLE}};

// The entry of `word`, or null.
template <size_t N>
constexpr const TypeLibWord* FindWord(const TypeLibWord (&table)[N], std::string_view word) {
  for (const TypeLibWord& w : table) {
    if (w.word == word) return &w;
  }
  return nullptr;
}

// The word of exactly `bits`, or empty.
template <size_t N>
constexpr std::string_view WordOf(const TypeLibWord (&table)[N], uint32_t bits) {
  for (const TypeLibWord& w : table) {
    if (w.bits == bits) return w.word;
  }
  return {};
}

}  // namespace quenlor::com

#endif  // QUENLOR_PLATFORM_COM_TYPELIB_WORDS_H_
