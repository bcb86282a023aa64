// What an administrator relies on to keep and move the accounts: the
// database file alone holds every acknowledged write once no program has
// it open, and backup, restore and export bring it back whole.
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dll/Quenlor/accounts/accounts.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "quenlor/users.hpp"
#include "platform/settings/settings.h"
#include "tests/support/cli_runner.h"
#include "tests/support/pg_test_server.h"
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

// An embedded root's accounts go to a PostgreSQL root and back through
// the command, by export and import or by copy: into the server's empty
// table, and from there into a fresh embedded root. Each root lists the same
// accounts (ids, Nulls, inactive rows, a name with ':' and a line break), the
// same passwords log in, and on each engine new ids continue after the
// largest.
TEST(CliServerTest, AnEmbeddedRootsAccountsGoToAServerAndBackWithTheirIds) {
  auto server = testing::PgTestServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)";
  TempRoot embedded;
  Init(embedded);
  Add(embedded, "alice", "7", "password-of-alice");
  Add(embedded, "gone", "1", "password-of-gone");
  Add(embedded, "bert", "3", "password-of-bert");
  {
    ::setenv("QUENLOR_ROOT", embedded.path().c_str(), 1);
    Users users;
    EXPECT_EQ(users.AddUser(u"b:o\nb", u"password-of-bob", 2), 0);
    ::unsetenv("QUENLOR_ROOT");
  }
  ASSERT_EQ(Quenlor(embedded, {"user", "del", "gone"}).status, 0);
  ASSERT_EQ(Quenlor(embedded, {"user", "lock", "bert"}).status, 0);
  engines::Open({embedded / "data/accounts.db", KeyOf(embedded)})
      ->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('nul', NULL, NULL, '', 1)", {});
  const std::string listed = Quenlor(embedded, {"user", "list", "--all", "--json"}).out;
  ASSERT_NE(listed.find("\"bert\""), std::string::npos) << listed;
  const std::string exported = Quenlor(embedded, {"user", "export"}).out;

  struct Way {
    const char* name;
    std::function<Outcome(const TempRoot& from, const TempRoot& to)> move;
  };
  const Way ways[] = {
      {"export and import",
       [](const TempRoot& from, const TempRoot& to) {
         const std::string file = from / "accounts.jsonl";
         std::filesystem::remove(file);
         const Outcome out = Quenlor(from, {"user", "export", file});
         return out.status != 0 ? out : Quenlor(to, {"user", "import", file});
       }},
      {"copy", [](const TempRoot& from, const TempRoot& to) { return Quenlor(from, {"copy", to.path()}); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    testing::PgTestSchema schema(*server);
    TempRoot served;
    const Outcome init =
        Quenlor(served, {"init", "--database", schema.Uri(), "--password-stdin"}, server->password + "\n");
    ASSERT_EQ(init.status, 0) << init.output;
    const Outcome there = way.move(embedded, served);
    ASSERT_EQ(there.status, 0) << there.output;
    EXPECT_NE(there.out.find("4 accounts"), std::string::npos) << there.output;
    EXPECT_EQ(Quenlor(served, {"user", "list", "--all", "--json"}).out, listed);
    EXPECT_EQ(Quenlor(served, {"user", "export"}).out, exported) << "the server gives every value back as stored";
    EXPECT_EQ(way.move(embedded, served).status, 1) << "a table that holds rows is refused";

    TempRoot again;
    Init(again);
    const Outcome back = way.move(served, again);
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(Quenlor(again, {"user", "list", "--all", "--json"}).out, listed);

    for (const TempRoot* root : {&served, &again}) {
      SCOPED_TRACE(root->path());
      for (const auto& [name, password] : {std::pair<std::string, std::string>{"alice", "password-of-alice"},
                                          {"b:o\nb", "password-of-bob"}}) {
        EXPECT_EQ(Quenlor(*root, {"user", "check", name, "--password-stdin", "--quiet"}, password + "\n").status, 0)
            << name;
      }
      EXPECT_EQ(Quenlor(*root, {"user", "check", "bert", "--password-stdin", "--quiet"}, "password-of-bert\n").status,
                3)
          << "a locked account stays locked";
      // The largest id is 5 (nul); gone's 2 is not reused.
      Add(*root, "next", "1", "password-of-next");
      const Outcome list = Quenlor(*root, {"user", "list", "--all", "--json"});
      const nlohmann::json rows = nlohmann::json::parse(list.out);
      const auto next =
          std::find_if(rows.begin(), rows.end(), [](const nlohmann::json& r) { return r.at("name") == "next"; });
      ASSERT_NE(next, rows.end()) << list.out;
      EXPECT_EQ(next->at("id"), 6) << list.out;
    }
  }
}

// A copy into a root that locates the same database, or into a root with
// no database, copies nothing.
TEST(CliCopyTest, ACopyIntoTheSameDatabaseOrNoneIsRefused) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  const std::string listed = Quenlor(root, {"user", "list", "--all", "--json"}).out;
  TempRoot empty;
  for (const auto& [target, says] : {std::pair<std::string, std::string>{root.path(), "locates the same database"},
                                     {empty.path(), "copy failed on machine root " + empty.path()}}) {
    SCOPED_TRACE(target);
    const Outcome outcome = Quenlor(root, {"copy", target});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.err.find(says), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.output.find(KeyOf(root)), std::string::npos);
  }
  EXPECT_EQ(Quenlor(root, {"user", "list", "--all", "--json"}).out, listed);
}

