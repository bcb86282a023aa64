/*
 * Pins down the on-disk form of the locator file: two 2048-byte records, the sub key first and the
 * value name second. One test writes a file and checks raw bytes, permissions and decoded texts.
 * Another cuts a single image to several sizes and requires three ways of reading it to agree. The
 * last checks that opening a missing path or a directory fails without side effects.
 */
#include "dll/Quenlor/locator/locator_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "tests/support/temp_root.h"

namespace quenlor::locator {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LocatorFileTest, WrittenFileHasTheExactLayout) {
  testing::TempRoot root;
  const std::string path = LocatorPath(root / "system32");
  EXPECT_EQ(path, root.path() + "/system32/zvUserdbInfo.uqf");
  std::filesystem::create_directories(root / "system32");
  WriteLocatorFile(path, u"Software\\Quenlor", u"DatabasePath");

  const std::string bytes = ReadAll(path);
  // Fatal on purpose: the checks below index up to byte 2048, which a shorter file would not have.
  ASSERT_EQ(bytes.size(), 4096u);
  // Record 1 starts with its length, little-endian.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 16);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0);
  // A record is 1024 two-byte elements, so record 2 starts at 2 * 1024 = 2048; "DatabasePath" has
  // 12 characters.
  EXPECT_EQ(static_cast<uint8_t>(bytes[2048]), 12);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  LocatorFile file;
  ASSERT_TRUE(file.Open(path).ok());
  encoding::Record a, b;
  ASSERT_TRUE(file.ReadRecord(1, a));
  ASSERT_TRUE(file.ReadRecord(2, b));
  EXPECT_EQ(encoding::DecodeRecord(a), u"Software\\Quenlor");
  EXPECT_EQ(encoding::DecodeRecord(b), u"DatabasePath");

  // Writing again replaces the file whole, leaving no temporary behind.
  WriteLocatorFile(path, u"Software\\Other", u"");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "system32"), {}), 1);
  // The length element plus 1023 characters would fill all 1024 elements, and that is already
  // refused.
  EXPECT_THROW(WriteLocatorFile(path, std::u16string(1023, u'x'), u"v"), std::exception);
}

TEST(LocatorFileTest, ShortFilesReadAsZeros) {
  // Encoding draws random numbers, so every case must cut this one image; encoding again could
  // give other bytes.
  const std::string full = LocatorBytes(encoding::EncodeRecord(u"Software\\X"), encoding::EncodeRecord(u"DbPath"));
  struct Case {
    size_t size;
    bool first_intact;
    bool second_zero;
  };
  const Case cases[] = {
      {0, false, true}, {1, false, true}, {2047, false, true}, {2048, true, true},
      {3001, true, false}, {4096, true, false}, {5000, true, false},
  };
  testing::TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes = full.substr(0, c.size < full.size() ? c.size : full.size());
    bytes.resize(c.size, '\x7f');  // bytes after the second record are never read
    root.Write("loc", bytes);
    LocatorFile file;
    ASSERT_TRUE(file.Open(root / "loc").ok());
    encoding::Record a, b;
    // Nonzero filler shows whether a read leaves elements past the end of the file untouched
    // instead of zeroing them.
    a.fill(9), b.fill(9);
    ASSERT_TRUE(file.ReadRecord(1, a));
    ASSERT_TRUE(file.ReadRecord(2, b));
    // Both records in one read are the same records.
    encoding::Record both_a, both_b;
    both_a.fill(9), both_b.fill(9);
    ASSERT_TRUE(file.ReadRecords(both_a, both_b));
    EXPECT_EQ(both_a, a);
    EXPECT_EQ(both_b, b);
    encoding::Record parsed_a, parsed_b;
    ParseLocatorBytes(bytes, parsed_a, parsed_b);
    EXPECT_EQ(parsed_a, a);
    EXPECT_EQ(parsed_b, b);
    for (size_t i = 0; i < 1024; ++i) {
      size_t byte = 2 * i;
      int16_t expected = 0;
      // With size 2047, element 1023 starts at byte 2046 and its high byte 2047 is missing, so
      // only the low byte counts.
      if (byte + 1 < c.size) {
        expected = static_cast<int16_t>(static_cast<uint8_t>(full[byte]) | (static_cast<uint8_t>(full[byte + 1]) << 8));
      } else if (byte < c.size) {
        expected = static_cast<uint8_t>(full[byte]);  // the missing high byte is zero
      }
      ASSERT_EQ(a[i], expected) << i;
    }
    if (c.first_intact) {
      EXPECT_EQ(encoding::DecodeRecord(a), u"Software\\X");
    }
    if (c.second_zero) {
      EXPECT_EQ(b, encoding::Record{});
    }
    // At size 3001 record 2 has only 953 of its bytes, neither all zero nor whole, so that case
    // checks only that the readers agree.
    if (c.size >= 4096) {
      EXPECT_EQ(encoding::DecodeRecord(b), u"DbPath");
    }
  }
}

TEST(LocatorFileTest, MissingFileIsNotCreated) {
  testing::TempRoot root;
  LocatorFile file;
  // Here the parent directory is missing too; both situations must give the same code.
  EXPECT_EQ(file.Open(root / "system32/zvUserdbInfo.uqf").code(), platform::fs::Code::kNotFound);
  EXPECT_EQ(file.Open(root / "nofile").code(), platform::fs::Code::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(root / "nofile"));
  // A directory in the file's place is refused when it is opened.
  std::filesystem::create_directories(root / "dir");
  EXPECT_EQ(file.Open(root / "dir").code(), platform::fs::Code::kNotRegular);
  EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace quenlor::locator
