// Settings: the file's syntax, the defaults, and the rule that keeps the
// database password out of files that others can read.
#include "platform/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_root.h"

namespace quenlor::platform {
namespace {

using quenlor::testing::TempRoot;
using State = Settings::PasswordState;

TEST(SettingsTest, ParsesNamesValuesAndComments) {
  Settings s;
  s.root = "/r";
  std::string error;
  ASSERT_TRUE(ParseSettingsText("\xEF\xBB\xBF# comment\r\n"
                                "  ; another = comment\n"
                                "\n"
                                "  databasePASSWORD =  p#ss;w=rd  \r\n"
                                "CodePage=GBK\n"
                                "SystemDirectory = win/system32/\n"
                                "Registry = /abs/reg\n"
                                "Unknown = ignored\n",
                                s, &error))
      << error;
  EXPECT_EQ(s.password_state, State::kSet);
  EXPECT_EQ(s.database_password, "p#ss;w=rd");
  EXPECT_EQ(s.code_page, "GBK");
  EXPECT_EQ(s.system_directory, "/r/win/system32");
  EXPECT_EQ(s.registry_directory, "/abs/reg");
  // The last of a repeated name wins.
  ASSERT_TRUE(ParseSettingsText("CodePage = GBK\ncodepage = UTF-8\n", s, &error));
  EXPECT_EQ(s.code_page, "UTF-8");
}

TEST(SettingsTest, BadLinesAreReportedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"CodePage = GBK\njust words\n", "line 2: "},
      {"= value\n", "line 1: "},
      {"\n\nCodePage = NO-SUCH-PAGE\n", "line 3: "},
      {"SystemDirectory =\n", "line 1: "},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(c.text, s, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  Settings s;
  EXPECT_FALSE(ParseSettingsText("CodePage = NO-SUCH-PAGE\n", s, nullptr));
  EXPECT_EQ(s.code_page, "UTF-8");  // a refused code page is not taken
}

TEST(SettingsTest, DefaultsForAMissingRootAndNothingWritten) {
  TempRoot root;
  std::filesystem::remove_all(root.path());
  Settings s = LoadSettings();
  EXPECT_EQ(s.root, root.path());
  EXPECT_FALSE(s.settings_file_found);
  EXPECT_EQ(s.system_directory, root / "system32");
  EXPECT_EQ(s.registry_directory, root / "registry");
  EXPECT_EQ(s.code_page, "UTF-8");
  EXPECT_EQ(s.password_state, State::kAbsent);
  EXPECT_FALSE(std::filesystem::exists(root.path()));
}

TEST(SettingsTest, PasswordOnlyFromFilesOthersCannotRead) {
  struct Case {
    mode_t mode;
    State state;
  } cases[] = {
      {0600, State::kSet},     {0640, State::kSet},     {0660, State::kSet},
      {0400, State::kSet},     {0604, State::kRefused}, {0644, State::kRefused},
      {0602, State::kRefused}, {0666, State::kRefused},
  };
  TempRoot root;
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    root.Write("quenlor.conf", "DatabasePassword = s3cret-pw\nCodePage = GBK\n", c.mode);
    Settings s = LoadSettings();
    EXPECT_EQ(s.password_state, c.state);
    EXPECT_EQ(s.code_page, "GBK");  // the other settings still count
    EXPECT_EQ(s.password_source, root / "quenlor.conf");
    if (c.state == State::kSet) {
      EXPECT_EQ(s.database_password, "s3cret-pw");
    } else {
      EXPECT_TRUE(s.database_password.empty());
      EXPECT_NE(s.problem.find("others"), std::string::npos) << s.problem;
    }
    EXPECT_EQ(s.problem.find("s3cret-pw"), std::string::npos);
  }
}

TEST(SettingsTest, PasswordFileOverridesTheSetting) {
  TempRoot root;
  root.Write("quenlor.conf", "DatabasePassword = from-conf\n", 0600);
  const std::string file = root / "secret";
  ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", file.c_str(), 1);
  struct Case {
    const char* content;  // nullptr: no file
    mode_t mode;
    State state;
    const char* password;
  } cases[] = {
      {"from-file\nsecond line\n", 0600, State::kSet, "from-file"},
      {"crlf\r\n", 0640, State::kSet, "crlf"},
      {"no line end", 0400, State::kSet, "no line end"},
      {"visible\n", 0644, State::kRefused, ""},
      {nullptr, 0, State::kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    std::filesystem::remove(file);
    if (c.content != nullptr) root.Write("secret", c.content, c.mode);
    Settings s = LoadSettings();
    EXPECT_EQ(s.password_state, c.state);
    EXPECT_EQ(s.database_password, c.password);
    EXPECT_EQ(s.password_source, file);
    if (c.state == State::kRefused) EXPECT_FALSE(s.problem.empty());
  }
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
}

TEST(SettingsTest, ChangesToTheFileAreSeen) {
  TempRoot root;
  root.Write("quenlor.conf", "CodePage = GBK\n", 0600);
  EXPECT_EQ(LoadSettings().code_page, "GBK");
  root.Write("quenlor.conf", "CodePage = BIG5\n", 0600);  // same size, same inode
  EXPECT_EQ(LoadSettings().code_page, "BIG5");
  root.Write("quenlor.conf", "DatabasePassword = x\n", 0600);
  EXPECT_EQ(LoadSettings().password_state, State::kSet);
  ::chmod((root / "quenlor.conf").c_str(), 0644);
  EXPECT_EQ(LoadSettings().password_state, State::kRefused);
}

}  // namespace
}  // namespace quenlor::platform
