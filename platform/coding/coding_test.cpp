// The shared encodings: ASCII folding touches nothing but A-Z, hex digits
// of both cases, little-endian pairs that round-trip at every width.
#include "platform/coding/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::platform {
namespace {

TEST(CodingTest, AsciiFoldingTouchesOnlyAToZ) {
  struct Case {
    std::u16string a, b;
    bool equal;
  } cases[] = {
      {u"Microsoft.Jet.OLEDB.4.0", u"MICROSOFT.jet.oledb.4.0", true},
      {u"", u"", true},
      {u"az@[`{", u"AZ@[`{", true},
      {u"@", u"`", false},  // 0x40 and 0x60 differ by 32 but are no letters
      {u"[", u"{", false},
      {u"\u00C9", u"\u00E9", false},  // beyond ASCII nothing folds
      {u"\u0130", u"i", false},       // no locale: the Turkish dotted I stays
      {u"abc", u"abcd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualIgnoringAsciiCase(c.a, c.b), c.equal) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(EqualIgnoringAsciiCase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(EqualIgnoringAsciiCase(std::string("UcAccount"), "ucaccount"));
  EXPECT_FALSE(EqualIgnoringAsciiCase("\xC9", "\xE9"));
  for (int c = 0; c < 0x10000; ++c) {
    const auto unit = static_cast<char16_t>(c);
    const char16_t want = c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : unit;
    ASSERT_EQ(AsciiLower(unit), want) << c;
  }
}

TEST(CodingTest, HexDigitsOfBothCasesAndNothingElse) {
  for (int c = 0; c < 0x10000; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    ASSERT_EQ(HexDigitValue(static_cast<char16_t>(c)), want) << c;
    if (c < 0x100) {
      ASSERT_EQ(HexDigitValue(static_cast<char>(c)), want) << c;
    }
  }
}

// A whole text is one number or nothing: no sign but '-', no blank, no
// trailing character, nothing out of the type's range.
TEST(CodingTest, ParseWholeTakesTheWholeTextOrNothing) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},          {"30000", true, 30000},   {"-7", true, -7},
      {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"", false, 0},          {"+1", false, 0},
      {" 1", false, 0},         {"1 ", false, 0},         {"12ms", false, 0},
      {"1.5", false, 0},        {"0x10", false, 0},       {"-", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 0;
    EXPECT_EQ(ParseWhole(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int64_t wide = 0;
  EXPECT_TRUE(ParseWhole("9007199254740993", wide));
  EXPECT_EQ(wide, 9007199254740993);
  double real = 0;
  EXPECT_TRUE(ParseWhole("-2.5e3", real));
  EXPECT_EQ(real, -2500.0);
  EXPECT_FALSE(ParseWhole("2.5x", real));
  EXPECT_FALSE(ParseWhole(std::string_view(), real));
}

// Every byte is written as two lower-case digits that read back as itself.
TEST(CodingTest, HexBytesAreTwoLowerCaseDigitsThatReadBack) {
  for (int b = 0; b < 0x100; ++b) {
    std::string text = "x";
    AppendHexByte(text, static_cast<unsigned char>(b));
    ASSERT_EQ(text.size(), 3u);
    ASSERT_EQ(HexDigitValue(text[1]) * 16 + HexDigitValue(text[2]), b) << text;
    ASSERT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
  }
}

TEST(CodingTest, HexNumbersStopAtTheFirstNonDigitAndAtTheirLength) {
  struct Case {
    std::u16string text;
    int max_digits;
    int digits;  // -1: too long
    uint32_t value;
    std::u16string rest;
  } cases[] = {
      {u"ff,00", 2, 2, 0xFF, u",00"},
      {u"0A", 2, 2, 0x0A, u""},
      {u"abc", 2, -1, 0, u""},
      {u",1", 2, 0, 0, u",1"},
      {u"", 8, 0, 0, u""},
      {u"FFFFFFFF ", 8, 8, 0xFFFFFFFF, u" "},
      {u"123456789", 8, -1, 0, u""},
      {u"7fG", 8, 2, 0x7F, u"G"},
  };
  for (const Case& c : cases) {
    std::u16string_view s = c.text;
    uint32_t value = 99;
    EXPECT_EQ(TakeHexNumber(s, c.max_digits, value), c.digits)
        << std::string(c.text.begin(), c.text.end());
    if (c.digits >= 0) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(s, c.rest);
    }
  }
}

TEST(CodingTest, LittleEndianPairsRoundTrip) {
  for (uint32_t v :
       {0u, 1u, 0x7Fu, 0x80u, 0xFFu, 0x1234u, 0xFFFFu, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    std::string bytes;
    AppendLe32(bytes, v);
    AppendLe16(bytes, v);
    ASSERT_EQ(bytes.size(), 6u);
    // Lowest byte first, and the 16-bit form keeps only the low half.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), v & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), v >> 24);
    EXPECT_EQ(GetLe32(bytes, 0), v);
    EXPECT_EQ(GetLe16(bytes, 4), v & 0xFFFF);
    EXPECT_EQ(GetLe8(bytes, 1), (v >> 8) & 0xFF);

    std::string page(8, '\x55');
    PutLe32(page, 1, v);
    PutLe16(page, 5, v);
    PutLe8(page, 7, v);
    EXPECT_EQ(page[0], '\x55');  // nothing outside the slots changes
    EXPECT_EQ(page.substr(1, 6), bytes);
    EXPECT_EQ(GetLe8(page, 7), v & 0xFF);

    std::vector<uint8_t> data;
    AppendLe32(data, v);
    EXPECT_EQ(DecodeLe32(data.data()), v);
    unsigned char raw[4];
    EncodeLe32(raw, v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 4), bytes.substr(0, 4));
    EncodeLe16(raw, v);
    EXPECT_EQ(DecodeLe16(raw), v & 0xFFFF);
  }
}

}  // namespace
}  // namespace quenlor::platform
