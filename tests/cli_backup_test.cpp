// What an administrator relies on to keep and move the accounts: the
// database file alone holds every acknowledged write once no program has
// it open, and backup, restore and export bring it back whole.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engines/engine.h"
#include "quenlor/users.hpp"
#include "platform/settings/settings.h"
#include "tests/support/cli_runner.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using testing::Outcome;
using testing::Quenlor;
using testing::TempRoot;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string KeyOf(const TempRoot& root) {
  platform::Settings parsed;
  EXPECT_TRUE(platform::ParseSettingsText(ReadFile(root / "quenlor.conf"), parsed, nullptr));
  return std::string(parsed.DatabasePassword());
}

void Init(const TempRoot& root) {
  const Outcome init = Quenlor(root, {"init"});
  ASSERT_EQ(init.status, 0) << init.output;
}

void Add(const TempRoot& root, const std::string& name, const std::string& right, const std::string& password) {
  const Outcome added = Quenlor(root, {"user", "add", name, "--right", right, "--password-stdin"}, password + "\n");
  ASSERT_EQ(added.status, 0) << added.output;
}

// Each command exits with its connections pooled; the exit closes them, and
// the last close moves the write-ahead log into the file: a copy of the
// database file alone (no -wal beside it) holds every account added.
TEST(CliDurabilityTest, TheDatabaseFileAloneHoldsEveryAccountOnceTheCommandsHaveExited) {
  TempRoot root;
  Init(root);
  const std::vector<std::string> names = {"henry", "ines", "jakob", "kai"};
  for (const std::string& name : names) Add(root, name, "3", "password-of-" + name);
  const std::string database = root / "data/accounts.db";
  EXPECT_FALSE(std::filesystem::exists(database + "-wal"));
  const std::string copy = root / "copy.db";
  std::filesystem::copy_file(database, copy);
  const ResultData rows = engines::Open({copy, KeyOf(root)})->Query("SELECT xName FROM UcAccount ORDER BY xID", {});
  ASSERT_EQ(rows.rows.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rows.rows[i][0].text(), std::u16string(names[i].begin(), names[i].end()));
}

// A backup is taken while the database is in use, opens with the
// database's key alone (never plain text), holds every account and the id
// sequence, and replaces an existing file only with --force.
TEST(CliBackupTest, ABackupIsAConsistentEncryptedCopyTakenWhileTheDatabaseIsInUse) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  Add(root, "bert", "3", "password-of-bert");
  const std::string database = root / "data/accounts.db";
  auto in_use = engines::Open({database, KeyOf(root)});
  in_use->Execute("DELETE FROM UcAccount WHERE xName = 'bert'", {});
  const std::string copy = root / "backup.db";
  const Outcome backup = Quenlor(root, {"backup", copy});
  ASSERT_EQ(backup.status, 0) << backup.output;
  EXPECT_EQ(backup.output.find(KeyOf(root)), std::string::npos);
  const std::string bytes = ReadFile(copy);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << "a plain-text copy";
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  const ResultData rows = engines::Open({copy, KeyOf(root)})->Query("SELECT xName FROM UcAccount", {});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0].text(), u"alice");
  EXPECT_EQ(engines::Open({copy, KeyOf(root)})->Query("SELECT seq FROM sqlite_sequence", {}).rows.at(0).at(0).integer(), 2);
  EXPECT_THROW(engines::Open({copy, "another-key-of-some-length"}), std::exception);

  const std::string before = ReadFile(copy);
  const Outcome again = Quenlor(root, {"backup", copy});
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_NE(again.output.find("--force"), std::string::npos) << again.output;
  EXPECT_EQ(ReadFile(copy), before);
  EXPECT_EQ(Quenlor(root, {"backup", "--force", copy}).status, 0);
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
  }
}

// Every row comes back from an export into an empty root as it was: ids
// (and the id sequence after the largest), stored hashes, a Null kept apart
// from an empty text, inactive rows, names with ':' and line breaks.
TEST(CliExportTest, AnExportImportedIntoAnEmptyRootGivesTheSameAccountsAndLogins) {
  TempRoot from;
  Init(from);
  Add(from, "alice", "7", "password-of-alice");
  Add(from, "gone", "1", "password-of-gone");
  {
    // A name the command's account lines cannot carry, added as a client would.
    ::setenv("QUENLOR_ROOT", from.path().c_str(), 1);
    Users users;
    EXPECT_EQ(users.AddUser(u"b:o\nb", u"password-of-bob", 2), 0);
    ::unsetenv("QUENLOR_ROOT");
  }
  const std::string database = from / "data/accounts.db";
  {
    auto c = engines::Open({database, KeyOf(from)});
    c->Execute("DELETE FROM UcAccount WHERE xName = 'gone'", {});
    c->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('nul', NULL, NULL, '', 0)", {});
    c->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('', '', 'text', NULL, 1)", {});
  }
  const Outcome exported = Quenlor(from, {"user", "export", from / "accounts.jsonl"});
  ASSERT_EQ(exported.status, 0) << exported.output;
  EXPECT_EQ(Quenlor(from, {"user", "export", from / "accounts.jsonl"}).status, 1) << "an existing file is kept";
  const std::string text = ReadFile(from / "accounts.jsonl");
  EXPECT_EQ(text.rfind("{\"format\":\"quenlor-accounts\",\"version\":1}\n", 0), 0u) << text;
  EXPECT_EQ(Quenlor(from, {"user", "export"}).out, text);

  TempRoot to;
  Init(to);
  const Outcome imported = Quenlor(to, {"user", "import", from / "accounts.jsonl"});
  ASSERT_EQ(imported.status, 0) << imported.output;
  EXPECT_NE(imported.output.find("4 accounts imported"), std::string::npos) << imported.output;
  EXPECT_EQ(Quenlor(to, {"user", "list", "--all", "--json"}).out, Quenlor(from, {"user", "list", "--all", "--json"}).out);
  EXPECT_EQ(Quenlor(to, {"user", "export"}).out, text);
  for (const auto& [name, password] : {std::pair<std::string, std::string>{"alice", "password-of-alice"},
                                      {"b:o\nb", "password-of-bob"}}) {
    EXPECT_EQ(Quenlor(to, {"user", "check", name, "--password-stdin", "--quiet"}, password + "\n").status, 0) << name;
  }
  // Ids go on after the largest; a second import into a full table is refused.
  Add(to, "next", "1", "password-of-next");
  const ResultData next = engines::Open({to / "data/accounts.db", KeyOf(to)})
                              ->Query("SELECT xID FROM UcAccount WHERE xName = 'next'", {});
  EXPECT_EQ(next.rows.at(0).at(0).integer(), 6);
  EXPECT_EQ(Quenlor(to, {"user", "import", from / "accounts.jsonl"}).status, 1);
}

}  // namespace
}  // namespace quenlor
