// .reg text in both standard forms, the hive file form, and hive files
// written under a lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace quenlor::platform {
namespace {

using quenlor::testing::TempRoot;

using Hives = std::map<HKEY, Hive>;

// Applies the text to a fresh set of hives. The callback answers with hives[root], so a root gets
// an empty Hive when the parser first asks for it, and std::map keeps that reference valid while
// other roots are added.
Hives Parse(std::string_view text, const std::string& code_page = "UTF-8") {
  Hives hives;
  ApplyRegText(text, code_page, [&hives](HKEY root) -> Hive& { return hives[root]; });
  return hives;
}

// A literal converted to string_view ends at its first NUL, so data with zero bytes needs an
// explicit length, as in string_view("\x2a\0\0\0", 4).
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Low byte first: U+6570 gives 70,65. No terminator is added, so expected string data must bring
// its own NUL.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// A version 5 file: UTF-16LE with its byte-order mark.
std::string Version5(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (uint8_t b : Utf16Bytes(text)) out.push_back(static_cast<char>(b));
  return out;
}

// Looks under HKEY_LOCAL_MACHINE and gives nullptr when the hive, the key or the value is missing,
// so callers assert on the result before they read through it. The pointer leads into `hives` and
// is good for as long as that map is.
const RegValue* Value(const Hives& hives, std::u16string_view key, std::u16string_view name) {
  auto it = hives.find(HKEY_LOCAL_MACHINE);
  if (it == hives.end()) return nullptr;
  const RegKeyNode* node = it->second.FindKey(key);
  return node == nullptr ? nullptr : node->FindValue(name);
}

TEST(RegTextTest, ParsesEveryValueFormInBothForms) {
  // The same content, as REGEDIT4 in GBK and as version 5 with CRLF.
  const std::u16string body =
      u"[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n"
      u"\"Path\"=\"C:\\\\\u6570\u636E\\\\a \\\"q\\\".mdb\"\r\n"
      u"@=\"default\"\r\n"
      u"\"N\"=dword:0000002A\r\n"
      u"\"Bin\"=hex:00,ff,\\\r\n"
      u"    10\r\n"
      u"\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      u"\"None\"=hex(0):\r\n"
      u"; a comment\r\n"
      u"\r\n";
  // The root name is in lower case here, so the parser has to match root names ignoring case as
  // well.
  const std::u16string classes = u"[hkey_classes_root\\Acme.Thing]\r\n@=\"thing\"\r\n";
  // In REGEDIT4 text the bytes of hex(2) and hex(7) are in the code page: 25,41,25,00 is "%A%" and
  // its NUL, which must be widened to 8 bytes of UTF-16LE. These two lines follow the blank line
  // that ends `body` and still belong to the Acme key, so a blank line does not close a section.
  const std::string gbk_text =
      "REGEDIT4\r\n" + ToCodePage(body, "GBK") +
      "\"Exp\"=hex(2):25,41,25,00\r\n\"Multi\"=hex(7):" +
      // "数" in GBK is CA,FD; then NUL, "b", NUL, NUL.
      "ca,fd,00,62,00,00\r\n" + ToCodePage(classes, "GBK");
  // The same two values again, this time already UTF-16LE in the text, so they are stored as
  // written. Both forms must end up with identical data.
  const std::string v5_text =
      Version5(u"Windows Registry Editor Version 5.00\r\n" + body +
               u"\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
               u"\"Multi\"=hex(7):70,65,00,00,62,00,00,00,00,00\r\n" + classes);
  for (const auto& [text, code_page] : {std::pair{gbk_text, std::string("GBK")},
                                        std::pair{v5_text, std::string("UTF-8")}}) {
    SCOPED_TRACE(code_page);
    Hives hives = Parse(text, code_page);
    const std::u16string key = u"Software\\Acme";
    // The empty name is the default value, written as @ in the text. Asserting here lets the
    // checks below dereference without a test of their own.
    for (const char16_t* name : {u"Path", u"", u"N", u"Bin", u"Q", u"None", u"Exp", u"Multi"}) {
      ASSERT_NE(Value(hives, key, name), nullptr) << Utf16ToUtf8(name);
    }
    ASSERT_NE(Value(hives, key, u"path"), nullptr);
    EXPECT_EQ(Value(hives, key, u"Path")->data,
              Utf16Bytes(std::u16string(u"C:\\\u6570\u636E\\a \"q\".mdb") + u'\0'));
    EXPECT_EQ(Value(hives, key, u"")->data, Utf16Bytes(std::u16string(u"default") + u'\0'));
    EXPECT_EQ(Value(hives, key, u"N")->type, REG_DWORD);
    // dword:0000002A is the number 42, stored little-endian as 2A 00 00 00.
    EXPECT_EQ(Value(hives, key, u"N")->data, Bytes(std::string_view("\x2a\0\0\0", 4)));
    EXPECT_EQ(Value(hives, key, u"Bin")->type, REG_BINARY);
    // The backslash at the end of the first line joins the indented 10 on the next one to the same
    // value, making three bytes.
    EXPECT_EQ(Value(hives, key, u"Bin")->data, Bytes(std::string_view("\x00\xff\x10", 3)));
    EXPECT_EQ(Value(hives, key, u"Q")->type, REG_QWORD);
    EXPECT_EQ(Value(hives, key, u"None")->type, REG_NONE);
    EXPECT_TRUE(Value(hives, key, u"None")->data.empty());
    EXPECT_EQ(Value(hives, key, u"Exp")->type, REG_EXPAND_SZ);
    EXPECT_EQ(Value(hives, key, u"Exp")->data, Utf16Bytes(std::u16string_view(u"%A%\0", 4)));
    EXPECT_EQ(Value(hives, key, u"Multi")->type, REG_MULTI_SZ);
    // Five UTF-16 units, 10 bytes. The GBK text spells them in six bytes, because CA,FD is a
    // single character.
    EXPECT_EQ(Value(hives, key, u"Multi")->data,
              Utf16Bytes(std::u16string_view(u"\u6570\0b\0\0", 5)));
    // HKEY_CLASSES_ROOT lands in the machine hive.
    EXPECT_NE(Value(hives, u"SOFTWARE\\CLASSES\\acme.thing", u""), nullptr);
    // The parser must turn HKEY_CLASSES_ROOT into the machine root before it calls back. Asking
    // for the classes root itself would have created an entry for it in the map.
    EXPECT_EQ(hives.count(HKEY_CLASSES_ROOT), 0u);
  }
}

TEST(RegTextTest, DeletesKeysAndValues) {
  // Sections apply in the order they stand. [-...\a\b] removes A\B together with the C below it,
  // though spelled in another case, and "missing"=- is accepted although there is nothing to
  // delete.
  Hives hives = Parse(
      "REGEDIT4\n"
      "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"x\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\A\\Keep]\n\"y\"=\"2\"\n\"z\"=\"3\"\n"
      "[-HKEY_LOCAL_MACHINE\\a\\b]\n"
      "[HKEY_LOCAL_MACHINE\\A\\Keep]\n\"Y\"=-\n\"missing\"=-\n");
  const Hive& hive = hives[HKEY_LOCAL_MACHINE];
  EXPECT_EQ(hive.FindKey(u"A\\B"), nullptr);
  EXPECT_EQ(hive.FindKey(u"A\\B\\C"), nullptr);
  ASSERT_NE(hive.FindKey(u"A\\Keep"), nullptr);
  EXPECT_EQ(hive.FindKey(u"A\\Keep")->FindValue(u"y"), nullptr);
  EXPECT_NE(hive.FindKey(u"A\\Keep")->FindValue(u"z"), nullptr);
}

