/*
 * Checks both directions of the connection text rules: which values are written plain or quoted,
 * and what the parser makes of them. The tables list the exact text expected next to the value
 * read back, because the two differ where blanks or enclosing quotes are dropped. Later tests join
 * both halves, from a built text through ConnectionText to the engine parameters, and pin the
 * error code for each text that is refused.
 */
#include "dll/Quenlor/data/connection_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quenlor/error.hpp"

namespace quenlor::data {
namespace {

TEST(ConnectionTextTest, BuildsThePlainConcatenationUnlessItWouldReadOtherwise) {
  struct Case {
    std::u16string path, password, expected;
  };
  // An empty path stays plain because "Data Source=" still parses as one element with an empty
  // value. The password pw"x also stays plain, since a quote opens a quoted value only as its
  // first character.
  const Case cases[] = {
      {u"C:\\data\\acc.mdb", u"ab1-Cd2e3",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=C:\\data\\acc.mdb;"
       u"Jet OLEDB:Database Password=ab1-Cd2e3;"},
      {u"", u"",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=;Jet OLEDB:Database Password=;"},
      {u"/srv/\u6570\u636e/a b.db", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=/srv/\u6570\u636e/a b.db;"
       u"Jet OLEDB:Database Password=p;"},
      // Blanks around a value and enclosing quotes stay as the plain text has them.
      {u" /srv/a.db ", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source= /srv/a.db ;Jet OLEDB:Database Password=p;"},
      {u"\"/srv/a.db\"", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=\"/srv/a.db\";Jet OLEDB:Database Password=p;"},
      {u"/it's/a.db", u"pw\"x",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=/it's/a.db;Jet OLEDB:Database Password=pw\"x;"},
      // A `;` that would start a key of its own is quoted, so no path can
      // bring a provider or a second password.
      {u"/x;Provider=Other", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=\"/x;Provider=Other\";"
       u"Jet OLEDB:Database Password=p;"},
      {u"/x;Jet OLEDB:Database Password=evil", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=\"/x;Jet OLEDB:Database Password=evil\";"
       u"Jet OLEDB:Database Password=p;"},
      {u"/a", u"se;cret",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=/a;Jet OLEDB:Database Password=\"se;cret\";"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildJetConnectionText(c.path, c.password).view(), c.expected);
  }
}

TEST(ConnectionTextTest, QuotesOnlyWhatWouldNotReadBackAsItsOwnKey) {
  struct Case {
    std::u16string key, value, expected, read;
  };
  // The value "x;" stays plain: its `;` merely ends the element, so one key reads back and the
  // value comes out as "x". The value "=x" must be quoted, because "k==x" would be taken as an
  // escaped `=` inside the key, leaving no separator. A value starting with `"` is enclosed in
  // single quotes, so the closing `'` of "\"both'" is doubled and then followed by the enclosing
  // one.
  const Case cases[] = {
      {u"Data Source", u"/plain/path", u"Data Source=/plain/path", u"/plain/path"},
      {u"Data Source", u"inner space", u"Data Source=inner space", u"inner space"},
      {u"k", u"it's", u"k=it's", u"it's"},
      {u"k", u"say \"hi\"", u"k=say \"hi\"", u"say \"hi\""},
      {u"k", u"x=y", u"k=x=y", u"x=y"},
      {u"k", u"x;", u"k=x;", u"x"},
      {u"a=b", u"v", u"a==b=v", u"v"},
      // Plain, and read as the reading rules read it.
      {u"k", u" lead", u"k= lead", u"lead"},
      {u"k", u"trail ", u"k=trail ", u"trail"},
      {u"k", u"\"quoted\"", u"k=\"quoted\"", u"quoted"},
      {u"k", u"'single'", u"k='single'", u"single"},
      // Quoted, because the plain text would hold another key or not parse.
      {u"k", u"a;b", u"k=\"a;b\"", u"a;b"},
      {u"k", u"x;k=evil", u"k=\"x;k=evil\"", u"x;k=evil"},
      {u"k", u"\"a\" ; j=1", u"k='\"a\" ; j=1'", u"\"a\" ; j=1"},
      {u"k", u"\"starts", u"k='\"starts'", u"\"starts"},
      {u"k", u"\"both'", u"k='\"both'''", u"\"both'"},
      {u"k", u"\"a\"b", u"k='\"a\"b'", u"\"a\"b"},
      {u"k", u"=x", u"k=\"=x\"", u"=x"},
  };
  for (const Case& c : cases) {
    const platform::Secret16 formatted = FormatConnectionPair(c.key, c.value);
    EXPECT_EQ(formatted.view(), c.expected);
    auto parsed = ConnectionText::Parse(formatted.view());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->pairs().size(), 1u);
    // Compared with `read`, not `value`, as the plain form may lose blanks or quotes. Looking up
    // "a=b" also shows that the doubled `==` is undone in the key.
    EXPECT_EQ(parsed->Get(c.key), c.read);
  }
}

TEST(ConnectionTextTest, ParsesThePlatformRules) {
  struct Case {
    std::u16string text, key;
    std::optional<std::u16string> expected;
  };
  // For "k=1;k=2;K=3" the later values overwrite the first pair in turn, giving 3, while Provider
  // keeps "First". Blanks outside the quotes of ' padded ' are dropped and those inside are kept.
  // An empty value is found as "", unlike a missing key, which gives nullopt.
  const Case cases[] = {
      {u"  Data Source =  /a b/c  ; x=1", u"data source", u"/a b/c"},
      {u"DATA SOURCE=/a;", u"Data Source", u"/a"},
      {u"k=1;k=2;K=3", u"k", u"3"},
      {u"Provider=First;provider=Second", u"PROVIDER", u"First"},
      {u"k=\"a;b\" ;z=1", u"k", u"a;b"},
      {u"k='x''y'", u"k", u"x'y"},
      {u"k=  ' padded '  ", u"k", u" padded "},
      {u"a==b=c", u"a=b", u"c"},
      {u"k=;m=2", u"k", u""},
      {u";;k=v;;", u"k", u"v"},
      {u"k=v", u"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = ConnectionText::Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(parsed->Get(c.key), c.expected);
  }
  // A repeated key is folded into the existing pair, so three elements leave two pairs.
  auto repeated = ConnectionText::Parse(u"k=1;j=2;K=3;");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->pairs().size(), 2u);
}

TEST(ConnectionTextTest, RejectsMalformedText) {
  // In order: a quote that never closes, text after a closing quote, two empty keys, and an
  // element without `=`. In the last, the good element "a=1" does not save the text: one bad
  // element rejects it whole.
  for (std::u16string text : {u"k=\"open", u"k='x'y", u"=v", u"  =v", u"novalue", u"a=1;b"}) {
    EXPECT_FALSE(ConnectionText::Parse(text).has_value()) << std::string(text.begin(), text.end());
  }
  // An empty text is well formed here and yields no pairs; it is ParseJetConnectionText that
  // refuses it.
  EXPECT_TRUE(ConnectionText::Parse(u"").has_value());
}

TEST(ConnectionTextTest, BuiltTextParsesBackToItsThreeKeys) {
  struct Case {
    std::u16string path, read;
  };
  // The second path is quoted because its `;` would leave `"dir'/a.db` as an element without `=`.
  // It starts with `/`, so double quotes enclose it and the inner `"` is doubled. The `=` in the
  // URI needs no quoting, since the key ends at the first single `=`.
  const Case cases[] = {{u"/srv/a.db", u"/srv/a.db"},
                        {u"/odd;\"dir'/a.db", u"/odd;\"dir'/a.db"},
                        {u" /spaced ", u"/spaced"},
                        {u"'/quoted'", u"/quoted"},
                        {u"postgresql://h/db?sslmode=verify-full", u"postgresql://h/db?sslmode=verify-full"}};
  for (const Case& c : cases) {
    // The built text is a temporary that is gone after this statement; the parsed object owns
    // copies, so the lookups below stay valid.
    auto parsed = ConnectionText::Parse(BuildJetConnectionText(c.path, u"se;cr'et").view());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->pairs().size(), 3u);
    EXPECT_EQ(parsed->Get(u"Provider"), std::u16string(kJetProvider));
    EXPECT_EQ(parsed->Get(u"Data Source"), c.read);
    EXPECT_EQ(parsed->Get(u"Jet OLEDB:Database Password"), u"se;cr'et");
    const engines::OpenParams params = ParseJetConnectionText(BuildJetConnectionText(c.path, u"se;cr'et").view());
    // Narrowing unit by unit equals the UTF-8 form only because these paths are ASCII.
    EXPECT_EQ(params.data_source, std::string(c.read.begin(), c.read.end()));
    EXPECT_EQ(params.password.view(), "se;cr'et");
  }
}

// What the engine cannot open is an error at the parse, the provider's own
// error for another provider.
TEST(ConnectionTextTest, EngineParametersNeedTheJetProviderAndADataSource) {
  // The provider is checked before the data source, so a text with a usable source but no provider
  // gives 0x800A0E7A, whose low 16 bits are 3706. The last text passes the provider check, which
  // ignores case, and then fails for want of a source.
  struct Case {
    std::u16string text;
    int32_t code;
  } cases[] = {
      {u"", kErrFail},
      {u"Provider=\"unterminated", kErrFail},
      {u"Provider=Other.Provider;Data Source=/a.db", static_cast<int32_t>(0x800A0E7A)},
      {u"Data Source=/a.db", static_cast<int32_t>(0x800A0E7A)},
      {u"provider=microsoft.jet.oledb.3.51;Jet OLEDB:Database Password=p", kErrFail},
  };
  for (const Case& c : cases) {
    try {
      (void)ParseJetConnectionText(c.text);
      // Without this a text that parsed would skip the handler and the case would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  // A missing password is no error, unlike a missing source: it becomes an empty secret.
  const engines::OpenParams keyless = ParseJetConnectionText(u"provider=MICROSOFT.JET.OLEDB.3.51;data source=/a.db");
  EXPECT_EQ(keyless.data_source, "/a.db");
  EXPECT_TRUE(keyless.password.empty());
}

}  // namespace
}  // namespace quenlor::data
