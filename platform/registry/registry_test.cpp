// The narrow registry calls over a hive file in a temporary machine root.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "tests/support/temp_root.h"

namespace quenlor::platform {
namespace {

using quenlor::testing::TempRoot;

// Two layers of escaping: four backslashes here are two in the file and one in the value.
// Software\Acme has no section of its own and Empty has one without values, so the tests can tell
// both from a missing key. The bytes of Chinese are UTF-8.
constexpr char kHive[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Acme\\App]\n"
    "\"DbPath\"=\"C:\\\\data\\\\acc.mdb\"\n"
    "@=\"the default\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Blob\"=hex:de,ad,be,ef\n"
    "\"Expand\"=hex(2):25,54,45,4d,50,25,00\n"
    "\"Multi\"=hex(7):61,00,62,00,00\n"
    "\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"NoNul\"=hex(1):61,62,63\n"
    "\"Chinese\"=\"\xE4\xB8\xAD\xE6\x96\x87\\\\\xE8\xB7\xAF\xE5\xBE\x84\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Acme\\Empty]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Acme.Thing\\CLSID]\n"
    "@=\"{00000000-0000-0000-0000-000000000001}\"\n";

class RegistryTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so a test may rewrite the hive without affecting the
  // next.
  void SetUp() override { root_.Write("registry/HKEY_LOCAL_MACHINE.reg", kHive, 0644); }

  // Opens a key, or fails the test.
  HKEY Open(const char* sub) {
    HKEY key = nullptr;
    // EXPECT, not ASSERT, because gtest's fatal checks cannot be used in a function that returns a
    // value. A failed open is recorded and the test goes on with whatever key it got.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_READ, &key), ERROR_SUCCESS) << sub;
    return key;
  }