TEST(RegTextTest, NamesKeepTheirFirstSpellingAndValueNamesMayHoldBackslashes) {
  Hives hives = Parse(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\MiXed]\n\"a\\\\b\"=\"1\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\mixed]\n\"A\\\\B\"=\"2\"\n");
  const Hive& hive = hives[HKEY_LOCAL_MACHINE];
  const RegKeyNode* key = hive.FindKey(u"software\\MIXED");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->name(), u"MiXed");
  ASSERT_EQ(key->values().size(), 1u);
  EXPECT_EQ(key->values().front().name, u"a\\b");
  EXPECT_EQ(key->values().front().data, Utf16Bytes(std::u16string_view(u"2\0", 2)));
}

TEST(RegTextTest, DamagedTextNamesItsLine) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"", "line 1:"},
      {"REGEDIT5\n", "line 1:"},
      {"REGEDIT4\n\"v\"=\"outside\"\n", "line 2:"},
      {"REGEDIT4\n[HKEY_NOWHERE\\A]\n", "line 2:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", "line 2:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 2:"},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n", "line 4:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n", "line 3:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:00,\\\n  0g\n\"w\"=\"\"\n", "line 3:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(2:00\n", "line 3:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\" junk\n", "line 3:"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nv=1\n", "line 3:"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n", "line 2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const RegFormatError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.line, 0), 0u) << e.what();
    }
  }
}

