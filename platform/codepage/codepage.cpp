// Narrow text conversion: a hand-written UTF-8 path and iconv for the rest.
//
// iconv descriptors carry conversion state and may not be shared between
// threads, so each thread keeps its own small set, opened on first use.
#include "platform/codepage/codepage.h"

#include "platform/coding/coding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quenlor::platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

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

// Canonical spelling of a code page name: "utf8", "UTF-8", "CP65001" and
// "65001" are all UTF-8; a bare Windows code page number N becomes "CPN".
std::string Canonical(std::string_view code_page) {
  std::string squeezed;
  for (char c : code_page) {
    if (IsAsciiSpaceOrDash(c)) continue;
    squeezed.push_back(c);
  }
  if (squeezed.empty() || EqualIgnoringAsciiCase(squeezed, "utf8") ||
      EqualIgnoringAsciiCase(squeezed, "cp65001") || squeezed == "65001") {
    return "UTF-8";
  }
  bool all_digits = true;
  for (char c : squeezed) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) return "CP" + squeezed;
  return std::string(code_page);
}

bool IsUtf8(const std::string& canonical) { return canonical == "UTF-8"; }

// One thread's iconv descriptors, by direction and code page.
class IconvCache {
 public:
  ~IconvCache() { Clear(); }
  // The descriptor for converting `from` into `to`, or (iconv_t)-1 when
  // iconv does not know one of them.
  iconv_t Get(const std::string& to, const std::string& from) {
    std::string key = to + '\n' + from;
    auto it = descriptors_.find(key);
    if (it != descriptors_.end()) {
      // Back to the initial shift state before each use.
      if (it->second != Invalid()) ::iconv(it->second, nullptr, nullptr, nullptr, nullptr);
      return it->second;
    }
    if (descriptors_.size() >= 32) Clear();  // many distinct names: start over
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    descriptors_.emplace(std::move(key), cd);
    return cd;
  }
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

 private:
  void Clear() {
    for (auto& [key, cd] : descriptors_) {
      if (cd != Invalid()) ::iconv_close(cd);
    }
    descriptors_.clear();
  }
  std::unordered_map<std::string, iconv_t> descriptors_;
};

IconvCache& ThreadIconv() {
  thread_local IconvCache cache;
  return cache;
}

}  // namespace

bool IsUtf8CodePage(std::string_view code_page) { return IsUtf8(Canonical(code_page)); }

bool IsKnownCodePage(std::string_view code_page) {
  std::string canonical = Canonical(code_page);
  if (IsUtf8(canonical)) return true;
  if (canonical.find('/') != std::string::npos) return false;  // no iconv suffixes
  return ThreadIconv().Get(canonical, "UTF-16LE") != IconvCache::Invalid() &&
         ThreadIconv().Get("UTF-16LE", canonical) != IconvCache::Invalid();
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
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {  // lone surrogate
      if (strict) return false;
      unit = kReplacement;
    }
    AppendUtf8(out, unit);
  }
  return true;
}

template <class Out>
void Utf8ToUtf16Into(std::string_view bytes, Out& out) {
  out.clear();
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
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A broken sequence: one replacement for its first byte, then resume.
      out.push_back(kReplacement);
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
  out.reserve(text.size() * 3);
  return Utf16ToUtf8Into(text, out, true);
}

Secret Utf16ToUtf8Secret(std::u16string_view text) {
  Secret out;
  out.reserve(text.size() * 3);
  Utf16ToUtf8Into(text, out, false);
  return out;
}

Secret16 Utf8ToUtf16Secret(std::string_view bytes) {
  Secret16 out;
  Utf8ToUtf16Into(bytes, out);
  return out;
}

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

std::string ToCodePage(std::u16string_view text, std::string_view code_page) {
  std::string canonical = Canonical(code_page);
  if (IsUtf8(canonical)) return Utf16ToUtf8(text);
  iconv_t cd = ThreadIconv().Get(canonical, "UTF-16LE");
  if (cd == IconvCache::Invalid()) return Utf16ToUtf8(text);  // unknown: UTF-8

  std::string in_bytes;
  in_bytes.reserve(text.size() * 2);
  for (char16_t unit : text) AppendLe16(in_bytes, unit);
  std::string out;
  out.resize(text.size() * 4 + 16);
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  size_t used = 0;
  while (true) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t rc = ::iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A character the code page lacks (or a lone surrogate): "?", then
      // skip the whole character.
      if (used + 1 > out.size()) out.resize(out.size() * 2);
      out[used++] = '?';
      const uint32_t unit = GetLe16(std::string_view(in, 2), 0);
      size_t skip = 2;
      if (unit >= 0xD800 && unit <= 0xDBFF && in_left >= 4) {
        const uint32_t next = GetLe16(std::string_view(in, 4), 2);
        if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
      }
      in += skip;
      in_left -= skip;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

size_t FirstInvalidByte(std::string_view bytes, std::string_view code_page) {
  std::string canonical = Canonical(code_page);
  iconv_t cd = ThreadIconv().Get("UTF-16LE", canonical);
  if (IsUtf8(canonical) || cd == IconvCache::Invalid()) cd = ThreadIconv().Get("UTF-16LE", "UTF-8");
  if (cd == IconvCache::Invalid()) return std::string_view::npos;
  std::string in_bytes(bytes);
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  char out[4096];
  while (in_left > 0) {
    char* dst = out;
    size_t dst_left = sizeof out;
    if (::iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1)) continue;
    if (errno != E2BIG) return static_cast<size_t>(in - in_bytes.data());
  }
  return std::string_view::npos;
}

std::u16string FromCodePage(std::string_view bytes, std::string_view code_page) {
  std::string canonical = Canonical(code_page);
  if (IsUtf8(canonical)) return Utf8ToUtf16(bytes);
  iconv_t cd = ThreadIconv().Get("UTF-16LE", canonical);
  if (cd == IconvCache::Invalid()) return Utf8ToUtf16(bytes);  // unknown: UTF-8

  std::string in_bytes(bytes);
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  size_t used = 0;
  auto put_replacement = [&] {
    if (used + 2 > out.size()) out.resize(out.size() * 2);
    PutLe16(out, used, kReplacement);
    used += 2;
  };
  while (true) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t rc = ::iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      put_replacement();
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else if (errno == EINVAL) {
      // An incomplete character at the end.
      put_replacement();
      break;
    } else {
      break;
    }
  }
  std::u16string result(used / 2, u'\0');
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<char16_t>(GetLe16(out, 2 * i));
  }
  return result;
}

bool FromCodePageStrict(std::string_view bytes, std::string_view code_page, std::u16string& out) {
  if (FirstInvalidByte(bytes, code_page) != std::string_view::npos) return false;
  out = FromCodePage(bytes, code_page);
  return true;
}

}  // namespace quenlor::platform
