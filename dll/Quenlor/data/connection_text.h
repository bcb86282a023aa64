// Connection texts: `key=value` pairs separated by `;`.
//
// Writing quotes a value only when it must: a value containing `;`, `'` or
// `"`, or with leading or trailing spaces, is enclosed in double quotes (single
// quotes if it starts with `"`), an enclosing quote character inside it being
// doubled; `=` inside a key is written `==`.
// Reading: keys ignore case; spaces around keys and unquoted values are
// dropped, inner spaces kept; a trailing `;` adds nothing; for a repeated key
// the last wins, except Provider, where the first wins.
#ifndef QUENLOR_DLL_DATA_CONNECTION_TEXT_H_
#define QUENLOR_DLL_DATA_CONNECTION_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::data {

inline constexpr char16_t kJetProvider[] = u"Microsoft.Jet.OLEDB.3.51";

// One `key=value` element, quoted as needed ("Data Source=/a;b" becomes
// `Data Source="/a;b"`). No separator is added.
std::u16string FormatConnectionPair(std::u16string_view key, std::u16string_view value);

// "PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=" path ";Jet OLEDB:Database
// Password=" password ";", each value quoted only when it must be.
std::u16string BuildJetConnectionText(std::u16string_view path, std::u16string_view password);

class ConnectionText {
 public:
  // Parses a connection text. Returns nullopt for a malformed one (an
  // unterminated quote, text after a closing quote, an empty key).
  static std::optional<ConnectionText> Parse(std::u16string_view text);

  // The value of a key (ignoring case), or nullopt.
  std::optional<std::u16string> Get(std::u16string_view key) const;

  const std::vector<std::pair<std::u16string, std::u16string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> pairs_;  // after the repeat rules
};

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_CONNECTION_TEXT_H_
