// Fuzz target: the connection-text parser, and building then parsing.
//
// Any text may be parsed; a malformed one gives nullopt, never a crash or an
// exception. The first input byte picks a second check: the input is split
// into a database path and a password, the component's connection text is
// built from them, and parsing it must give exactly three keys, the Jet
// provider, and back each value either as it was or, where the value was
// written plain (blanks around it, enclosing quotes), as the reading rules
// read the plain text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dll/Quenlor/data/connection_text.h"

namespace {

using quenlor::data::BuildJetConnectionText;
using quenlor::data::ConnectionText;
using quenlor::data::FormatConnectionPair;

std::u16string Units(const uint8_t* data, size_t size) {
  std::u16string out;
  for (size_t i = 0; i + 1 < size; i += 2) {
    out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return out;
}

// Narrow bytes widened one to one, so that text-shaped seeds stay readable.
std::u16string Widen(const uint8_t* data, size_t size) {
  return std::u16string(data, data + size);
}

[[noreturn]] void Fail(const char* what, const std::u16string& a, const std::u16string& b) {
  std::fprintf(stderr, "%s (lengths %zu, %zu)\n", what, a.size(), b.size());
  std::abort();
}

void ExpectValue(const ConnectionText& parsed, std::u16string_view key, const std::u16string& want,
                 const std::u16string& text) {
  auto got = parsed.Get(key);
  if (!got) Fail("a built key is missing after parsing", text, want);
  if (*got == want) return;
  // Read otherwise: only a value the text holds plain, as written.
  std::u16string plain(key);
  plain += u'=';
  plain += want;
  if (text.find(plain) == std::u16string::npos) Fail("a quoted value changed after parsing", std::u16string(*got), want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  data++, size--;
  std::u16string input = (mode & 1) ? Units(data, size) : Widen(data, size);

  // Any text: parse it, read every key back.
  if (auto parsed = ConnectionText::Parse(input)) {
    for (const auto& [key, value] : parsed->pairs()) {
      if (!parsed->Get(key)) Fail("a parsed key cannot be read back", key, std::u16string(value.view()));
    }
  }

  // Build then parse: split the input at a position the mode byte gives.
  size_t cut = input.empty() ? 0 : (static_cast<size_t>(mode >> 1) % (input.size() + 1));
  std::u16string path = input.substr(0, cut);
  std::u16string password = input.substr(cut);
  std::u16string text(BuildJetConnectionText(path, password).view());
  auto parsed = ConnectionText::Parse(text);
  if (!parsed) Fail("a built connection text does not parse", text, path);
  if (parsed->pairs().size() != 3) Fail("a built connection text holds other keys", text, path);
  ExpectValue(*parsed, u"Provider", quenlor::data::kJetProvider, text);
  ExpectValue(*parsed, u"Data Source", path, text);
  ExpectValue(*parsed, u"Jet OLEDB:Database Password", password, text);

  // One pair with a fuzzed value under a plain key.
  std::u16string pair(FormatConnectionPair(u"Data Source", input).view());
  auto single = ConnectionText::Parse(pair);
  if (!single) Fail("a formatted pair does not parse", pair, input);
  if (single->pairs().size() != 1) Fail("a formatted pair holds other keys", pair, input);
  ExpectValue(*single, u"Data Source", input, pair);
  return 0;
}