// The names in the database's directory that a restore may leave: kept
// copies, and nothing of its own temporary files.
std::vector<std::string> KeptCopies(const TempRoot& root) {
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root / "data")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    if (name.find(".before-restore-") != std::string::npos) kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> NamesIn(const std::string& database, const std::string& key) {
  std::vector<std::string> names;
  for (const auto& row : engines::Open({database, key})->Query("SELECT xName FROM UcAccount ORDER BY xID", {}).rows) {
    const std::u16string name = row[0].text();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

// After a backup, accounts are added, changed and removed; the restore
// brings back the list, the logins and the id sequence as at the backup,
// keeps the database it replaced (openable, with the later changes), and a
// second restore keeps a second copy without touching the first.
TEST(CliRestoreTest, ARestoreBringsBackTheAccountsOfTheBackupAndKeepsWhatItReplaced) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  Add(root, "bert", "3", "password-of-bert");
  const std::string backup = root / "backup.db";
  ASSERT_EQ(Quenlor(root, {"backup", backup}).status, 0);
  const std::string listed = Quenlor(root, {"user", "list", "--all", "--json"}).out;
  const std::string backup_bytes = ReadFile(backup);

  Add(root, "carl", "1", "password-of-carl");
  ASSERT_EQ(Quenlor(root, {"user", "passwd", "alice", "--password-stdin"}, "another-of-alice\n").status, 0);
  ASSERT_EQ(Quenlor(root, {"user", "del", "bert"}).status, 0);

  const Outcome restored = Quenlor(root, {"restore", backup});
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_NE(restored.output.find("(2 accounts)"), std::string::npos) << restored.output;
  EXPECT_EQ(restored.output.find(KeyOf(root)), std::string::npos);
  EXPECT_EQ(Quenlor(root, {"user", "list", "--all", "--json"}).out, listed);
  EXPECT_EQ(Quenlor(root, {"user", "check", "alice", "--password-stdin", "--quiet"}, "password-of-alice\n").status, 0);
  EXPECT_EQ(Quenlor(root, {"user", "check", "alice", "--password-stdin", "--quiet"}, "another-of-alice\n").status, 3);
  EXPECT_EQ(Quenlor(root, {"user", "check", "bert", "--password-stdin", "--quiet"}, "password-of-bert\n").status, 0);
  EXPECT_EQ(ReadFile(backup), backup_bytes) << "the copy restored from is left as it is";
  const std::string database = root / "data/accounts.db";
  EXPECT_EQ(engines::SqlCipherJournal({database, KeyOf(root)}), engines::Journal::kWriteAhead);
  // Ids go on after the largest the backup had (carl's 3 is not reused:
  // the backup never had it, the restored sequence stands at 2).
  Add(root, "dora", "1", "password-of-dora");
  EXPECT_EQ(engines::Open({database, KeyOf(root)})->Query("SELECT xID FROM UcAccount WHERE xName = 'dora'", {})
                .rows.at(0).at(0).integer(),
            3);

  const std::vector<std::string> kept = KeptCopies(root);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(restored.output.find(kept[0]), std::string::npos) << restored.output;
  const std::string first_kept = root / ("data/" + kept[0]);
  EXPECT_EQ(NamesIn(first_kept, KeyOf(root)), (std::vector<std::string>{"alice", "carl"}));
  const std::string first_kept_bytes = ReadFile(first_kept);

  const Outcome again = Quenlor(root, {"restore", backup});
  ASSERT_EQ(again.status, 0) << again.output;
  const std::vector<std::string> both = KeptCopies(root);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(ReadFile(first_kept), first_kept_bytes) << "an earlier kept copy is never overwritten";
  const std::string second_kept = root / ("data/" + (both[0] == kept[0] ? both[1] : both[0]));
  EXPECT_EQ(NamesIn(second_kept, KeyOf(root)), (std::vector<std::string>{"alice", "bert", "dora"}));
  EXPECT_EQ(Quenlor(root, {"user", "list", "--all", "--json"}).out, listed);
}

// A copy that is not a sound account database of this root is refused, and
// the database, its files and the directory stay exactly as they were.
TEST(CliRestoreTest, ACopyThatIsNotASoundAccountDatabaseOfThisRootIsRefused) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  const std::string key = KeyOf(root);
  const std::string database = root / "data/accounts.db";
  auto keyed_with = [&](const std::string& path, const std::string& password, const std::string& ddl) {
    engines::CreateSqlCipherDatabase({path, password}, {ddl}, engines::Journal::kRollback);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"a backup of another root (another key)",
       [&](const std::string& path) {
         TempRoot other;
         Init(other);
         ASSERT_EQ(Quenlor(other, {"backup", path}).status, 0);
       },
       "does not open with the database's key"},
      {"a plain database file", [&](const std::string& path) { keyed_with(path, "", std::string(accounts::AccountDdl().sqlcipher[0])); },
       "does not open with the database's key"},
      {"no account table", [&](const std::string& path) { keyed_with(path, key, "CREATE TABLE Other (xID INTEGER)"); },
       "holds no table UcAccount"},
      {"an account table without its columns",
       [&](const std::string& path) { keyed_with(path, key, "CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY, xName TEXT)"); },
       "lacks the columns xStr1, xRight, xRight1, xIsUsed"},
      {"a damaged page",
       [&](const std::string& path) {
         ASSERT_EQ(Quenlor(root, {"backup", path}).status, 0);
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path)) - 100);
         f.write("sixteen bytes!!!", 16);
       },
       "is not a sound database"},
      {"not a database", [&](const std::string& path) { std::ofstream(path) << std::string(8192, 'x'); },
       "does not open with the database's key"},
      {"no such file", [](const std::string&) {}, "No such file"},
      {"the database itself", nullptr, "is the database itself"},
  };
  const std::string before = ReadFile(database);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = root / "copy.db";
    std::filesystem::remove(file);
    if (c.make) {
      c.make(file);
    } else {
      file = database;
    }
    const Outcome outcome = Quenlor(root, {"restore", file});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("the database is as it was"), std::string::npos) << outcome.err;
    EXPECT_EQ(ReadFile(database), before);
    EXPECT_TRUE(KeptCopies(root).empty());
  }
  EXPECT_EQ(Quenlor(root, {"user", "check", "alice", "--password-stdin", "--quiet"}, "password-of-alice\n").status, 0);
}

