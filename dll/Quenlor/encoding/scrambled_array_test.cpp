/*
 * Checks the scrambled array format by encoding texts and decoding them again. An encoded array
 * holds the text's length n, then n scrambled units, the key at position n + 1, and filler to the
 * end. ExpectLayout reads those positions from the raw data, so an error shared by encoder and
 * decoder cannot hide behind a round trip. The remaining tests cover partial writes on failure,
 * array shapes, hand-made lengths and the fixed-size Record.
 */
#include "dll/Quenlor/encoding/scrambled_array.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "quenlor/error.hpp"
#include "quenlor/int16_array.hpp"
#include "tests/support/error_code.h"

namespace quenlor::encoding {
namespace {

constexpr int16_t kFixedKey = 0x1234;
int16_t FixedRandom() { return kFixedKey; }

std::u16string Repeat(size_t n, char16_t unit = u'a') { return std::u16string(n, unit); }

// Checks the layout position by position and that the text reads back.
void ExpectLayout(const Int16Array& array, const std::u16string& text) {
  // Positions count from 0 whatever the lower bound. The array must hold at least n + 2 elements,
  // or the key read below runs past its end.
  const int16_t* e = array.data();
  const size_t n = text.size();
  ASSERT_EQ(e[0], static_cast<int16_t>(n));
  const int16_t key = e[n + 1];
  ASSERT_GE(key, 1);
  for (size_t i = 0; i < n; ++i) {
    // Both sides are cut to 16 bits because ~ works on int: for unit 0x8000 and key 1 it gives
    // 0xFFFF7FFE, while the element holds 0x7FFE.
    ASSERT_EQ(static_cast<uint16_t>(e[i + 1]), static_cast<uint16_t>(~(text[i] ^ key))) << i;
  }
  for (size_t p = n + 2; p < array.size(); ++p) ASSERT_GE(e[p], 1) << p;  // filler: 1 ... 32767
}

TEST(ScrambledArrayTest, RoundTripsWhateverTheLowerBound) {
  struct Case {
    std::u16string text;
    uint32_t count;
    int32_t lower;
  };
  const std::u16string cjk = u"\u7528\u6237\u6570\u636e";
  // The NUL is added as a counted string, since converting a literal stops at its first NUL.
  const Case cases[] = {
      {u"", 1024, 0},
      {u"", 2, 0},
      {u"Software\\Quenlor", 1024, 0},
      {cjk + std::u16string(1, u'\0') + u"\uFFFF\u8000\x7FFF", 1024, 0},
      {u"DatabasePath", 1024, 1},
      {u"DbPath", 40, -7},
      {u"ab", 10, -32768},
      {u"ab", 10, 32757},  // upper bound 32766: the largest that does not overflow
      {u"", 32767, 0},
      {Repeat(1022), 1024, 0},  // the key lands in the last element; no filler
      {Repeat(1022, u'\u4e2d'), 1024, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.text.size() << " count=" << c.count << " lower=" << c.lower);
    Int16Array array(c.count, c.lower);
    CharToDBCSExt(c.text, array);
    ExpectLayout(array, c.text);
    EXPECT_EQ(DBCSExtToChar(array), c.text);
  }
}

TEST(ScrambledArrayTest, FailuresKeepWhatWasWritten) {
  struct Case {
    const char* name;
    size_t length;  // of a text of 'a's, whose scrambled units are never 0
    uint32_t count;
    int32_t lower;
    int32_t error;
    size_t written;  // leading elements holding new values
  };
  // Elements are written in order until the index would pass 32767, so lower bound 32760 leaves
  // 32767 - 32760 + 1 = 8 of them and lower bound -1 leaves 32769. With an upper bound of exactly
  // 32767 the whole array is filled and the call still overflows. A lower bound or length outside
  // 16 bits fails before the first write.
  const Case cases[] = {
      {"1023 units in 1024", 1023, 1024, 0, kErrSubscriptOutOfRange, 1024},
      {"too short for the key", 3, 3, 0, kErrSubscriptOutOfRange, 3},
      {"no elements", 1, 0, 0, kErrSubscriptOutOfRange, 0},
      {"lower bound at 32767", 2, 5, 32767, kErrOverflow, 1},
      {"upper bound past 32767", 2, 10, 32760, kErrOverflow, 8},
      {"upper bound 32767", 1, 32768, 0, kErrOverflow, 32768},
      {"upper bound 32767, lower 1", 1, 32767, 1, kErrOverflow, 32767},
      {"lower bound below 16 bits", 1, 4, -32769, kErrOverflow, 0},
      {"lower bound above 16 bits", 1, 4, 32768, kErrOverflow, 0},
      {"text of 32768 units", 32768, 40000, 0, kErrOverflow, 0},
      {"text of 32767 units", 32767, 40000, 0, kErrOverflow, 32768},
      {"text of 32766 units", 32766, 40000, 0, kErrOverflow, 32768},
      {"text of 32766 units, lower -1", 32766, 40000, -1, kErrOverflow, 32769},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Int16Array array(c.count, c.lower);
    const std::optional<Error> error =
        testing::RaisedError([&] { CharToDBCSExt(Repeat(c.length), array, FixedRandom); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), c.error);
    EXPECT_STREQ(error->description(),
                 c.error == kErrOverflow ? "Overflow" : "Subscript out of range");
    // Counting up to the first zero works because no written value is 0: length, key and filler
    // are at least 1, and 'a' ^ key has its top bit clear, which ~ then sets.
    size_t written = 0;
    while (written < array.size() && array.data()[written] != 0) ++written;
    EXPECT_EQ(written, c.written);
    for (size_t p = written; p < array.size(); ++p) ASSERT_EQ(array.data()[p], 0) << p;
  }
}

TEST(ScrambledArrayTest, UnallocatedAndMultiDimensionalArraysAreOutOfRange) {
  Int16Array unallocated;
  Int16Array two_d = Int16Array::WithBounds({{4, 0}, {4, 0}});
  for (Int16Array* array : {&unallocated, &two_d}) {
    EXPECT_EQ(testing::ErrorCodeOf([&] { CharToDBCSExt(u"x", *array); }), kErrSubscriptOutOfRange);
    for (size_t p = 0; p < array->size(); ++p) EXPECT_EQ(array->data()[p], 0);
    EXPECT_EQ(testing::ErrorCodeOf([&] { DBCSExtToChar(*array); }), kErrSubscriptOutOfRange);
  }
}

TEST(ScrambledArrayTest, DecodesHandMadeArrays) {
  struct Case {
    const char* name;
    int16_t length;
    std::optional<int32_t> error;
  };
  // The key's index n + 1 has to fit in 16 bits as well as in 0 ... 1023, so 32767 overflows while
  // 1023 is only out of range. With n = -1 there are no units to unscramble, hence the empty text.
  const Case cases[] = {
      {"all zeros", 0, std::nullopt},
      {"n = -1 reads the key from position 0", -1, std::nullopt},
      {"n = -2 puts the key before the array", -2, kErrSubscriptOutOfRange},
      {"n = 1023 puts the key past the end", 1023, kErrSubscriptOutOfRange},
      {"n = 32767 puts the key beyond 16 bits", 32767, kErrOverflow},
      {"n = -32768", -32768, kErrSubscriptOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record{};
    record[0] = c.length;
    if (!c.error) {
      EXPECT_EQ(DecodeRecord(record), u"");
      continue;
    }
    EXPECT_EQ(testing::ErrorCodeOf([&] { DecodeRecord(record); }), *c.error);
  }
}

TEST(ScrambledArrayTest, RecordsHoldUpTo1022Units) {
  // 1022 is the 1024 elements of a record less the length and the key.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1022}}) {
    Record record = EncodeRecord(Repeat(n, u'\u00e9'));
    EXPECT_EQ(DecodeRecord(record), Repeat(n, u'\u00e9'));
  }
  EXPECT_THROW(EncodeRecord(Repeat(1023)), Error);
  // Key and filler are drawn afresh: the same text encodes differently, but
  // its length element is always the same.
  Record first = EncodeRecord(u"Software\\Quenlor");
  Record second = EncodeRecord(u"Software\\Quenlor");
  EXPECT_EQ(first[0], second[0]);
  // The two could match only if all 1007 elements after the 16 units, key and filler, were drawn
  // alike.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace quenlor::encoding