// "a\a\...\a", `depth` names deep.
std::string DeepPath(size_t depth) {
  // Begins with one name, so the loop adds depth - 1 more: DeepPath(3) is "a\a\a". The length is 2
  // * depth - 1 characters.
  std::string path = "a";
  for (size_t i = 1; i < depth; ++i) path += "\\a";
  return path;
}

TEST(RegTextTest, KeysAndNamesBeyondTheRegistryLimitsAreRefused) {
  // Both are one character over the limit; substr(1) cuts them to 255 and 16383, the longest names
  // accepted.
  const std::string long_key(256, 'k'), long_value(16384, 'v');
  // The rows sit on both sides of each limit. For HKEY_CLASSES_ROOT the prefix Software\Classes
  // counts towards the depth: 510 + 2 = 512 is accepted, 511 + 2 = 513 is refused.
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"[HKEY_LOCAL_MACHINE\\" + DeepPath(512) + "]\n", nullptr},
      {"[HKEY_LOCAL_MACHINE\\" + DeepPath(513) + "]\n", "line 3: a key more than 512 levels deep"},
      {"[HKEY_LOCAL_MACHINE\\" + DeepPath(50000) + "]\n",
       "line 3: a key more than 512 levels deep"},
      {"[-HKEY_LOCAL_MACHINE\\" + DeepPath(50000) + "]\n",
       "line 3: a key more than 512 levels deep"},
      // HKEY_CLASSES_ROOT lies two levels down in its hive.
      {"[HKEY_CLASSES_ROOT\\" + DeepPath(510) + "]\n", nullptr},
      {"[HKEY_CLASSES_ROOT\\" + DeepPath(511) + "]\n", "line 3: a key more than 512 levels deep"},
      {"[HKEY_LOCAL_MACHINE\\A\\" + long_key.substr(1) + "]\n", nullptr},
      {"[HKEY_LOCAL_MACHINE\\A\\" + long_key + "]\n",
       "line 3: a key name longer than 255 characters"},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"" + long_value.substr(1) + "\"=\"x\"\n", nullptr},
      {"[HKEY_LOCAL_MACHINE\\A]\n\"" + long_value + "\"=\"x\"\n",
       "line 4: a value name longer than 16383 characters"},
  };
  for (const Case& c : cases) {
    // Cut short because some rows are about 100,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string text = "REGEDIT4\n\n" + c.text;
    if (c.error == nullptr) {
      Hives hives = Parse(text);
      // What the reader accepts at the limit must also survive being written and read again. The
      // machine hive is right for the classes row too, since its keys land there.
      const std::string written = WriteRegText(hives[HKEY_LOCAL_MACHINE], HKEY_LOCAL_MACHINE, u"");
      EXPECT_EQ(WriteRegText(Parse(written)[HKEY_LOCAL_MACHINE], HKEY_LOCAL_MACHINE, u""), written);
      continue;
    }
    try {
      Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const RegFormatError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }

  // The hive itself holds no more than the text may, and a refused call
  // leaves nothing behind.
  Hive hive;
  // The limits have to be checked before the first missing key is created. Otherwise the second
  // call would leave A behind, and the third would leave B.
  EXPECT_THROW(hive.CreateKey(Utf8ToUtf16(DeepPath(513))), RegFormatError);
  EXPECT_THROW(hive.CreateKey(u"A\\" + Utf8ToUtf16(long_key)), RegFormatError);
  EXPECT_THROW(hive.SetString(u"B", Utf8ToUtf16(long_value), u"x"), RegFormatError);
  EXPECT_TRUE(hive.root().subkeys().empty());
}

