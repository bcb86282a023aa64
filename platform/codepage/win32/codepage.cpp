// The code pages other than UTF-8, through the system's conversion calls
// (MultiByteToWideChar and WideCharToMultiByte).
//
// A code page is named as the settings name it: a Windows number ("936",
// "CP936"), a common name that stands for one ("GBK", "Big5", "Shift_JIS",
// "windows-1252", ...), or "ACP", the system code page of the machine. The
// replacement rules are the interface's: a character the target lacks
// becomes "?" (never a "best fit" look-alike, which can turn a harmless
// character into a path separator), bytes the source does not define become
// U+FFFD. The system calls keep no state between calls, so this is
// thread-safe as it stands.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/codepage/codepage_names.h"
#include "platform/coding/coding.h"

namespace quenlor::platform {

namespace {

// The Windows code page a name stands for; nullopt for one it does not know
// (a name iconv would know may still be missing here: the settings then
// refuse it, and doctor says so).
std::optional<UINT> CodePageNumber(std::string_view code_page) {
  const std::string canonical = CanonicalCodePage(code_page);
  if (canonical == "UTF-8") return CP_UTF8;
  if (canonical.size() > 2 && EqualIgnoringAsciiCase(canonical.substr(0, 2), "CP")) {
    uint64_t n = 0;
    for (char c : canonical.substr(2)) {
      if (c < '0' || c > '9' || n > 65535) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<UINT>(n);
  }
  struct Name {
    const char* name;  // matched ignoring case
    UINT number;
  };
  static const Name kNames[] = {
      {"ACP", CP_ACP},          {"GBK", 936},           {"GB2312", 936},
      {"GB18030", 54936},       {"BIG5", 950},          {"BIG-5", 950},
      {"SHIFT_JIS", 932},       {"SHIFT-JIS", 932},     {"SJIS", 932},
      {"EUC-KR", 949},          {"UHC", 949},           {"EUC-JP", 20932},
      {"US-ASCII", 20127},      {"ASCII", 20127},       {"ISO-8859-1", 28591},
      {"LATIN1", 28591},        {"ISO-8859-2", 28592},  {"ISO-8859-15", 28605},
      {"KOI8-R", 20866},        {"KOI8-U", 21866},      {"UTF-16LE", 1200},
  };
  for (const Name& name : kNames) {
    if (EqualIgnoringAsciiCase(canonical, name.name)) return name.number;
  }
  // "windows-1252" and the like.
  if (canonical.size() > 8 && EqualIgnoringAsciiCase(canonical.substr(0, 8), "WINDOWS-")) {
    return CodePageNumber("CP" + canonical.substr(8));
  }
  return std::nullopt;
}

// The number for a conversion: unknown names convert as UTF-8, as on every
// backend; UTF-16 is not a narrow code page and does too.
UINT ConversionPage(std::string_view code_page) {
  const std::optional<UINT> n = CodePageNumber(code_page);
  if (!n || *n == 1200) return CP_UTF8;
  if (*n == CP_ACP) return ::GetACP();
  return ::IsValidCodePage(*n) ? *n : CP_UTF8;
}

int Length(size_t n) { return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n); }

// Converts `bytes` exactly; false when one of them is not defined in the
// code page (or the input is too long).
bool DecodeExact(UINT page, std::string_view bytes, std::u16string& out) {
  out.clear();
  if (bytes.empty()) return true;
  const int in = Length(bytes.size());
  if (in < 0) return false;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int need = ::MultiByteToWideChar(page, flags, bytes.data(), in, nullptr, 0);
  if (need <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    // Some systems take no flags for some code pages (GB18030 among them);
    // what they cannot decode then comes out as U+FFFD, which counts as
    // not exact.
    flags = 0;
    need = ::MultiByteToWideChar(page, flags, bytes.data(), in, nullptr, 0);
  }
  if (need <= 0) return false;
  out.resize(static_cast<size_t>(need));
  if (::MultiByteToWideChar(page, flags, bytes.data(), in, reinterpret_cast<wchar_t*>(out.data()), need) != need) {
    return false;
  }
  return flags != 0 || out.find(kReplacementCharacter) == std::u16string::npos;
}

// Walks text that does not convert whole: at each place the shortest
// sequence (1 to 4 bytes) that converts is one character; where none does,
// the first byte is replaced. Returns the offset of the first replaced byte
// (npos when none was), and the text in `out` when it is given.
size_t DecodeReplacing(UINT page, std::string_view bytes, std::u16string* out) {
  size_t first_invalid = std::string_view::npos;
  std::u16string piece;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 1;
    bool converted = false;
    for (; len <= 4 && i + len <= bytes.size(); ++len) {
      if (DecodeExact(page, bytes.substr(i, len), piece)) {
        converted = true;
        break;
      }
    }
    if (converted) {
      if (out) out->append(piece);
      i += len;
    } else {
      if (first_invalid == std::string_view::npos) first_invalid = i;
      if (out) out->push_back(kReplacementCharacter);
      ++i;
    }
  }
  return first_invalid;
}

// One character (a code unit or a surrogate pair) into the code page;
// false when the code page lacks it.
bool EncodeExact(UINT page, std::u16string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const int in = Length(text.size());
  if (in < 0) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  BOOL used_default = FALSE;
  // Some code pages (the stateful ones, GB18030) take neither a default
  // character nor the best-fit flag; they lack no character that matters here.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL* used = &used_default;
  int need = ::WideCharToMultiByte(page, flags, wide, in, nullptr, 0, nullptr, used);
  if (need <= 0 && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    flags = 0;
    used = nullptr;
    need = ::WideCharToMultiByte(page, flags, wide, in, nullptr, 0, nullptr, used);
  }
  if (need <= 0 || used_default) return false;
  out.resize(static_cast<size_t>(need));
  if (::WideCharToMultiByte(page, flags, wide, in, out.data(), need, nullptr, used) != need) return false;
  return !used_default;
}

}  // namespace

bool IsKnownCodePage(std::string_view code_page) {
  const std::optional<UINT> n = CodePageNumber(code_page);
  if (!n) return false;
  if (*n == CP_UTF8 || *n == CP_ACP) return true;
  return *n != 1200 && ::IsValidCodePage(*n) != 0;
}

std::string ToCodePage(std::u16string_view text, std::string_view code_page) {
  const UINT page = ConversionPage(code_page);
  if (page == CP_UTF8) return Utf16ToUtf8(text);
  std::string out;
  if (!HasLoneSurrogate(text) && EncodeExact(page, text, out)) return out;
  // Character by character, each one the code page lacks (a lone surrogate
  // included) becoming "?".
  std::string result;
  std::string piece;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t len = 1;
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      len = 2;
    }
    const bool lone = len == 1 && c >= 0xD800 && c <= 0xDFFF;
    if (!lone && EncodeExact(page, text.substr(i, len), piece)) {
      result += piece;
    } else {
      result.push_back('?');
    }
    i += len - 1;
  }
  return result;
}

std::u16string FromCodePage(std::string_view bytes, std::string_view code_page) {
  const UINT page = ConversionPage(code_page);
  if (page == CP_UTF8) return Utf8ToUtf16(bytes);
  std::u16string out;
  if (DecodeExact(page, bytes, out)) return out;
  out.clear();
  DecodeReplacing(page, bytes, &out);
  return out;
}

size_t FirstInvalidByte(std::string_view bytes, std::string_view code_page) {
  UINT page = ConversionPage(code_page);
  std::u16string out;
  if (DecodeExact(page, bytes, out)) return std::string_view::npos;
  return DecodeReplacing(page, bytes, nullptr);
}

}  // namespace quenlor::platform
