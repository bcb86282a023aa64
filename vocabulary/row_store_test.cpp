#include "vocabulary/row_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenlor {
namespace {

TEST(RowStoreTest, EveryValueComesBackAsItWent) {
  const std::vector<Value> values = {
      Value(),
      Value::Integer(0),
      Value::Integer(-1),
      Value::Integer(300),
      Value::Integer(std::numeric_limits<int64_t>::min()),
      Value::Integer(std::numeric_limits<int64_t>::max()),
      Value::Real(-0.5),
      Value::Real(1e300),
      Value::Text(u""),
      Value::Text(u"user0000042"),
      Value::Text(u"caf\u00e9 \u00ff"),
      Value::Text(u"\u666e\u901a\u7528\u6237"),
      Value::Text(u"\U0001F600 and \u0100"),
      Value::Text(std::u16string(u"a\0b", 3)),
      Value::Text(u"lone \xD800 surrogate"),
      Value::Blob({}),
      Value::Blob({0, 1, 255}),
      Value::Text(std::u16string(300000, u'x')),  // larger than a block
  };
  RowStore store;
  store.SetColumns({u"only"});
  for (const Value& v : values) {
    store.Add(v);
    store.EndRow();
  }
  store.EndRow();  // a row with no values
  for (const Value& v : values) store.Add(v);
  store.EndRow();
  ASSERT_EQ(store.RowCount(), values.size() + 2);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(store.ValueCount(i), 1u);
    EXPECT_EQ(store.Get(i, 0), values[i]) << i;
    EXPECT_EQ(store.Get(values.size() + 1, i), values[i]) << i;
  }
  EXPECT_EQ(store.ValueCount(values.size()), 0u);
  // A text reads back as the same text into a reused buffer; anything else
  // is not one and leaves the buffer as it was.
  std::u16string buffer = u"left over from before, longer than most";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::u16string before = buffer;
    const bool text = values[i].type() == Value::Type::kText;
    EXPECT_EQ(store.TextAt(i, 0, buffer), text) << i;
    EXPECT_EQ(buffer, text ? values[i].text() : before) << i;
  }
}

// A store is reused by Clear (a login refills the same one): afterwards it
// must read exactly as a new store filled the same way, whether what it
// held before fitted its first block or not.
TEST(RowStoreTest, AClearedStoreReadsAsANewOne) {
  struct Fill {
    const char* what;
    std::vector<std::vector<Value>> rows;
  };
  const Value big = Value::Text(std::u16string(70000, u'y'));
  const Fill fills[] = {
      {"one short row", {{Value::Integer(7), Value::Text(u"user0000042"), Value::Text(u"secret")}}},
      {"rows past the first block", {{big, Value::Integer(1)}, {big}, {big, Value::Text(u"caf\u00e9")}, {big}}},
      {"two rows", {{Value::Text(u"\u666e\u901a"), Value()}, {Value::Real(2.5)}}},
      {"nothing", {}},
      {"one short row again", {{Value::Integer(7), Value::Text(u"user0000042"), Value::Text(u"secret")}}},
  };
  RowStore reused;
  for (const Fill& fill : fills) {
    reused.Clear();
    EXPECT_EQ(reused.RowCount(), 0u) << fill.what;
    EXPECT_TRUE(reused.columns().empty()) << fill.what;
    RowStore fresh;
    for (RowStore* store : {&reused, &fresh}) {
      store->SetColumns({u"a", u"b", u"c"});
      for (const auto& row : fill.rows) {
        for (const Value& v : row) store->Add(v);
        store->EndRow();
      }
    }
    ASSERT_EQ(reused.RowCount(), fill.rows.size()) << fill.what;
    EXPECT_EQ(reused.columns(), fresh.columns()) << fill.what;
    for (size_t r = 0; r < fill.rows.size(); ++r) {
      ASSERT_EQ(reused.ValueCount(r), fill.rows[r].size()) << fill.what;
      for (size_t c = 0; c < fill.rows[r].size(); ++c) {
        EXPECT_EQ(reused.Get(r, c), fill.rows[r][c]) << fill.what << " row " << r << " value " << c;
        EXPECT_EQ(reused.Get(r, c), fresh.Get(r, c)) << fill.what;
      }
    }
  }
}

TEST(RowStoreTest, Utf8IsTakenOnlyWhereTheEngineWouldConvertItAsItself) {
  struct Case {
    std::string utf8;
    bool taken;
    // Compared only when the text is taken.
    std::u16string text;
  };
  const Case cases[] = {
      {"plain", true, u"plain"},
      {"caf\xC3\xA9", true, u"caf\u00e9"},
      {"\xE6\x99\xAE", true, u"\u666e"},
      {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
      {"\xC0\xAF", false, u""},          // overlong
      {"\xED\xA0\x80", false, u""},      // an encoded surrogate
      {"\xEF\xBF\xBE", false, u""},      // U+FFFE
      {"\xE6\x99", false, u""},          // cut short
      {"\x80", false, u""},              // a lone continuation byte
      {"\xF4\x90\x80\x80", false, u""},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    RowStore store;
    EXPECT_EQ(store.AddUtf8Text(c.utf8), c.taken) << c.utf8;
    // The row is closed after a refusal too, so that a value count of 0 shows nothing was left
    // pending.
    store.EndRow();
    if (c.taken) {
      EXPECT_EQ(store.Get(0, 0), Value::Text(c.text)) << c.utf8;
    } else {
      EXPECT_EQ(store.ValueCount(0), 0u) << "a refused text was kept";
    }
  }
}

TEST(RowStoreTest, AHashedRowTakesAboutItsOwnBytes) {
  // The form of a row of the account table with a password hash.
  const std::string hash(97, 'h');
  RowStore store;
  constexpr int kRows = 20000;
  for (int i = 0; i < kRows; ++i) {
    store.AddInteger(i + 1);
    // The number keeps seven digits up to 1019999, so every name takes 11 bytes.
    store.AddUtf8Text("user" + std::to_string(1000000 + i));
    store.AddUtf8Text(hash);
    store.AddInteger(7);
    store.AddUtf8Text("\xE6\x99\xAE\xE9\x80\x9A\xE7\x94\xA8\xE6\x88\xB7");
    store.AddInteger(1);
    store.EndRow();
  }
  // 97 + 11 + 12 bytes of text, a few of numbers and tags, a row pointer.
  EXPECT_LT(store.HeldBytes() / kRows, 160u);
}

}  // namespace
}  // namespace quenlor
