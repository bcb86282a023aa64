#include "dll/Quenlor/data/connection_text.h"

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "quenlor/error.hpp"

namespace quenlor::data {

namespace {

using platform::Secret16;

// The keys of a Jet connection text, as it is written (read ignoring case).
constexpr char16_t kProviderKey[] = u"PROVIDER";
constexpr char16_t kDataSourceKey[] = u"Data Source";
constexpr char16_t kPasswordKey[] = u"Jet OLEDB:Database Password";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Every `key=value` element of a text in order, repeats included; nullopt
// when the text does not parse.
std::optional<std::vector<ConnectionText::Pair>> ParseElements(std::u16string_view text) {
  std::vector<ConnectionText::Pair> elements;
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
    Secret16 value;
    if (pos < size && (text[pos] == u'"' || text[pos] == u'\'')) {
      const char16_t quote = text[pos++];
      bool closed = false;
      value.reserve(size - pos);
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
      value = Secret16(TrimBlanks(text.substr(pos, end - pos)));
      pos = end;
    }
    if (pos < size) ++pos;  // the `;`
    elements.emplace_back(std::u16string(trimmed_key), std::move(value));
  }
  return elements;
}

}  // namespace

Secret16 FormatConnectionPair(std::u16string_view key, std::u16string_view value) {
  Secret16 out;
  out.reserve(key.size() * 2 + value.size() * 2 + 3);  // room for every doubling
  for (char16_t c : key) {
    out.push_back(c);
    if (c == u'=') out.push_back(u'=');
  }
  out.push_back(u'=');
  const size_t plain_start = out.size();
  out.append(value);
  // The plain form stands unless reading it back would give other keys than
  // this one (a `;` starting a key of its own, such as a second password) or
  // nothing readable at all. Blanks around the value and quotes enclosing it
  // are then read as the reading rules read them, as in the plain text.
  const auto elements = ParseElements(out.view());
  if (elements && elements->size() == 1 && platform::EqualIgnoringAsciiCase(elements->front().first, TrimBlanks(key))) {
    return out;
  }
  out.truncate(plain_start);
  const char16_t quote = !value.empty() && value.front() == u'"' ? u'\'' : u'"';
  out.push_back(quote);
  for (char16_t c : value) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

Secret16 BuildJetConnectionText(std::u16string_view path, std::u16string_view password) {
  const Secret16 provider = FormatConnectionPair(kProviderKey, kJetProvider);
  const Secret16 source = FormatConnectionPair(kDataSourceKey, path);
  const Secret16 key = FormatConnectionPair(kPasswordKey, password);
  Secret16 text;
  text.reserve(provider.size() + source.size() + key.size() + 3);
  for (const Secret16* part : {&provider, &source, &key}) {
    text.append(part->view());
    text.push_back(u';');
  }
  return text;
}

engines::OpenParams ParseJetConnectionText(std::u16string_view text) {
  constexpr int32_t kErrProviderNotFound = static_cast<int32_t>(0x800A0E7A);  // 3706
  if (text.empty()) throw Error(kErrFail, "no connection text is set: the database was not located");
  std::optional<ConnectionText> parsed = ConnectionText::Parse(text);
  if (!parsed) throw Error(kErrFail, "the connection text is malformed");
  std::optional<std::u16string_view> provider = parsed->Get(kProviderKey);
  if (!provider || !platform::EqualIgnoringAsciiCase(*provider, kJetProvider)) {
    throw Error(kErrProviderNotFound, "Provider cannot be found. It may not be properly installed.");
  }
  std::optional<std::u16string_view> source = parsed->Get(kDataSourceKey);
  std::optional<std::u16string_view> password = parsed->Get(kPasswordKey);
  engines::OpenParams params;
  params.data_source = source ? platform::Utf16ToUtf8(*source) : std::string();
  params.password = password ? platform::Utf16ToUtf8Secret(*password) : platform::Secret();
  if (params.data_source.empty()) throw Error(kErrFail, "the connection text names no data source");
  return params;
}

std::optional<ConnectionText> ConnectionText::Parse(std::u16string_view text) {
  std::optional<std::vector<Pair>> elements = ParseElements(text);
  if (!elements) return std::nullopt;
  ConnectionText result;
  for (Pair& element : *elements) {
    bool replaced = false;
    for (Pair& pair : result.pairs_) {
      if (platform::EqualIgnoringAsciiCase(pair.first, element.first)) {
        // Provider keeps its first value; every other key its last.
        if (!platform::EqualIgnoringAsciiCase(element.first, u"Provider")) pair.second = std::move(element.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) result.pairs_.push_back(std::move(element));
  }
  return result;
}

std::optional<std::u16string_view> ConnectionText::Get(std::u16string_view key) const {
  for (const auto& pair : pairs_) {
    if (platform::EqualIgnoringAsciiCase(pair.first, key)) return pair.second.view();
  }
  return std::nullopt;
}

}  // namespace quenlor::data