TEST(RegTextTest, ManyValuesAndKeysInOneKeyKeepTheirOrderAndMeaning) {
  // Large enough to show a linear search: adding 100,000 names with a scan for each would take
  // about 5 billion comparisons.
  constexpr int kCount = 100000;
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Big]\n";
  for (int i = 0; i < kCount; ++i) text += "\"v" + std::to_string(i) + "\"=dword:1\n";
  // A later section deletes every odd value and changes one, spelled otherwise.
  text += "[HKEY_LOCAL_MACHINE\\BIG]\n";
  for (int i = 1; i < kCount; i += 2) text += "\"V" + std::to_string(i) + "\"=-\n";
  text += "\"V4\"=dword:2\n";
  for (int i = 0; i < kCount; ++i)
    text += "[HKEY_LOCAL_MACHINE\\Big\\k" + std::to_string(i) + "]\n";
  text += "[-HKEY_LOCAL_MACHINE\\big\\K7]\n";

  Hives hives = Parse(text);
  const RegKeyNode* key = hives[HKEY_LOCAL_MACHINE].FindKey(u"big");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->values().size(), static_cast<size_t>(kCount / 2));
  auto value = key->values().begin();
  // The first survivors are v0, v2 and v4. Deleting their neighbours has not moved them, and
  // setting "V4" kept both the place and the first spelling of v4.
  for (int i = 0; i < 6; i += 2, ++value)
    EXPECT_EQ(value->name, u"v" + Utf8ToUtf16(std::to_string(i)));
  EXPECT_EQ(key->FindValue(u"v4")->data, Bytes(std::string_view("\x02\0\0\0", 4)));
  EXPECT_EQ(key->FindValue(u"v5"), nullptr);
  EXPECT_NE(key->FindValue(u"V99998"), nullptr);
  EXPECT_EQ(key->subkeys().size(), static_cast<size_t>(kCount - 1));
  EXPECT_EQ(key->FindSubkey(u"k7"), nullptr);
  EXPECT_EQ(key->subkeys().back().name(), u"k" + Utf8ToUtf16(std::to_string(kCount - 1)));

  const std::string written = WriteRegText(hives[HKEY_LOCAL_MACHINE], HKEY_LOCAL_MACHINE, u"");
  EXPECT_EQ(WriteRegText(Parse(written)[HKEY_LOCAL_MACHINE], HKEY_LOCAL_MACHINE, u""), written);
}

