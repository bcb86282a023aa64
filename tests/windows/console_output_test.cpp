// Where quenlor.exe's console output cuts the UTF-8 it has buffered: never
// inside a character, so that one whose bytes arrive in two writes is
// written whole once the rest comes.
#include <gtest/gtest.h>

#include <string_view>

#include "tools/quenlor/win32/console_output.h"

namespace quenlor::cli {
namespace {

TEST(ConsoleOutputTest, TheWholePrefixEndsOnACharacterBoundary) {
  struct Case {
    std::string_view bytes;
    size_t whole;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},                  // the first byte of "ä"
      {"a\xC3\xA4", 3},              // "aä"
      {"\xE4\xB8", 0},               // two bytes of "中"
      {"x\xE4\xB8\xAD", 4},          // "x中"
      {"\xF0\x9F\x98", 0},           // three bytes of a four-byte character
      {"\xF0\x9F\x98\x80", 4},       // the character whole
      {"ab\xF0\x9F\x98\x80\xE4", 6}, // a whole one, then the start of another
      {"\x80\x80", 2},               // continuation bytes alone start nothing
      {"a\xF8", 2},                  // a byte that starts no sequence
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\x80", 9},  // more than four trailing bytes to look at
  };
  for (const Case& c : cases) EXPECT_EQ(WholeUtf8Prefix(c.bytes), c.whole) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quenlor::cli