  TempRoot root_;
};

// Path components must match whole: Ap does not find App. One trailing backslash is accepted,
// while a leading or doubled one is not found. An empty and a null subkey both mean the root
// passed in.
TEST_F(RegistryTest, OpensKeysIgnoringCaseAndRefusesMissingOnes) {
  struct Case {
    const char* sub;
    LONG expected;
  } cases[] = {
      {"Software\\Acme\\App", ERROR_SUCCESS},
      {"SOFTWARE\\acme\\APP", ERROR_SUCCESS},
      {"Software\\Acme\\App\\", ERROR_SUCCESS},
      {"Software\\Acme", ERROR_SUCCESS},  // exists as a parent only
      {"Software\\Acme\\Empty", ERROR_SUCCESS},
      {"", ERROR_SUCCESS},  // the root itself
      {nullptr, ERROR_SUCCESS},
      {"Software\\Acme\\Nope", ERROR_FILE_NOT_FOUND},
      {"Software\\Acme\\Ap", ERROR_FILE_NOT_FOUND},
      {"Software\\\\Acme", ERROR_FILE_NOT_FOUND},
      {"\\Software", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starts as a non-null dummy, so the null check below holds only if the failed open itself
    // cleared the result.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.sub, 0, KEY_READ, &key), c.expected)
        << (c.sub ? c.sub : "(null)");
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
}

TEST_F(RegistryTest, QueriesEachTypeWithItsSize) {
  HKEY key = Open("Software\\Acme\\App");
  struct Case {
    const char* name;
    DWORD type;
    // Given an explicit length where the value contains NULs, as a plain literal would stop at the
    // first. A terminated text counts its NUL: C:\data\acc.mdb is 15 characters, hence 16 bytes.
    std::string bytes;
  } cases[] = {
      {"dbpath", REG_SZ, std::string("C:\\data\\acc.mdb\0", 16)},
      {"", REG_SZ, std::string("the default\0", 12)},
      {nullptr, REG_SZ, std::string("the default\0", 12)},
      {"Count", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"Blob", REG_BINARY, "\xde\xad\xbe\xef"},
      {"Expand", REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},  // not expanded
      {"Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"Big", REG_QWORD, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"NoNul", REG_SZ, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // 99 is none of the expected types, so the check below proves that the call stored the type
    // even without a data buffer.
    DWORD type = 99, size = 0;
    // No buffer: the size needed.
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    // Exactly that size.
    std::vector<BYTE> buffer(size + 4, 0xCC);
    // Goes in as the room offered and comes back as the bytes delivered. The buffer has 4 guard
    // bytes more: for Count, 4 bytes in a buffer of 8, buffer[4] must still be 0xCC.
    DWORD exact = size;
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer.data(), &exact), ERROR_SUCCESS);
    EXPECT_EQ(exact, c.bytes.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + exact), c.bytes);
    EXPECT_EQ(buffer[exact], 0xCC);  // nothing written past the size given
    // One short: ERROR_MORE_DATA, the size needed, the buffer untouched.
    if (size > 0) {
      std::vector<BYTE> small(size - 1 + 1, 0xCC);
      // Offers one byte less than the buffer really has, so a call that copied the whole value
      // anyway would stay in bounds and show up as a changed byte. For Count, 4 bytes are
      // allocated, 3 offered and 4 reported back.
      DWORD short_size = size - 1;
      EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, small.data(), &short_size),
                ERROR_MORE_DATA);
      EXPECT_EQ(short_size, size);
      for (BYTE b : small) EXPECT_EQ(b, 0xCC);
    }
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TextWithoutTerminatorGetsAnUncountedNulWhenThereIsRoom) {
  HKEY key = Open("Software\\Acme\\App");
  BYTE buffer[8];
  // Filled with x so that the NUL at index 3 can only come from the call. Of 8 bytes offered 3 are
  // used, which leaves room for it, yet the size stays 3.
  std::memset(buffer, 'x', sizeof buffer);
  DWORD size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "NoNul", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(buffer, "abc\0", 4), 0);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DefaultValueExistsOnlyWhenSet) {
  HKEY key = Open("Software\\Acme\\Empty");
  DWORD size = 0;
  // Empty and null names both ask for the default value, the @ entry; its absence is an error, not
  // an empty text.
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootIsAViewOfMachineClasses) {
  HKEY key = nullptr;
  // The fixture writes no hive for HKEY_CLASSES_ROOT, so this key has to come from
  // Software\Classes in the machine hive. Case is ignored through the view too.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "acme.thing\\clsid", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char buffer[64];
  DWORD size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                             &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "{00000000-0000-0000-0000-000000000001}");
  RegCloseKey(key);
}

TEST_F(RegistryTest, TextArrivesInTheConfiguredCodePage) {
  const std::u16string path = u"\u4E2D\u6587\\\u8DEF\u5F84";
  for (const char* code_page : {"UTF-8", "GBK", "CP936"}) {
    SCOPED_TRACE(code_page);
    // Written before the key is opened, so each pass must follow the new setting and not the code
    // page of the pass before.
    root_.Write("quenlor.conf", std::string("CodePage = ") + code_page + "\n");
    HKEY key = Open("Software\\Acme\\App");
    char buffer[64];
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "Chinese", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                               &size),
              ERROR_SUCCESS);
    std::string expected = ToCodePage(path, code_page);
    // The size counts bytes after conversion plus the NUL. The path is four Chinese characters and
    // a backslash: 4 * 3 + 1 + 1 = 14 in UTF-8, 4 * 2 + 1 + 1 = 10 in GBK.
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(FromCodePage(buffer, code_page), path);
    RegCloseKey(key);
  }
  // A character GBK lacks is replaced.
  ModifyHiveFile(root_ / "registry/HKEY_LOCAL_MACHINE.reg", HKEY_LOCAL_MACHINE, [](Hive& hive) {
    hive.SetString(u"Software\\Acme\\App", u"Thai", u"a\u0E01b");
  });
  root_.Write("quenlor.conf", "CodePage = GBK\n");
  HKEY key = Open("Software\\Acme\\App");
  char buffer[16];
  DWORD size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "thai", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "a?b");
  // One ? stands for the lost character, so three bytes and the NUL.
  EXPECT_EQ(size, 4u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, HandleKeepsItsSnapshotWhenTheFileIsReplaced) {
  // Opened before the hive changes: this handle must go on giving the old path, and only a key
  // opened afterwards sees the new one.
  HKEY key = Open("Software\\Acme\\App");
  ModifyHiveFile(root_ / "registry/HKEY_LOCAL_MACHINE.reg", HKEY_LOCAL_MACHINE, [](Hive& hive) {
    hive.SetString(u"Software\\Acme\\App", u"DbPath", u"/new/path");
  });
  char buffer[64];
  DWORD size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "DbPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                             &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "C:\\data\\acc.mdb");
  RegCloseKey(key);
  key = Open("Software\\Acme\\App");
  size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "DbPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                             &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "/new/path");
  RegCloseKey(key);
}

