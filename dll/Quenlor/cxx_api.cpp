// The UTF-8 conveniences of the public C++ API.
#include "platform/codepage/codepage.h"
#include "quenlor/users.hpp"

namespace quenlor {

std::u16string FromUtf8(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

std::string ToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

}  // namespace quenlor
