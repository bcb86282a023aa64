// Narrow text conversion for the configured code page, through iconv.
//
// The narrow registry calls and the system directory speak the system code
// page (UTF-8 by default, GBK on a Chinese system); the component works in
// UTF-16. Conversions never fail: characters the target lacks become "?",
// bytes that are not valid in the source become U+FFFD. Thread-safe.
#ifndef QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_H_
#define QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_H_

#include <string>
#include <string_view>

#include "platform/secret/secret.h"

namespace quenlor::platform {

// What a byte sequence that is not valid in its code page becomes (U+FFFD).
inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// True when iconv knows this code page name ("UTF-8", "GBK", "CP936", ...;
// a bare Windows code page number N stands for "CPN"). The conversions treat
// a code page iconv does not know as UTF-8.
bool IsKnownCodePage(std::string_view code_page);
// True when the name stands for UTF-8 ("UTF-8", "utf8", "CP65001", "65001").
bool IsUtf8CodePage(std::string_view code_page);
std::string ToCodePage(std::u16string_view text, std::string_view code_page);
std::u16string FromCodePage(std::string_view bytes, std::string_view code_page);
// The offset of the first byte that is not valid text in the code page (a
// sequence it does not define, or a character cut off at the end), or
// std::string_view::npos when every byte is; for importers that must refuse
// what FromCodePage would replace. An unknown code page is judged as UTF-8.
size_t FirstInvalidByte(std::string_view bytes, std::string_view code_page);
// The exact UTF-16 form of bytes in a code page; false (with `out`
// unspecified) when FirstInvalidByte finds a byte it would have to replace.
bool FromCodePageStrict(std::string_view bytes, std::string_view code_page, std::u16string& out);

// UTF-8 <-> UTF-16 without iconv (the common path); same replacement rules.
std::string Utf16ToUtf8(std::u16string_view text);
// The exact UTF-8 form of a text; false (with `out` unspecified) when the
// text holds an unpaired surrogate, which has none.
bool Utf16ToUtf8Strict(std::u16string_view text, std::string& out);
std::u16string Utf8ToUtf16(std::string_view bytes);
// True when a text holds a surrogate code unit without its partner (and so
// has no exact UTF-8 form).
bool HasLoneSurrogate(std::u16string_view text);

// The same conversions into a secret's own storage, for passwords and keys:
// no plain copy of the text is left behind.
bool Utf16ToUtf8Strict(std::u16string_view text, Secret& out);
Secret Utf16ToUtf8Secret(std::u16string_view text);
Secret16 Utf8ToUtf16Secret(std::string_view bytes);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_H_
