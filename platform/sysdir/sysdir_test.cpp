// The system directory call and its buffer rules.
#include "platform/sysdir/sysdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/codepage/codepage.h"
#include "tests/support/temp_root.h"

namespace quenlor::platform {
namespace {

using quenlor::testing::TempRoot;

// Filling the buffer with 'x' makes a stray write visible. A path of length L needs L + 1 bytes,
// so size L is refused and L + 1 accepted.
TEST(SysdirTest, BufferRules) {
  TempRoot root;
  const std::string dir = root / "system32";
  const uint32_t length = static_cast<uint32_t>(dir.size());
  char buffer[512];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetSystemDirectoryA(nullptr, 0), length + 1);
  EXPECT_EQ(GetSystemDirectoryA(buffer, length), length + 1);  // no room for the NUL
  EXPECT_EQ(buffer[0], 'x');                                   // nothing copied
  EXPECT_EQ(GetSystemDirectoryA(buffer, length + 1), length);
  EXPECT_EQ(std::string(buffer), dir);
  // A larger size still returns the path's length, not the size offered; the temporary path must
  // be under 255 bytes for this to hold.
  EXPECT_EQ(GetSystemDirectoryA(buffer, 255), length);
}

TEST(SysdirTest, SettingOverridesAndIsReadInTheCodePage) {
  TempRoot root;
  char buffer[512];
  // Each rewrite must show in the very next call, so a stale cached result would fail here.
  root.Write("quenlor.conf", "SystemDirectory = /srv/win/sys\n");
  ASSERT_GT(GetSystemDirectoryA(buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "/srv/win/sys");
  root.Write("quenlor.conf", "SystemDirectory = drive_c/windows\n");
  ASSERT_GT(GetSystemDirectoryA(buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), root / "drive_c/windows");
  root.Write("quenlor.conf",
             "CodePage = GBK\nSystemDirectory = /srv/\xE4\xB8\xAD\xE6\x96\x87\n");
  // Two characters take six bytes in UTF-8 but four in GBK, so n is 5 + 4 = 9.
  uint32_t n = GetSystemDirectoryA(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), "/srv/\xD6\xD0\xCE\xC4");
}

TEST(SysdirTest, NoAbsoluteDirectoryGivesZero) {
  TempRoot root;
  ::setenv("QUENLOR_ROOT", "relative/root", 1);
  // The call must return before copying, leaving this text whole.
  char buffer[64] = "untouched";
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "untouched");
}

}  // namespace
}  // namespace quenlor::platform
