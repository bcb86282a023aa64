#include "dll/Quenlor/data/connection_text.h"

namespace quenlor::data {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameKey(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool NeedsQuotes(std::u16string_view value) {
  if (value.empty()) return false;
  if (IsBlank(value.front()) || IsBlank(value.back())) return true;
  // Unquoted, a leading `=` would join the `=` after the key into `==`, which
  // reads as an `=` inside the key, and the text would no longer parse.
  if (value.front() == u'=') return true;
  return value.find_first_of(u";'\"") != std::u16string_view::npos;
}

}  // namespace

std::u16string FormatConnectionPair(std::u16string_view key, std::u16string_view value) {
  std::u16string out;
  out.reserve(key.size() + value.size() + 3);
  for (char16_t c : key) {
    out.push_back(c);
    if (c == u'=') out.push_back(u'=');
  }
  out.push_back(u'=');
  if (!NeedsQuotes(value)) {
    out.append(value);
    return out;
  }
  const char16_t quote = value.front() == u'"' ? u'\'' : u'"';
  out.push_back(quote);
  for (char16_t c : value) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

std::u16string BuildJetConnectionText(std::u16string_view path, std::u16string_view password) {
  // Quoting only when a value needs it keeps the text identical to the plain
  // concatenation for every ordinary path and password, while a `;` in either
  // can no longer smuggle in another key.
  std::u16string text = FormatConnectionPair(u"PROVIDER", kJetProvider);
  text += u';';
  text += FormatConnectionPair(u"Data Source", path);
  text += u';';
  text += FormatConnectionPair(u"Jet OLEDB:Database Password", password);
  text += u';';
  return text;
}

std::optional<ConnectionText> ConnectionText::Parse(std::u16string_view text) {
  ConnectionText result;
  size_t pos = 0;
  const size_t size = text.size();
  while (pos < size) {
    // Blank space and empty elements between separators carry nothing.
    while (pos < size && (IsBlank(text[pos]) || text[pos] == u';')) ++pos;
    if (pos >= size) break;

    // The key runs to the first `=` that is not part of a doubled `==`.
    std::u16string key;
    bool found_separator = false;
    while (pos < size) {
      char16_t c = text[pos];
      if (c == u'=') {
        if (pos + 1 < size && text[pos + 1] == u'=') {
          key.push_back(u'=');
          pos += 2;
          continue;
        }
        found_separator = true;
        ++pos;
        break;
      }
      if (c == u';') break;
      key.push_back(c);
      ++pos;
    }
    if (!found_separator) return std::nullopt;
    std::u16string_view trimmed_key = TrimBlanks(key);
    if (trimmed_key.empty()) return std::nullopt;

    while (pos < size && IsBlank(text[pos])) ++pos;
    std::u16string value;
    if (pos < size && (text[pos] == u'"' || text[pos] == u'\'')) {
      const char16_t quote = text[pos++];
      bool closed = false;
      while (pos < size) {
        char16_t c = text[pos];
        if (c == quote) {
          if (pos + 1 < size && text[pos + 1] == quote) {
            value.push_back(quote);
            pos += 2;
            continue;
          }
          closed = true;
          ++pos;
          break;
        }
        value.push_back(c);
        ++pos;
      }
      if (!closed) return std::nullopt;
      while (pos < size && IsBlank(text[pos])) ++pos;
      if (pos < size && text[pos] != u';') return std::nullopt;
    } else {
      size_t end = text.find(u';', pos);
      if (end == std::u16string_view::npos) end = size;
      value = std::u16string(TrimBlanks(text.substr(pos, end - pos)));
      pos = end;
    }
    if (pos < size) ++pos;  // the `;`

    bool replaced = false;
    for (auto& pair : result.pairs_) {
      if (SameKey(pair.first, trimmed_key)) {
        // Provider keeps its first value; every other key its last.
        if (!SameKey(trimmed_key, u"Provider")) pair.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) result.pairs_.emplace_back(std::u16string(trimmed_key), std::move(value));
  }
  return result;
}

std::optional<std::u16string> ConnectionText::Get(std::u16string_view key) const {
  for (const auto& pair : pairs_) {
    if (SameKey(pair.first, key)) return pair.second;
  }
  return std::nullopt;
}

}  // namespace quenlor::data