TEST(RegTextTest, RoundTripIsExact) {
  Hive hive;
  hive.SetString(u"Software\\Acme", u"", u"default \"quoted\" \\ back");
  hive.SetString(u"Software\\Acme", u"Chinese", u"\u4E2D\u6587");
  // The bytes 61 00 62 00 are "ab" in UTF-16LE without a terminator. A quoted string gains a NUL
  // when parsed, so the writer needs another form to bring back exactly these four bytes.
  hive.SetValue(u"Software\\Acme", {u"NoNul", REG_SZ, Bytes(std::string_view("a\0b\0", 4))});
  hive.SetValue(u"Software\\Acme", {u"Embedded", REG_SZ, Utf16Bytes(std::u16string_view(u"a\0b\0", 4))});
  // A line feed inside quotes would end the line and leave the string open, which the parser
  // refuses.
  hive.SetValue(u"Software\\Acme", {u"Lines", REG_SZ, Utf16Bytes(std::u16string_view(u"a\nb\0", 4))});
  hive.SetValue(u"Software\\Acme", {u"Expand", REG_EXPAND_SZ, Utf16Bytes(std::u16string_view(u"%X%\0", 4))});
  hive.SetValue(u"Software\\Acme", {u"Multi", REG_MULTI_SZ, Utf16Bytes(std::u16string_view(u"a\0\u00E9\0\0", 5))});
  hive.SetValue(u"Software\\Acme", {u"Dword", REG_DWORD, Bytes("\x01\x02\x03\x04")});
  // dword: text parses to four bytes, so a REG_DWORD of one byte must be written in a form that
  // keeps its length.
  hive.SetValue(u"Software\\Acme", {u"ShortDword", REG_DWORD, Bytes("\x01")});
  hive.SetValue(u"Software\\Acme", {u"Bin", REG_BINARY, std::vector<uint8_t>(100, 0xAB)});
  hive.SetValue(u"Software\\Acme", {u"Odd", 0x12345, Bytes("\x00\x01")});
  // With no values and no sub keys, this key survives only if the writer gives it a section line
  // of its own.
  hive.CreateKey(u"Software\\Acme\\Empty Key");
  // The ] inside the name must not be taken for the end of the section header.
  hive.SetString(u"Software\\Other]Name", u"x", u"y");

  std::string text = WriteRegText(hive, HKEY_LOCAL_MACHINE, u"");
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("\"Chinese\"=\"\xE4\xB8\xAD\xE6\x96\x87\"\n"), std::string::npos) << text;
  // The bytes 01 02 03 04 are read as a little-endian number, hence 04030201.
  EXPECT_NE(text.find("\"Dword\"=dword:04030201\n"), std::string::npos) << text;
  Hives again = Parse(text);
  // Equal text is not proof enough: something lost in the first writing would be missing from
  // both. The loop below therefore compares the parsed values with those of the original hive. The
  // size assertion before it keeps `p` within its list.
  EXPECT_EQ(WriteRegText(again[HKEY_LOCAL_MACHINE], HKEY_LOCAL_MACHINE, u""), text);
  const RegKeyNode* original = hive.FindKey(u"Software\\Acme");
  const RegKeyNode* parsed = again[HKEY_LOCAL_MACHINE].FindKey(u"Software\\Acme");
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(parsed->values().size(), original->values().size());
  for (auto p = parsed->values().begin(), o = original->values().begin();
       o != original->values().end(); ++p, ++o) {
    SCOPED_TRACE(std::string(Utf16ToUtf8(o->name)));
    EXPECT_EQ(p->name, o->name);
    EXPECT_EQ(p->type, o->type);
    EXPECT_EQ(p->data, o->data);
  }
  EXPECT_NE(again[HKEY_LOCAL_MACHINE].FindKey(u"Software\\Acme\\Empty Key"), nullptr);
  EXPECT_NE(again[HKEY_LOCAL_MACHINE].FindKey(u"Software\\Other]Name"), nullptr);

  // One key and what is below it, named from its root.
  std::string part = WriteRegText(hive, HKEY_LOCAL_MACHINE, u"software\\ACME\\empty key");
  // The path is matched ignoring case, but the output uses the stored spelling. The parent keys
  // get no sections of their own.
  EXPECT_EQ(part, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Acme\\Empty Key]\n");
  hive.SetString(u"Software\\Classes\\X", u"", u"x");
  // For this root the path starts below Software\Classes, so "x" finds Software\Classes\X, and the
  // output names it from HKEY_CLASSES_ROOT.
  EXPECT_EQ(WriteRegText(hive, HKEY_CLASSES_ROOT, u"x"), "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\X]\n@=\"x\"\n");
}

class HiveFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return root_ / "registry/HKEY_LOCAL_MACHINE.reg"; }
  // ModifyHiveFile requires the parent directory to exist, so it is made before the test body
  // runs. The hive file itself is not, and a test that needs one writes it.
  void SetUp() override { std::filesystem::create_directories(root_ / "registry"); }
  TempRoot root_;
};

TEST_F(HiveFileTest, MissingFileLoadsAsNothingAndIsCreatedWithMode0644) {
  EXPECT_FALSE(LoadHiveFile(Path(), HKEY_LOCAL_MACHINE).has_value());
  ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE,
                 [](Hive& hive) { hive.SetString(u"Software\\Acme", u"DbPath", u"/srv/a.db"); });
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mode matters to later readers: OpenHiveFile refuses a file that group or others can write,
  // so 0644 is what lets the load below succeed.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto hive = LoadHiveFile(Path(), HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(hive.has_value());
  EXPECT_NE(hive->FindKey(u"Software\\Acme")->FindValue(u"DbPath"), nullptr);
  // Nothing but the hive and its lock file is left behind.
  std::vector<std::string> names;
  // A temporary file left over from replacing the hive would show up in this listing. The names
  // are sorted because directory order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "registry")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}));
}

TEST_F(HiveFileTest, FailedChangeLeavesTheOldFile) {
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg",
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\n\"DbPath\"=\"/old\"\n", 0644);
  const std::string before = WriteRegText(*LoadHiveFile(Path(), HKEY_LOCAL_MACHINE), HKEY_LOCAL_MACHINE, u"");
  // The new value is set before the throw, so this shows that `change` works on the copy in memory
  // and that nothing reaches the file unless it returns. The exception comes through with its own
  // type.
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE,
                              [](Hive& hive) {
                                hive.SetString(u"Software\\Acme", u"DbPath", u"/new");
                                throw std::runtime_error("change fails");
                              }),
               std::runtime_error);
  // A change that cannot be written (a line feed in a value name) fails too.
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE,
                              [](Hive& hive) { hive.SetString(u"Software\\Acme", u"a\nb", u"x"); }),
               RegFormatError);
  EXPECT_EQ(WriteRegText(*LoadHiveFile(Path(), HKEY_LOCAL_MACHINE), HKEY_LOCAL_MACHINE, u""), before);
  // A damaged hive file is not overwritten.
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", 0644);
  // Even a change that does nothing fails, because the file is loaded before `change` is applied.
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE, [](Hive&) {}), RegFormatError);
  EXPECT_THROW(LoadHiveFile(Path(), HKEY_LOCAL_MACHINE), RegFormatError);
}

