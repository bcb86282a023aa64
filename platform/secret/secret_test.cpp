/*
 * Checks that a secret has one owner and leaves no text behind when it is moved, cut or taken from
 * a plain string, and that the secret conversions agree with the plain ones.
 */
#include "platform/secret/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/codepage/codepage.h"

namespace quenlor::platform {
namespace {

TEST(SecretTest, OneOwnerOfItsTextAndNoTailLeftBehind) {
  Secret a("s3cret-password");
  EXPECT_EQ(a.view(), "s3cret-password");
  EXPECT_EQ(a.c_str()[a.size()], '\0');

  Secret copy = a.Copy();
  EXPECT_NE(copy.data(), a.data());
  EXPECT_EQ(copy.view(), a.view());

  const char* buffer = a.data();
  Secret moved = std::move(a);
  EXPECT_EQ(moved.data(), buffer);  // handed over, not copied
  EXPECT_TRUE(a.empty());
  // The buffer has gone, so this reads the shared empty terminator.
  EXPECT_EQ(a.c_str()[0], '\0');

  // Cutting wipes what was cut, inside the buffer that stays.
  moved.truncate(6);
  EXPECT_EQ(moved.view(), "s3cret");
  // 15 characters cut to 6 leave 9 to be zero.
  EXPECT_EQ(std::string(moved.data() + 6, 9), std::string(9, '\0'));

  // Growing keeps the text whole across reallocations.
  Secret grown;
  std::string expected;
  // Capacity doubles from 1 to 256, so the text moves through nine buffers.
  for (int i = 0; i < 200; ++i) {
    grown.push_back(static_cast<char>('a' + i % 26));
    expected.push_back(static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(grown.view(), expected);
}

TEST(SecretTest, ConversionsMatchThePlainOnes) {
  // The last text is a lone surrogate, which is not valid UTF-16.
  const std::u16string texts[] = {u"", u"pw", u"p\u00e4ss\u5bc6\u7801\U0001F511", std::u16string(1, u'\xD800')};
  for (const std::u16string& text : texts) {
    EXPECT_EQ(Utf16ToUtf8Secret(text).view(), Utf16ToUtf8(text));
    const std::string utf8 = Utf16ToUtf8(text);
    EXPECT_EQ(Utf8ToUtf16Secret(utf8).view(), Utf8ToUtf16(utf8));
    Secret strict;
    std::string plain;
    EXPECT_EQ(Utf16ToUtf8Strict(text, strict), Utf16ToUtf8Strict(text, plain));
  }
  // A plain string handed over is wiped, not just emptied.
  std::string plain = "wipe me, the whole of me";
  // TakeSecret binds a reference, so its wipe, not the move, empties the string.
  Secret taken = TakeSecret(std::move(plain));
  EXPECT_EQ(taken.view(), "wipe me, the whole of me");
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(std::string(plain.data(), 24), std::string(24, '\0'));
}

}  // namespace
}  // namespace quenlor::platform
