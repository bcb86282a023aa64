// The code pages other than UTF-8, through iconv.
//
// iconv descriptors carry conversion state and may not be shared between
// threads, so each thread keeps its own small set, opened on first use.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/codepage/codepage.h"
#include "platform/codepage/codepage_names.h"
#include "platform/coding/coding.h"

namespace quenlor::platform {

namespace {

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

// Converts `input` with `cd` into a buffer of `initial` bytes, grown as
// needed. Where iconv stops at bytes it cannot convert (EILSEQ, or EINVAL:
// an incomplete sequence), `unconvertible(in, in_left, out, used)` writes
// the stand-in at out[used], steps `in` over what it skips and returns true
// to go on (the shift state is reset then), or false to end there.
template <class Unconvertible>
std::string Convert(iconv_t cd, std::string input, size_t initial, Unconvertible unconvertible) {
  std::string out(initial, '\0');
  char* in = input.data();
  size_t in_left = input.size();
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
      if (!unconvertible(in, in_left, out, used)) break;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

bool IsKnownCodePage(std::string_view code_page) {
  std::string canonical = CanonicalCodePage(code_page);
  if (IsUtf8(canonical)) return true;
  if (canonical.find('/') != std::string::npos) return false;  // no iconv suffixes
  return ThreadIconv().Get(canonical, "UTF-16LE") != IconvCache::Invalid() &&
         ThreadIconv().Get("UTF-16LE", canonical) != IconvCache::Invalid();
}

std::string ToCodePage(std::u16string_view text, std::string_view code_page) {
  std::string canonical = CanonicalCodePage(code_page);
  if (IsUtf8(canonical)) return Utf16ToUtf8(text);
  iconv_t cd = ThreadIconv().Get(canonical, "UTF-16LE");
  if (cd == IconvCache::Invalid()) return Utf16ToUtf8(text);  // unknown: UTF-8

  std::string in_bytes;
  in_bytes.reserve(text.size() * 2);
  for (char16_t unit : text) AppendLe16(in_bytes, unit);
  // A character the code page lacks (or a lone surrogate): "?", then skip
  // the whole character.
  return Convert(cd, std::move(in_bytes), text.size() * 4 + 16,
                 [](char*& in, size_t& in_left, std::string& out, size_t& used) {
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
                   return true;
                 });
}

size_t FirstInvalidByte(std::string_view bytes, std::string_view code_page) {
  std::string canonical = CanonicalCodePage(code_page);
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
  std::string canonical = CanonicalCodePage(code_page);
  if (IsUtf8(canonical)) return Utf8ToUtf16(bytes);
  iconv_t cd = ThreadIconv().Get("UTF-16LE", canonical);
  if (cd == IconvCache::Invalid()) return Utf8ToUtf16(bytes);  // unknown: UTF-8

  // An invalid byte: U+FFFD, and on with the next byte; an incomplete
  // character at the end: U+FFFD, and the end.
  const std::string utf16 = Convert(
      cd, std::string(bytes), bytes.size() * 2 + 16, [](char*& in, size_t& in_left, std::string& out, size_t& used) {
        const bool incomplete = errno == EINVAL;
        if (used + 2 > out.size()) out.resize(out.size() * 2);
        PutLe16(out, used, kReplacementCharacter);
        used += 2;
        if (incomplete) return false;
        ++in;
        --in_left;
        return true;
      });
  std::u16string result(utf16.size() / 2, u'\0');
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<char16_t>(GetLe16(utf16, 2 * i));
  }
  return result;
}

}  // namespace quenlor::platform