// While another program has the database open (a connection idle in WAL
// mode, as every pooled connection is) the restore is refused and changes
// nothing; once it has closed, the restore goes through. A log that a
// killed program left beside the database moves with the kept copy instead
// of being applied to the restored file.
TEST(CliRestoreTest, RefusedWhileAnotherProgramHasTheDatabaseOpen) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  const std::string backup = root / "backup.db";
  ASSERT_EQ(Quenlor(root, {"backup", backup}).status, 0);
  Add(root, "bert", "3", "password-of-bert");
  const std::string database = root / "data/accounts.db";
  {
    auto open = engines::Open({database, KeyOf(root)});
    EXPECT_EQ(open->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 2);
    const Outcome refused = Quenlor(root, {"restore", backup});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.err.find("is in use by another process"), std::string::npos) << refused.err;
    EXPECT_TRUE(KeptCopies(root).empty());
    EXPECT_EQ(open->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 2);
  }
  EXPECT_EQ(NamesIn(database, KeyOf(root)), (std::vector<std::string>{"alice", "bert"}));

  // A log with the last account in it, as a killed program leaves it: the
  // database file and its log are copied while a connection holds them.
  const std::string stale = root / "stale";
  std::filesystem::create_directory(stale);
  {
    auto open = engines::Open({database, KeyOf(root)});
    open->Execute("INSERT INTO UcAccount (xName, xIsUsed) VALUES ('carl', 1)", {});
    std::filesystem::copy_file(database, stale + "/accounts.db");
    std::filesystem::copy_file(database + "-wal", stale + "/accounts.db-wal");
  }
  std::filesystem::copy_file(stale + "/accounts.db", database, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(stale + "/accounts.db-wal", database + "-wal");
  const Outcome restored = Quenlor(root, {"restore", backup});
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_FALSE(std::filesystem::exists(database + "-wal"));
  EXPECT_EQ(NamesIn(database, KeyOf(root)), (std::vector<std::string>{"alice"}));
  const std::vector<std::string> kept = KeptCopies(root);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(NamesIn(root / ("data/" + kept[0]), KeyOf(root)), (std::vector<std::string>{"alice", "bert", "carl"}));
}