TEST_F(RegistryTest, SameSizeRewriteInPlaceIsSeen) {
  // Rewritten through the same inode, within one clock tick: the cache must
  // not hand out the old contents.
  std::string hive(kHive);
  for (char replacement : {'X', 'Y', 'Z'}) {
    std::string changed = hive;
    // Swaps one letter for another in a copy of the original text, so the file's size is the same
    // in every pass and cannot reveal the change.
    changed.replace(changed.find("acc.mdb"), 1, 1, replacement);
    root_.Write("registry/HKEY_LOCAL_MACHINE.reg", changed, 0644);
    HKEY key = Open("Software\\Acme\\App");
    char buffer[64];
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "DbPath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(buffer[8], replacement);
    RegCloseKey(key);
  }
}

TEST(RegistryMissingTest, MissingRootFileOrDirectoryIsNotFoundAndCreatesNothing) {
  TempRoot root;
  // Leaves the machine root pointing at a directory that does not exist, so the hive and its
  // parent directory are both missing.
  std::filesystem::remove_all(root.path());
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Acme", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The root key itself always opens, but holds nothing.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // Neither the opens nor the query may have created the root on the way.
  EXPECT_FALSE(std::filesystem::exists(root.path()));
}

TEST_F(RegistryTest, KeyWithManyValuesBesideAnOverDeepKeyOpensAndQueries) {
  // What each Users creation reads: one key of a hive whose other sections
  // are large (100,000 values, a few deleted again) or beyond the limits.
  std::string hive = kHive;
  hive += "\n[HKEY_LOCAL_MACHINE\\Software\\Acme\\Big]\n";
  for (int i = 0; i < 100000; ++i) hive += "\"v" + std::to_string(i) + "\"=\"x\"\n";
  // "=-" deletes a value, and V17 must hit v17 although the case differs. v99999 is set a second
  // time, and the later line wins.
  hive += "\"V17\"=-\n\"v99999\"=\"last\"\n[HKEY_LOCAL_MACHINE\\Software\\Acme";
  // Each step adds one more level, giving a key 500,000 levels below Software\Acme. It must not
  // stop the other keys of the hive from opening.
  for (int i = 0; i < 500000; ++i) hive += "\\d";
  hive += "]\n\"DbPath\"=\"deep\"\n";
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg", hive, 0644);

  HKEY key = Open("Software\\Acme\\Big");
  char buffer[16];
  DWORD size = sizeof buffer;
  ASSERT_EQ(
      RegQueryValueExA(key, "V99999", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "last");
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key, "v17", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The neighbour of the deleted value is still there, so the deletion took out just the one name.
  EXPECT_EQ(RegQueryValueExA(key, "v18", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  key = Open("Software\\Acme\\App");
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key, "DbPath", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(RegistryHandleTest, BadHandlesAndArguments) {
  TempRoot root;
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle has to be recognised and reported as invalid, both by a second close and by
  // the query below.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed twice
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  HKEY written = reinterpret_cast<HKEY>(1);
  // The same root opened for reading above, so the refusal is due to the access asked for. The
  // result is cleared here as well.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, 0x20006 /* write */, &written),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(written, nullptr);
}

}  // namespace
}  // namespace quenlor::platform
