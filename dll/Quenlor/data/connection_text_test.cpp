#include "dll/Quenlor/data/connection_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlor::data {
namespace {

TEST(ConnectionTextTest, BuildsTheJetTextExactly) {
  struct Case {
    std::u16string path, password, expected;
  };
  const Case cases[] = {
      {u"C:\\data\\acc.mdb", u"ab1-Cd2e3",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=C:\\data\\acc.mdb;"
       u"Jet OLEDB:Database Password=ab1-Cd2e3;"},
      {u"", u"",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=;Jet OLEDB:Database Password=;"},
      {u"/srv/\u6570\u636e/a b.db", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=/srv/\u6570\u636e/a b.db;"
       u"Jet OLEDB:Database Password=p;"},
      // A `;` in the path is quoted, so it cannot add a key of its own.
      {u"/x;Provider=Other", u"p",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=\"/x;Provider=Other\";"
       u"Jet OLEDB:Database Password=p;"},
      {u"/a", u"pw\"x",
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=/a;Jet OLEDB:Database Password=\"pw\"\"x\";"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildJetConnectionText(c.path, c.password), c.expected);
  }
}

TEST(ConnectionTextTest, QuotesOnlyWhatMustBeQuoted) {
  struct Case {
    std::u16string key, value, expected;
  };
  const Case cases[] = {
      {u"Data Source", u"/plain/path", u"Data Source=/plain/path"},
      {u"Data Source", u"inner space", u"Data Source=inner space"},
      {u"k", u"a;b", u"k=\"a;b\""},
      {u"k", u"it's", u"k=\"it's\""},
      {u"k", u"say \"hi\"", u"k=\"say \"\"hi\"\"\""},
      {u"k", u"\"starts", u"k='\"starts'"},
      {u"k", u"\"both'", u"k='\"both'''"},
      {u"k", u" lead", u"k=\" lead\""},
      {u"k", u"trail ", u"k=\"trail \""},
      {u"a=b", u"v", u"a==b=v"},
      {u"k", u"x=y", u"k=x=y"},
      // Unquoted, a leading `=` would read back as part of the key.
      {u"k", u"=x", u"k=\"=x\""},
  };
  for (const Case& c : cases) {
    std::u16string formatted = FormatConnectionPair(c.key, c.value);
    EXPECT_EQ(formatted, c.expected);
    // Whatever was written reads back as the same key and value.
    auto parsed = ConnectionText::Parse(formatted);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Get(c.key), c.value);
  }
}

TEST(ConnectionTextTest, ParsesThePlatformRules) {
  struct Case {
    std::u16string text, key;
    std::optional<std::u16string> expected;
  };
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
  auto repeated = ConnectionText::Parse(u"k=1;j=2;K=3;");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->pairs().size(), 2u);
}

TEST(ConnectionTextTest, RejectsMalformedText) {
  for (std::u16string text : {u"k=\"open", u"k='x'y", u"=v", u"  =v", u"novalue", u"a=1;b"}) {
    EXPECT_FALSE(ConnectionText::Parse(text).has_value()) << std::string(text.begin(), text.end());
  }
  EXPECT_TRUE(ConnectionText::Parse(u"").has_value());
}

TEST(ConnectionTextTest, BuiltTextParsesBackToItsParts) {
  const std::u16string paths[] = {u"/srv/a.db", u"/odd;\"dir'/a.db", u" /spaced ", u"postgresql://h/db"};
  for (const auto& path : paths) {
    auto parsed = ConnectionText::Parse(BuildJetConnectionText(path, u"se;cr'et"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Get(u"Provider"), std::u16string(kJetProvider));
    EXPECT_EQ(parsed->Get(u"Data Source"), path);
    EXPECT_EQ(parsed->Get(u"Jet OLEDB:Database Password"), u"se;cr'et");
  }
}

}  // namespace
}  // namespace quenlor::data
