/*
 * Checks how a Value converts to a 32-bit integer and to text, and which error code a refused
 * conversion raises. The integer conversion runs from a table of inputs and outcomes, while the
 * text conversion is checked case by case. Failing calls are wrapped in a lambda and handed to
 * ErrorCodeOf, whose result is compared with the expected code.
 */
#include "quenlor/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quenlor/error.hpp"
#include "tests/support/error_code.h"

namespace quenlor {
namespace {

// 0 in `code` means the conversion succeeds with `expected`.
struct Int32Case {
  Value value;
  // Ignored when an error code is given; those rows just hold 0.
  int32_t expected;
  int32_t code;
};

TEST(ValueTest, ToInt32FollowsThePlatformRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Halves go to the even neighbour by way of floor: -2.5 floors to -3, which is odd, so it moves
  // up to -2, while -1.5 floors to -2 and stays. The range is checked after rounding, so
  // 2147483647.5 becomes 2147483648 and overflows. Hexadecimal text is a bit pattern, hence
  // &HFFFFFFFF is -1.
  const Int32Case cases[] = {
      {Value::Integer(0), 0, 0},
      {Value::Integer(-999), -999, 0},
      {Value::Integer(2147483647), 2147483647, 0},
      {Value::Integer(-2147483648LL), INT32_MIN, 0},
      {Value::Integer(2147483648LL), 0, kErrOverflow},
      {Value::Real(0.5), 0, 0},
      {Value::Real(1.5), 2, 0},
      {Value::Real(2.5), 2, 0},
      {Value::Real(-1.5), -2, 0},
      {Value::Real(-2.5), -2, 0},
      {Value::Real(2.5000001), 3, 0},
      {Value::Real(2147483647.4), 2147483647, 0},
      {Value::Real(2147483647.5), 0, kErrOverflow},
      {Value::Real(-2147483648.5), INT32_MIN, 0},  // half to even stays in range
      {Value::Real(nan), 0, kErrOverflow},
      {Value::Text(u"42"), 42, 0},
      {Value::Text(u"  -7 "), -7, 0},
      {Value::Text(u"+3"), 3, 0},
      {Value::Text(u"2.5"), 2, 0},
      {Value::Text(u"3.5"), 4, 0},
      {Value::Text(u"1e3"), 1000, 0},
      {Value::Text(u"&h1F"), 31, 0},
      {Value::Text(u"&HFFFFFFFF"), -1, 0},
      {Value::Text(u"&H00000000000000FF"), 255, 0},  // leading zeros count for nothing
      {Value::Text(u"&H100000000"), 0, kErrOverflow},
      {Value::Text(u"&H123456789Z"), 0, kErrOverflow},  // too long before it goes wrong
      {Value::Text(u"&H1G"), 0, kErrTypeMismatch},
      {Value::Text(u"&H"), 0, kErrTypeMismatch},
      {Value::Text(u"&H-1"), 0, kErrTypeMismatch},
      {Value::Text(u"&H\uFF11"), 0, kErrTypeMismatch},  // a full-width digit is no digit
      {Value::Text(u"2147483648"), 0, kErrOverflow},
      {Value::Text(u"99999999999999999999999"), 0, kErrOverflow},
      {Value::Text(u""), 0, kErrTypeMismatch},
      {Value::Text(u"abc"), 0, kErrTypeMismatch},
      {Value::Text(u"12abc"), 0, kErrTypeMismatch},
      {Value::Text(u"inf"), 0, kErrTypeMismatch},
      {Value::Text(u"0x10"), 0, kErrTypeMismatch},
      {Value::Text(u"1e"), 0, kErrTypeMismatch},
      {Value::Text(u"."), 0, kErrTypeMismatch},
      {Value(), 0, kErrTypeMismatch},
      {Value::Blob({1, 2}), 0, kErrTypeMismatch},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, so the loop has to bind by reference; a copy
    // would not lie in the array.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    if (c.code == 0) {
      EXPECT_EQ(c.value.ToInt32(), c.expected);
    } else {
      // The lambda delays the call, so that the exception is thrown inside ErrorCodeOf.
      EXPECT_EQ(testing::ErrorCodeOf([&] { (void)c.value.ToInt32(); }), c.code);
    }
  }
}

TEST(ValueTest, ToTextGivesDecimalTextAndKeepsTextsExactly) {
  EXPECT_EQ(Value::Integer(-123).ToText(), u"-123");
  // A real is written in the shortest form that reads back as the same double.
  EXPECT_EQ(Value::Real(1.5).ToText(), u"1.5");
  // The explicit length keeps the embedded NUL; without it the string would end after the first
  // letter.
  const std::u16string with_nul(u"a\0b", 3);
  EXPECT_EQ(Value::Text(with_nul).ToText(), with_nul);
  // Null and blob have no text form, not even an empty one.
  for (const Value& bad : {Value(), Value::Blob({0})}) {
    EXPECT_EQ(testing::ErrorCodeOf([&] { (void)bad.ToText(); }), kErrTypeMismatch);
  }
}

}  // namespace
}  // namespace quenlor
