// Code page conversion: the UTF-8 path, iconv code pages, replacements.
#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::platform {
namespace {

// Checks the conversions through the public interface alone, against fixed tables of text and
// bytes. A shared helper takes four texts into a code page and back, and the tests run it under
// one name after another. The tables then cover what cannot survive that trip: characters the
// target lacks, bytes the source does not define, and surrogates without a partner. The tests
// share no data and need no order.
void ExpectRoundTrips(const char* code_page) {
  SCOPED_TRACE(code_page);
  // The last text needs its length of 3: built from the pointer alone it would end at the NUL and
  // hold only "a".
  const std::u16string texts[] = {u"", u"C:\\data\\acc.mdb", u"\u4E2D\u6587\u8DEF\u5F84\\x",
                                  std::u16string(u"a\0b", 3)};
  // An unknown name converts as UTF-8 both ways and would still round-trip, so the name itself
  // must be checked too.
  EXPECT_TRUE(IsKnownCodePage(code_page));
  for (const std::u16string& text : texts) {
    EXPECT_EQ(FromCodePage(ToCodePage(text, code_page), code_page), text);
  }
}

// GB18030 on its own: not every system has it (Wine lacks it).
TEST(CodePageTest, RoundTripsInGb18030) { ExpectRoundTrips("GB18030"); }

TEST(CodePageTest, RoundTripsInEachCodePage) {
  for (const char* code_page : {"UTF-8", "utf8", "GBK", "CP936", "936"}) ExpectRoundTrips(code_page);
  // Exact bytes show which encoding was used, which a round trip cannot: two bytes a character in
  // GBK, three in UTF-8.
  EXPECT_EQ(ToCodePage(u"\u4E2D\u6587", "GBK"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(ToCodePage(u"\u4E2D\u6587", "UTF-8"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_FALSE(IsKnownCodePage("NO-SUCH-PAGE"));
  EXPECT_TRUE(IsUtf8CodePage("CP65001"));
  EXPECT_FALSE(IsUtf8CodePage("GBK"));
}

TEST(CodePageTest, ReplacesWhatCannotBeConverted) {
  struct Case {
    std::u16string text;
    const char* code_page;
    std::string expected;
  } to_cases[] = {
      {u"a\u0E01b", "GBK", "a?b"},                        // Thai is not in GBK
      {u"a\U0001F600b", "GBK", "a?b"},                    // a surrogate pair: one "?"
      {std::u16string(u"a\xD800" u"b"), "GBK", "a?b"},   // a lone surrogate
      {std::u16string(u"a\xD800" u"b"), "UTF-8", "a\xEF\xBF\xBD" "b"},
      {u"\U0001F600", "UTF-8", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : to_cases) {
    EXPECT_EQ(ToCodePage(c.text, c.code_page), c.expected) << c.code_page;
  }
  // Each with the offset of the first invalid byte, which importers refuse.
  constexpr size_t kAllValid = std::string_view::npos;
  // `first_invalid` counts source bytes, not UTF-16 units: in D6 D0 FF 7A the first two bytes make
  // one character, so the bad byte is at 2 while its U+FFFD stands at index 1.
  struct FromCase {
    std::string bytes;
    const char* code_page;
    std::u16string expected;
    size_t first_invalid;
  } from_cases[] = {
      {"a\xFF" "b", "UTF-8", u"a\uFFFDb", 1},
      {"\xC0\xAF", "UTF-8", u"\uFFFD\uFFFD", 0},              // overlong
      {"\xED\xA0\x80", "UTF-8", u"\uFFFD\uFFFD\uFFFD", 0},    // an encoded surrogate
      {"\xE4\xB8", "UTF-8", u"\uFFFD\uFFFD", 0},              // cut short
      {"\xF0\x9F\x98\x80", "UTF-8", u"\U0001F600", kAllValid},
      {"a\xD6", "GBK", u"a\uFFFD", 1},                        // cut short
      {"\xD6\xD0\xFFz", "GBK", u"\u4E2D\uFFFDz", 2},
      {"caf\xE9", "CP1252", u"caf\u00E9", kAllValid},
      {"caf\xE9", "UTF-8", u"caf\uFFFD", 3},
  };
  for (const FromCase& c : from_cases) {
    EXPECT_EQ(FromCodePage(c.bytes, c.code_page), c.expected) << c.code_page;
    EXPECT_EQ(FirstInvalidByte(c.bytes, c.code_page), c.first_invalid) << c.code_page << " " << c.bytes;
  }
}

TEST(CodePageTest, ALoneSurrogateIsFoundWhereverItIs) {
  struct Case {
    std::u16string text;
    bool lone;
  };
  const Case cases[] = {
      {u"", false},
      {u"plain", false},
      {u"\U0001F600", false},
      {u"a\U0001F600b\U0001F601", false},
      {std::u16string(1, u'\xD800'), true},
      {std::u16string(1, u'\xDC00'), true},
      {u"x" + std::u16string(1, u'\xDBFF'), true},
      {std::u16string(1, u'\xDC00') + std::u16string(1, u'\xD800'), true},  // the wrong order
  };
  for (const Case& c : cases) {
    std::string utf8;
    EXPECT_EQ(HasLoneSurrogate(c.text), c.lone);
    // The strict conversion must fail for exactly the texts the search flags; `utf8` is not
    // compared, being unspecified after a failure.
    EXPECT_EQ(Utf16ToUtf8Strict(c.text, utf8), !c.lone);
  }
}

}  // namespace
}  // namespace quenlor::platform