// rekey and restore hold the root's maintenance lock for their whole run: a
// second one that finds it held is refused with nothing changed.
TEST(CliMaintenanceLockTest, RekeyAndRestoreRefuseWhileAnotherHoldsTheRoot) {
  TempRoot root;
  Init(root);
  Add(root, "alice", "7", "password-of-alice");
  const std::string backup = root / "backup.db";
  ASSERT_EQ(Quenlor(root, {"backup", backup}).status, 0);
  const std::string key = KeyOf(root);
  const std::string database = root / "data/accounts.db";
  const std::string before = ReadFile(database);
  {
    // Held by this process, as a running rekey or restore holds it; the
    // commands run as processes of their own.
    platform::fs::FileLock held;
    ASSERT_TRUE(platform::fs::LockFile(root / "quenlor.conf.lock", 0600, held).ok());
    for (const std::vector<std::string>& command : {std::vector<std::string>{"rekey"}, {"restore", backup}}) {
      SCOPED_TRACE(command[0]);
      const Outcome outcome = Quenlor(root, command);
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.err.find("another `quenlor rekey` or `quenlor restore` is running on this machine root"),
                std::string::npos)
          << outcome.err;
      EXPECT_EQ(KeyOf(root), key);
      EXPECT_EQ(ReadFile(database), before);
      EXPECT_TRUE(KeptCopies(root).empty());
      EXPECT_FALSE(std::filesystem::exists(root / "quenlor.conf.rekey"));
    }
  }
  EXPECT_EQ(Quenlor(root, {"rekey"}).status, 0);
  EXPECT_NE(KeyOf(root), key);
}

}  // namespace
}  // namespace quenlor
