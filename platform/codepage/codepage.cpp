// Narrow text conversion: the hand-written UTF-8 path and the code page
// names, shared by every backend. The other code pages are the backend's
// (posix/: iconv; win32/: the system's conversion calls).
#include "platform/codepage/codepage.h"

#include <cstdint>
#include <string>

#include "platform/codepage/codepage_names.h"
#include "platform/coding/coding.h"

namespace quenlor::platform {

namespace {

// Writes the shortest UTF-8 form, so the ranges must be tested in rising order. U+20AC takes the
// three-byte branch and becomes E2 82 AC. Surrogate values are not checked here; Utf16ToUtf8Into
// pairs, replaces or refuses them first.
template <class Out>
void AppendUtf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsAsciiSpaceOrDash(char c) { return c == '-' || c == '_' || c == ' '; }

}  // namespace

// Separators are dropped only for the comparison: "utf_8" and an empty name give "UTF-8", "936"
// gives "CP936", and any other name comes back as it was passed, dashes included.
std::string CanonicalCodePage(std::string_view code_page) {
  std::string squeezed;
  for (char c : code_page) {
    if (IsAsciiSpaceOrDash(c)) continue;
    squeezed.push_back(c);
  }
  if (squeezed.empty() || EqualIgnoringAsciiCase(squeezed, "utf8") ||
      EqualIgnoringAsciiCase(squeezed, "cp65001") || squeezed == "65001") {
    return "UTF-8";
  }
  // An empty name has already returned above, so this cannot hold for want of characters; 65001
  // has too, so it never becomes "CP65001".
  bool all_digits = true;
  for (char c : squeezed) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) return "CP" + squeezed;
  return std::string(code_page);
}

namespace {

// The conversions write through push_back and reserve, so that a secret's
// own storage can take the text without a plain copy in between.
template <class Out>
bool Utf16ToUtf8Into(std::u16string_view text, Out& out, bool strict) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    // A high unit followed by a low one is a single code point: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600. The extra increment skips the low half, which would otherwise count as
    // lone.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {  // lone surrogate
      // The units before this one are already in `out`, so a strict failure leaves a partial text
      // there.
      if (strict) return false;
      unit = kReplacementCharacter;
    }
    AppendUtf8(out, unit);
  }
  return true;
}

template <class Out>
void Utf8ToUtf16Into(std::string_view bytes, Out& out) {
  out.clear();
  // One unit per byte is enough: four bytes make at most two units, and a rejected byte makes one.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // cannot lead. `min` is the lowest code point that needs this length.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    // A short `k` means a cut-off sequence. E0 80 80 decodes to 0, below 0x800, so it is refused
    // as overlong; its two tail bytes are then refused as leads, giving three replacements in all.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A broken sequence: one replacement for its first byte, then resume.
      out.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
}

}  // namespace

bool IsUtf8CodePage(std::string_view code_page) { return CanonicalCodePage(code_page) == "UTF-8"; }

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  Utf16ToUtf8Into(text, out, false);
  return out;
}

bool Utf16ToUtf8Strict(std::u16string_view text, std::string& out) {
  return Utf16ToUtf8Into(text, out, true);
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  Utf8ToUtf16Into(bytes, out);
  return out;
}

bool Utf16ToUtf8Strict(std::u16string_view text, Secret& out) {
  // A UTF-8 form is at most three bytes per unit: one buffer, never grown.
  out.clear();
  // A surrogate pair makes four bytes from two units, so it stays within this bound too.
  out.reserve(text.size() * 3);
  return Utf16ToUtf8Into(text, out, true);
}

Secret Utf16ToUtf8Secret(std::u16string_view text) {
  Secret out;
  out.reserve(text.size() * 3);
  Utf16ToUtf8Into(text, out, false);
  return out;
}

// Invalid bytes are replaced without notice: FF and EF BF BD both give U+FFFD, so a caller that
// must tell them apart has to check the bytes first.
Secret16 Utf8ToUtf16Secret(std::string_view bytes) {
  Secret16 out;
  Utf8ToUtf16Into(bytes, out);
  return out;
}

bool HasLoneSurrogate(std::u16string_view text) {
  // Most texts hold no surrogate at all: one test per unit finds that.
  size_t first = 0;
  while (first < text.size() && (text[first] & 0xF800) != 0xD800) ++first;
  for (size_t i = first; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    // A low half that follows its high half was skipped above, so one met here has no partner.
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

bool FromCodePageStrict(std::string_view bytes, std::string_view code_page, std::u16string& out) {
  // This check has to come first, because FromCodePage replaces bad bytes and reports nothing.
  if (FirstInvalidByte(bytes, code_page) != std::string_view::npos) return false;
  out = FromCodePage(bytes, code_page);
  return true;
}

}  // namespace quenlor::platform