TEST_F(HiveFileTest, WritersNeitherMergeAnUntrustedHiveNorLockThroughALink) {
  // Keys someone else could have written are not laundered into a new,
  // trusted file: the writer refuses, and the file stays as it was.
  const std::string planted = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Planted]\n";
  // Mode 0664 lets the group write, which breaks the rule that nobody but the owner may. The text
  // itself is well formed, so the refusal is a std::system_error and not a RegFormatError.
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg", planted, 0664);
  auto change = [](Hive& hive) { hive.SetString(u"Software\\Acme", u"DbPath", u"/new"); };
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE, change), std::system_error);
  EXPECT_THROW(LoadHiveFile(Path(), HKEY_LOCAL_MACHINE), std::system_error);
  // Read directly, since LoadHiveFile refuses this file, and compared byte for byte.
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted);

  // The lock file is never opened through a link (which would create or
  // truncate whatever it names).
  ::unlink(Path().c_str());
  ::unlink((Path() + ".lock").c_str());
  // The target does not exist, so opening the lock through the link with creation would make it
  // appear. The earlier hive file has been removed, so its mode cannot be what makes the call
  // fail.
  const std::string target = root_ / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (Path() + ".lock").c_str()), 0);
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE, change), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(HiveFileTest, OverDeepHiveFileIsRefusedAndLeftAsItWas) {
  // 1 MB of text naming a key 500,000 levels deep.
  const std::string deep =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Keep]\n\"v\"=\"1\"\n[HKEY_LOCAL_MACHINE\\" +
      DeepPath(500000) + "]\n";
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg", deep, 0644);
  try {
    LoadHiveFile(Path(), HKEY_LOCAL_MACHINE);
    ADD_FAILURE() << "loaded";
  } catch (const RegFormatError& e) {
    EXPECT_STREQ(e.what(), "line 5: a key more than 512 levels deep");
  }
  EXPECT_THROW(ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE, [](Hive&) {}), RegFormatError);
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), deep);
}

TEST_F(HiveFileTest, ConcurrentWritersLoseNothing) {
  // Gives 3 * 3 * 15 = 135 keys, one for each call to ModifyHiveFile.
  constexpr int kProcesses = 3, kThreads = 3, kKeys = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Processes and threads are mixed because the lock must hold between both. A POSIX record
    // lock, for example, belongs to the whole process and would not keep two of its threads apart.
    // The threads are started in the children, after the fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int k = 0; k < kKeys; ++k) {
            // Every call has a key of its own, such as P0T2K14. Process and thread are a single
            // digit added to '0', so neither constant may go above 10.
            std::u16string key = u"Software\\P" + std::u16string(1, u'0' + p) + u"T" +
                                 std::u16string(1, u'0' + t) + u"K" + Utf8ToUtf16(std::to_string(k));
            try {
              ModifyHiveFile(Path(), HKEY_LOCAL_MACHINE,
                             [&](Hive& hive) { hive.SetString(key, u"v", u"x"); });
            } catch (...) {
              ++failures;
            }
          }
        });
      }
      // The threads must finish first, since _exit ends the process at once. _exit also skips
      // destructors and exit handlers, so a child does not tear down the fixture it shares with
      // the parent.
      for (auto& th : threads) th.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The hive is read after the children have ended, so no writer is still at work when the keys
  // are counted.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto hive = LoadHiveFile(Path(), HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(hive.has_value());
  // A writer that loaded the hive before another's replacement and saved after it would drop the
  // other's key, leaving fewer than 135.
  EXPECT_EQ(hive->FindKey(u"Software")->subkeys().size(),
            static_cast<size_t>(kProcesses * kThreads * kKeys));
}

}  // namespace
}  // namespace quenlor::platform
