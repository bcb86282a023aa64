// UTF-8 and the system's wide strings, for the Win32 backends and the code
// that calls the system's wide ("W") functions beside them.
//
// Paths, names and texts are UTF-8 everywhere else in the code; the system
// takes and gives UTF-16 in wchar_t, which is 16 bits on Windows. These two
// calls are the one way between them, over the UTF-8 conversions of
// codepage.h and with their replacement rules (bytes that are not UTF-8
// become U+FFFD; an unpaired surrogate becomes U+FFFD too). Pure functions,
// safe on any thread.
#ifndef QUENLOR_PLATFORM_CODEPAGE_WIN32_WIDE_H_
#define QUENLOR_PLATFORM_CODEPAGE_WIN32_WIDE_H_

#include <string>
#include <string_view>

#include "platform/codepage/codepage.h"

namespace quenlor::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's wide strings are UTF-16");

// The UTF-16 form of a UTF-8 text, as the system's wide calls take it.
inline std::wstring Utf8ToWide(std::string_view utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// The UTF-8 form of a text the system gave in UTF-16.
inline std::string WideToUtf8(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_CODEPAGE_WIN32_WIDE_H_
