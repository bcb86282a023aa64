// Connection texts: `key=value` pairs separated by `;`.
//
// Writing gives the plain `key=value` text; a value is quoted only where the
// plain text would read back as other keys than the one written (a `;` in
// the value starting a key of its own) or would not parse at all. Quoting
// encloses the value in double quotes (single quotes if it starts with `"`),
// an enclosing quote character inside it being doubled; `=` inside a key is
// written `==`. A value with blanks around it, or wrapped in quotes, stays
// plain and reads back as the reading rules read it (blanks dropped, quotes
// removed), exactly as the plain concatenation would.
// Reading: keys ignore case; spaces around keys and unquoted values are
// dropped, inner spaces kept; a trailing `;` adds nothing; for a repeated key
// the last wins, except Provider, where the first wins.
//
// ParseJetConnectionText reads what BuildJetConnectionText writes back into
// the engine's parameters.
//
// A connection text holds the database password, so texts are built and
// values kept in wiped storage (platform/secret).
//
// Ownership and threads: the functions are pure and safe on any thread; the
// texts they return belong to the caller. A parsed ConnectionText owns
// copies of its keys and values (nothing points back into the text it was
// parsed from) and wipes the values when it goes; views that Get returns
// last only as long as the object. A ConnectionText is an immutable value
// once parsed: const use from several threads at once is safe.
#ifndef QUENLOR_DLL_DATA_CONNECTION_TEXT_H_
#define QUENLOR_DLL_DATA_CONNECTION_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engines/engine.h"
#include "platform/secret/secret.h"

namespace quenlor::data {

inline constexpr char16_t kJetProvider[] = u"Microsoft.Jet.OLEDB.3.51";

// One `key=value` element, quoted only as needed ("Data Source=/a;b" becomes
// `Data Source="/a;b"`). No separator is added.
platform::Secret16 FormatConnectionPair(std::u16string_view key, std::u16string_view value);

// "PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=" path ";Jet OLEDB:Database
// Password=" password ";", each value quoted only where it must be.
platform::Secret16 BuildJetConnectionText(std::u16string_view path, std::u16string_view password);

// The engine parameters a Jet connection text names, as every statement
// reads them: its Data Source (in UTF-8) and its database password (in
// wiped storage, empty when the text names none); the other parameters keep
// their defaults. Raises quenlor::Error for an empty or malformed text, for
// another provider (3706, "Provider cannot be found. It may not be properly
// installed."), and for a text that names no data source.
engines::OpenParams ParseJetConnectionText(std::u16string_view text);

class ConnectionText {
 public:
  using Pair = std::pair<std::u16string, platform::Secret16>;

  // Parses a connection text. Returns nullopt for a malformed one (an
  // unterminated quote, text after a closing quote, an empty key).
  static std::optional<ConnectionText> Parse(std::u16string_view text);

  // The value of a key (ignoring case), or nullopt. The view lives as long
  // as this object.
  std::optional<std::u16string_view> Get(std::u16string_view key) const;

  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  std::vector<Pair> pairs_;  // after the repeat rules
};

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_CONNECTION_TEXT_H_
