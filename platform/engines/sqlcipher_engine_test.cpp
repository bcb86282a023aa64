/*
 * Runs the SQLCipher engine against real database files under temporary roots and judges it by
 * query results, error texts and the files left on disk. Most tests follow one path:
 * CreateDatabase makes a file, Open gives a connection, statements run through Execute, Query or
 * QueryRows, and a second open or a look at the file confirms the outcome. Connection lifetimes
 * are part of many checks, because changing the key or leaving the write-ahead log needs the file
 * to itself. The guard tests compare connections confined to the account table with unconfined
 * ones on the same file. The setup tests at the end deal with process-wide engine state, and the
 * last one works in a child process for that reason.
 */
#include "platform/engines/sqlcipher_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/engines/sqlcipher_guard.h"
#include "quenlor/error.hpp"
#include "tests/support/engine_tables.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_root.h"

namespace quenlor::engines {
namespace {

namespace fs = std::filesystem;
using quenlor::testing::kAccountDdl;
using quenlor::testing::kAccounts;
using quenlor::testing::TempRoot;

// Not in the x'...' form, so it is a passphrase and the key is derived from it on each open. Tests
// that need a raw key build their own.
constexpr char kPassword[] = "Zx8-qLm3p";

// The message of the error `f` raises; empty when it raises none.
std::string ErrorOf(const std::function<void()>& f) {
  // Turning "no error" into an empty string lets a test compare with "" for success and search the
  // text for a refusal.
  const std::optional<Error> error = quenlor::testing::RaisedError(f);
  return error ? error->what() : "";
}

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string, so a check that some text is absent from it needs other proof that the file exists.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SqlCipherEngineTest, OpenRefusesWhatIsNotTheAccountDatabase) {
  TempRoot root;
  const std::string good = root / "good.db";
  CreateDatabase({good, kPassword}, kAccountDdl);

  const std::string missing = root / "missing.db";
  EXPECT_NE(ErrorOf([&] { Open({missing, kPassword}); }), "");
  // SQLite can create a missing file on open, so the error alone is not enough: the path must
  // still name nothing afterwards.
  EXPECT_FALSE(fs::exists(missing)) << "opening created a file";

  const std::string wrong = ErrorOf([&] { Open({good, "not-it"}); });
  EXPECT_NE(wrong.find("password is wrong"), std::string::npos) << wrong;
  // The message must not repeat the password that was tried, since error texts end up in logs and
  // on screens.
  EXPECT_EQ(wrong.find("not-it"), std::string::npos);
  // No key at all on a keyed file fails too.
  EXPECT_NE(ErrorOf([&] { Open({good, ""}); }), "");

  // The signature stands at offset 4 and is 15 characters long, so it replaces bytes 4 to 18 and
  // the file stays 2048 bytes. The file must be recognised before the key is tried, or the error
  // would speak of a wrong password instead.
  std::string jet(2048, '\0');
  jet.replace(4, 15, "Standard Jet DB");
  root.Write("legacy.mdb", jet);
  EXPECT_NE(ErrorOf([&] { Open({root / "legacy.mdb", kPassword}); }).find("legacy Jet"), std::string::npos);
  std::string ace(2048, '\0');
  ace.replace(4, 15, "Standard ACE DB");
  root.Write("legacy.accdb", ace);
  EXPECT_NE(ErrorOf([&] { Open({root / "legacy.accdb", kPassword}); }).find("legacy Jet"), std::string::npos);

  // An empty path must be refused here, because SQLite itself takes an empty file name as a
  // request for a temporary database and would open one.
  EXPECT_NE(ErrorOf([&] { Open({"", kPassword}); }), "");
}

TEST(SqlCipherEngineTest, CreateMakesAPrivateKeyedWalFileAndNeverReplacesOne) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the nine permission bits, so 0600 means read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keyed: the plain SQLite header is not there.
  EXPECT_EQ(Bytes(path).find("SQLite format 3"), std::string::npos);

  auto conn = Open({path, kPassword});
  ResultData mode = conn->Query("PRAGMA journal_mode", {});
  EXPECT_EQ(mode.rows.at(0).at(0).text(), u"wal");
  // Each row of table_info describes one column of the table, with the column's name at index 1.
  // Joining the names with commas checks their order as well as their presence.
  ResultData columns = conn->Query("PRAGMA table_info(UcAccount)", {});
  std::u16string names;
  for (const auto& row : columns.rows) names += row[1].text() + u",";
  EXPECT_EQ(names, u"xID,xName,xStr1,xRight,xRight1,xIsUsed,");
  // Indexes that SQLite makes by itself have a NULL sql text, which LIKE does not match, so only
  // an index created by a statement naming xName is counted.
  ResultData index = conn->Query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'UcAccount' AND sql LIKE '%xName%'", {});
  EXPECT_EQ(index.rows.at(0).at(0).integer(), 1);
  // Closing the last connection lets SQLite move the write-ahead log into the file. The bytes read
  // next are then at rest, and a later difference could only come from the refused create.
  conn.reset();

  const std::string before = Bytes(path);
  EXPECT_NE(ErrorOf([&] { CreateDatabase({path, "other"}, kAccountDdl); }), "");
  EXPECT_EQ(Bytes(path), before);

  // An empty password makes a plain SQLite file.
  const std::string plain = root / "plain.db";
  CreateDatabase({plain, ""}, kAccountDdl);
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test: 0 when the header is there, npos otherwise.
  EXPECT_EQ(Bytes(plain).rfind("SQLite format 3", 0), 0u);
  EXPECT_NO_THROW(Open({plain, ""}));
}

TEST(SqlCipherEngineTest, CreateRunsTheGivenStatementsAsTheyAreOrLeavesNoFile) {
  TempRoot root;
  struct Case {
    const char* what;
    std::vector<std::string> ddl;
    bool made;
  };
  // The first case has two spaces inside its text to show that statements are stored unaltered.
  // The third fails at its second statement, since T has no column b, after the first has already
  // made a table: the whole file must go, not only the failed part.
  const Case cases[] = {
      {"a table and its index", {"CREATE TABLE T (a INTEGER,  b TEXT)", "CREATE INDEX T_b ON T (b)"}, true},
      {"nothing", {}, true},
      {"a statement that fails after one that worked",
       {"CREATE TABLE T (a INTEGER)", "CREATE INDEX T_b ON T (b)"},
       false},
      {"a statement that is not SQL", {"CREATE TABLE T (a INTEGER)", "not sql"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The description doubles as the file name, so each case needs its own text: a repeated one
    // would meet an existing file and be refused.
    const std::string path = root / (std::string(c.what) + ".db");
    const std::string error = ErrorOf([&] { CreateDatabase({path, kPassword}, {.sqlcipher = c.ddl, .postgres = {}}); });
    if (!c.made) {
      EXPECT_NE(error, "");
      // The database can leave up to three companions beside it: the write-ahead log, its shared
      // memory and the rollback journal. One left behind could be taken for the journal of a later
      // database of the same name.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
      continue;
    }
    ASSERT_EQ(error, "");
    // The file keeps each statement's own text: what later opens compare.
    ResultData stored = Open({path, kPassword})->Query("SELECT sql FROM sqlite_master ORDER BY rowid", {});
    std::vector<std::string> texts;
    // Copies each UTF-16 unit into one char, which is exact here because the statements are plain
    // ASCII.
    for (const auto& row : stored.rows) texts.emplace_back(row.at(0).text().begin(), row.at(0).text().end());
    // An empty `ddl` must give an empty list, so the engine may add no table of its own to the
    // schema.
    EXPECT_EQ(texts, c.ddl);
  }
}

TEST(SqlCipherEngineTest, ValuesRoundTripExactly) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto conn = Open({path, kPassword});
  // The third text gives its length, 11, because a constructor without it would stop at the first
  // NUL. The fourth holds a character beyond U+FFFF, which is a surrogate pair in UTF-16, and the
  // last takes 20,000 bytes as UTF-16 but 30,000 as UTF-8.
  const std::u16string texts[] = {
      u"",
      u"O'Brien \"quoted\"; DROP TABLE UcAccount; --",
      std::u16string(u"nul\0inside\0", 11),
      u"\u666E\u901A\u7528\u6237 \U0001F600",
      std::u16string(10000, u'\u4E2D'),
  };
  for (const auto& text : texts) {
    // Emptying the table first keeps one row at a time, so the single row found below can only be
    // the one just inserted.
    conn->Execute("DELETE FROM UcAccount", {});
    conn->Execute("INSERT INTO UcAccount (xName, xRight, xStr1) VALUES (?, ?, ?)",
                  {Value::Text(text), Value::Integer(-5), Value()});
    // The text is bound twice, once to store it and once to find it. A text cut at its NUL on one
    // side only would match no row.
    ResultData r = conn->Query("SELECT xName, xRight, xStr1 FROM UcAccount WHERE xName = ?", {Value::Text(text)});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], Value::Text(text));
    EXPECT_EQ(r.rows[0][1], Value::Integer(-5));
    EXPECT_TRUE(r.rows[0][2].IsNull()) << "an empty text and Null must stay apart";
  }
  // Selecting the parameters directly keeps table columns out of it, so no column affinity can
  // convert the real number or the blob on the way.
  ResultData r = conn->Query("SELECT ?, ?", {Value::Real(2.5), Value::Blob({0, 1, 2})});
  EXPECT_EQ(r.rows[0][0], Value::Real(2.5));
  EXPECT_EQ(r.rows[0][1], Value::Blob({0, 1, 2}));

  // A lone surrogate has no UTF-8 form: refused, nothing written.
  for (const std::u16string& bad : {std::u16string(1, u'\xD800'), std::u16string(u"a\xDC00" "b")}) {
    EXPECT_NE(ErrorOf([&] { conn->Execute("INSERT INTO UcAccount (xName) VALUES (?)", {Value::Text(bad)}); }), "");
  }
  // The one row is the last text of the loop above. Both refused inserts must have added nothing.
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows[0][0].integer(), 1);
  // Errors surface at the call and leave the connection usable.
  EXPECT_NE(ErrorOf([&] { conn->Query("SELECT nope FROM UcAccount", {}); }), "");
  // A placeholder with no value given is an error. SQLite by itself would read an unbound
  // parameter as NULL and return a row.
  EXPECT_NE(ErrorOf([&] { conn->Query("SELECT ?", {}); }), "");
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows[0][0].integer(), 1);
}

TEST(SqlCipherEngineTest, ManyDistinctStatementTextsKeepWorking) {
  // Deletes by literal id make a new statement text each time; the bounded
  // statement cache drops old entries without disturbing the ones in use.
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, ""}, kAccountDdl);
  auto conn = Open({path, ""});
  // Round i inserts row i and deletes row i - 1. Round 1 deletes id 0, which matches nothing, and
  // round 2 removes row 1, so exactly one row is left after each round.
  for (int i = 1; i <= 200; ++i) {
    conn->Execute("INSERT INTO UcAccount (xName, xIsUsed) VALUES (?, 1)", {Value::Text(u"u")});
    // The id is written into the text on purpose: this gives 200 different statements, while the
    // insert and the count keep the same text and have to survive the turnover in the cache.
    conn->Execute("DELETE FROM UcAccount WHERE xID = " + std::to_string(i - 1), {});
    ASSERT_EQ(conn->Query("SELECT count(*) FROM UcAccount WHERE xIsUsed = ?", {Value::Integer(1)})
                  .rows[0][0]
                  .integer(),
              1)
        << "after " << i;
  }
}

TEST(SqlCipherEngineTest, StillCurrentFollowsTheFileBehindThePath) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto conn = Open({path, kPassword});
  EXPECT_TRUE(conn->StillCurrent());

  // Replaced by another file under the same name.
  fs::rename(path, root / "aside.db");
  CreateDatabase({path, kPassword}, kAccountDdl);
  EXPECT_FALSE(conn->StillCurrent());
  conn.reset();  // closing the stale handle must not disturb the new file
  EXPECT_NO_THROW(Open({path, kPassword})->Execute("INSERT INTO UcAccount (xName) VALUES ('n')", {}));

  auto fresh = Open({path, kPassword});
  EXPECT_TRUE(fresh->StillCurrent());
  // Removes the log and its shared memory along with the database, so that the path names nothing
  // at all while the connection still holds its files open.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  EXPECT_FALSE(fresh->StillCurrent());
}

// Every way the path can come to name another file, or none, while a
// connection is open, including through a directory above the file; and
// changes that leave the path naming the same file, after which the
// connection stays current (and keeps noticing the next change).
TEST(SqlCipherEngineTest, StillCurrentNoticesEachWayThePathCanChange) {
  // `top` is the root of the case and `path` the open database in its subdirectory d. `current`
  // says whether the path names the same file once `change` has run.
  struct Case {
    const char* what;
    std::function<void(const fs::path& top, const std::string& path)> change;
    bool current;
  };
  // What counts is the file the path leads to, not whether something happened near it. The last
  // two cases disturb the directory but end with the same inode under the same name, so the
  // connection stays current.
  const std::vector<Case> cases = {
      {"renamed away", [](const fs::path& top, const std::string& path) { fs::rename(path, top / "d" / "moved.db"); },
       false},
      {"replaced by a rename",
       [](const fs::path& top, const std::string& path) {
         // The new database is built under another name and then renamed over the path, so there
         // is no moment at which the path names nothing.
         CreateDatabase({(top / "d" / "new.db").string(), kPassword}, kAccountDdl);
         fs::rename(top / "d" / "new.db", path);
       },
       false},
      {"deleted", [](const fs::path&, const std::string& path) { fs::remove(path); }, false},
      {"its directory replaced by another holding a database of the same name",
       [](const fs::path& top, const std::string&) {
         // Nothing inside the file's own directory changes here, only the entry for d in the
         // directory above. A watch on the nearest directory's entries alone would miss it.
         fs::rename(top / "d", top / "old");
         fs::create_directory(top / "d");
         CreateDatabase({(top / "d" / "accounts.db").string(), kPassword}, kAccountDdl);
       },
       false},
      {"a file beside it made and removed",
       [](const fs::path& top, const std::string&) {
         // The stream is a temporary and closes at the end of the statement, so the file is
         // complete before it is removed.
         std::ofstream(top / "d" / "other") << "x";
         fs::remove(top / "d" / "other");
       },
       true},
      {"renamed away and back", [](const fs::path& top, const std::string& path) {
         fs::rename(path, top / "d" / "moved.db");
         fs::rename(top / "d" / "moved.db", path);
       },
       true},
  };
  for (const Case& c : cases) {
    TempRoot root;
    const fs::path top = root.path();
    fs::create_directory(top / "d");
    const std::string path = (top / "d" / "accounts.db").string();
    CreateDatabase({path, kPassword}, kAccountDdl);
    auto conn = Open({path, kPassword});
    conn->Execute("INSERT INTO UcAccount (xName) VALUES ('n')", {});
    ASSERT_TRUE(conn->StillCurrent()) << c.what;
    c.change(top, path);
    EXPECT_EQ(conn->StillCurrent(), c.current) << c.what;
    if (!c.current) continue;
    // The first call has dealt with the disturbance. Asking again shows that the answer does not
    // turn false once that is done, and the deletion below shows that the path is still being
    // watched.
    EXPECT_EQ(conn->StillCurrent(), true) << c.what << ", asked again";
    fs::remove(path);
    EXPECT_FALSE(conn->StillCurrent()) << c.what << ", then deleted";
  }
}

TEST(SqlCipherEngineTest, ClosingAStaleHandleKeepsTheNewDatabasesJournal) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto stale = Open({path, kPassword});
  stale->Execute("INSERT INTO UcAccount (xName) VALUES ('old')", {});
  // Moves the old database away together with its companions. The error code overload is used
  // because a companion may not exist, and that is no failure here.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::rename(path + suffix, root / (std::string("aside.db") + suffix), ec);
  }
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto current = Open({path, kPassword});
  current->Execute("INSERT INTO UcAccount (xName) VALUES ('new')", {});
  // The stale connection closes while the new database is in use under the old path. Removing a
  // journal by name at this point would delete the new database's log, and the row 'new' with it.
  stale.reset();
  // The committed row of the new database still sits in its journal.
  ASSERT_TRUE(fs::exists(path + "-wal"));
  // With both connections gone, the next open reads only what the files hold, so the row must have
  // reached them.
  current.reset();
  ResultData r = Open({path, kPassword})->Query("SELECT xName FROM UcAccount", {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].text(), u"new");
}

// The engine's words for a statement its authorizer refused.
bool Unauthorized(const std::string& error) {
  // SQLite words a refusal in two ways: a denied column read says that access "is prohibited",
  // other denied actions say "not authorized".
  return error.find("not authorized") != std::string::npos || error.find("is prohibited") != std::string::npos;
}

// A database whose UcAccount was replaced by `schema` (run unconfined).
std::string Crafted(const TempRoot& root, const std::string& name, const std::vector<std::string>& schema) {
  const std::string path = root / name;
  CreateDatabase({path, kPassword}, kAccountDdl);
  // Opened without a table, since a confined connection could not change the schema. It closes on
  // return, so callers find the file free.
  auto conn = Open({path, kPassword});
  for (const std::string& sql : schema) conn->Execute(sql, {});
  return path;
}

TEST(SqlCipherGuardTest, AConfinedOpenRefusesWhatIsNotAPlainAccountTable) {
  TempRoot root;
  struct Case {
    const char* what;
    std::vector<std::string> schema;
    const char* refusal;  // empty: opens
  };
  // Names are compared without regard to case and further columns are allowed, but each expected
  // column must be there. The missing-column case leaves out two, and the refusal has to name
  // both.
  const Case cases[] = {
      {"as made", {}, ""},
      {"extra column, other spelling",
       {"DROP TABLE UcAccount",
        "CREATE TABLE ucaccount (XID INTEGER PRIMARY KEY, xname TEXT, xStr1, xRight, xRight1, xIsUsed, xMore)"},
       ""},
      {"no table", {"DROP TABLE UcAccount"}, "holds no table UcAccount"},
      {"missing columns",
       {"DROP TABLE UcAccount", "CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY, xName, xRight, xIsUsed)"},
       "lacks the columns xStr1, xRight1"},
      {"recursive view",
       {"DROP TABLE UcAccount",
        "CREATE VIEW UcAccount AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
        "SELECT n AS xID, 'u' AS xName, '' AS xStr1, 1 AS xRight, '' AS xRight1, 1 AS xIsUsed FROM c"},
       "is a view"},
      {"virtual table",
       {"DROP TABLE UcAccount", "CREATE VIRTUAL TABLE UcAccount USING fts3(xID, xName, xStr1, xRight, xRight1, xIsUsed)"},
       "is a virtual table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Crafted(root, std::string(c.what) + ".db", c.schema);
    // Setting `table` is what confines the connection. The schema is checked during the open
    // itself, so a refusal shows up before any statement is run.
    const std::string error = ErrorOf([&] { Open({.data_source = path, .password = kPassword, .table = &kAccounts}); });
    if (*c.refusal == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    EXPECT_EQ(ErrorOf([&] { Open({path, kPassword}); }), "") << "an unconfined open looks at no table";
  }
}

TEST(SqlCipherGuardTest, ConfinedStatementsReachTheAccountTableOnly) {
  TempRoot root;
  // Audit writes to another table when a name changes, while Touch writes only to UcAccount. The
  // pair shows that triggers are judged by what they touch and not refused as such.
  const std::string path = Crafted(
      root, "accounts.db",
      {"CREATE TABLE Other (a)", "INSERT INTO Other VALUES ('secret')",
       "CREATE TRIGGER Audit AFTER UPDATE OF xName ON UcAccount BEGIN INSERT INTO Other VALUES (new.xName); END",
       "CREATE TRIGGER Touch AFTER INSERT ON UcAccount BEGIN "
       "UPDATE UcAccount SET xRight1 = 'touched' WHERE xID = new.xID; END",
       "CREATE VIEW Leak AS SELECT hex(fts3_tokenizer('simple')) AS p"});
  auto conn = Open({.data_source = path, .password = kPassword, .table = &kAccounts});
  // The order matters: the insert provides the row that later checks read, and COMMIT needs the
  // BEGIN before it. The delete names id 5, which does not exist, so the row 'a' stays.
  const char* allowed[] = {
      "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('a', 'pw', 1, 'x', 1)",
      "SELECT * FROM UcAccount WHERE xIsUsed = 1 ORDER BY xID",
      "SELECT xName, count(*) FROM UcAccount GROUP BY xName HAVING count(*) > 1",
      "SELECT max(xID), coalesce(xStr1, ''), length(xName) FROM UcAccount",
      "DELETE FROM UcAccount WHERE xID = 5",
      "BEGIN IMMEDIATE",
      "COMMIT",
  };
  for (const char* sql : allowed) EXPECT_EQ(ErrorOf([&] { conn->Execute(sql, {}); }), "") << sql;
  // The trigger that writes UcAccount itself ran.
  EXPECT_EQ(conn->Query("SELECT xRight1 FROM UcAccount", {}).rows.at(0).at(0).text(), u"touched");

  // SQLite asks its authorizer while it prepares a statement, so these are refused before any of
  // them runs. The UPDATE is refused through its trigger, which is compiled along with it,
  // although the statement names only UcAccount.
  const char* denied[] = {
      "SELECT * FROM Other",
      "SELECT * FROM Leak",
      "SELECT hex(fts3_tokenizer('simple'))",
      "SELECT randomblob(10)",
      "SELECT name FROM sqlite_master",
      "UPDATE UcAccount SET xName = 'b'",  // its trigger writes Other
      "PRAGMA journal_mode = DELETE",
      "PRAGMA table_info(Other)",
      "ATTACH DATABASE ':memory:' AS side",
      "CREATE TABLE More (a)",
      "DROP TABLE Other",
      "CREATE TEMP TABLE UcAccount (xID, xName, xStr1, xRight, xRight1, xIsUsed)",
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 3) SELECT n FROM c",
      "SAVEPOINT s",
  };
  for (const char* sql : denied) {
    const std::string error = ErrorOf([&] { conn->Query(sql, {}); });
    EXPECT_TRUE(Unauthorized(error)) << sql << ": " << error;
  }
  // The name is still 'a', so the refused UPDATE changed nothing.
  EXPECT_EQ(conn->Query("SELECT xName FROM UcAccount", {}).rows.at(0).at(0).text(), u"a");
  auto raw = Open({path, kPassword});
  // Only the row 'secret' is there, so the Audit trigger wrote nothing. An unconfined connection
  // has to look, since the confined one may not read Other.
  EXPECT_EQ(raw->Query("SELECT count(*) FROM Other", {}).rows.at(0).at(0).integer(), 1);
  EXPECT_EQ(raw->Query("PRAGMA journal_mode", {}).rows.at(0).at(0).text(), u"wal");

  // A view swapped in once the connection is open is held to the same rules
  // when the statements are prepared again.
  raw->Execute("DROP TABLE UcAccount", {});
  raw->Execute("CREATE VIEW UcAccount AS SELECT a AS xID, a AS xName, a AS xStr1, a AS xRight, a AS xRight1, "
               "1 AS xIsUsed FROM Other",
               {});
  // The same text ran without error on this connection earlier, so the refusal comes from the
  // changed schema: the name now leads to a view that reads Other.
  const std::string error = ErrorOf([&] { conn->Query("SELECT * FROM UcAccount WHERE xIsUsed = 1 ORDER BY xID", {}); });
  EXPECT_TRUE(Unauthorized(error)) << error;
}

// Every statement, confined or not, ends by its deadline and leaves the
// connection usable.
TEST(SqlCipherGuardTest, EveryStatementEndsByItsDeadline) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  // Set only while the two connections open and put back before any statement runs. The error
  // below still names 200 ms, so a connection keeps the deadline that was in force when it was
  // opened.
  TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds(200));
  auto conn = Open({path, kPassword});
  auto confined = Open({.data_source = path, .password = kPassword, .table = &kAccounts});
  TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds(0));
  // The recursion has no limit, so the count never completes. Only the unconfined connection runs
  // it, since a confined one refuses recursion outright and would not reach the deadline.
  const std::string endless =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c";
  std::string error = ErrorOf([&] { conn->Query(endless, {}); });
  EXPECT_NE(error.find("deadline of 200 ms"), std::string::npos) << error;
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 0);

  // A cross join of a few rows needs no function, no recursion and no other
  // table, only time.
  conn->Execute("INSERT INTO UcAccount (xName) VALUES ('a'), ('b'), ('c'), ('d'), ('e'), ('f'), ('g'), ('h')", {});
  // Ten copies of an 8-row table give 8^10 = 1,073,741,824 combinations to count, far more than
  // 200 ms allows, using nothing that confinement forbids.
  error = ErrorOf([&] {
    confined->Query("SELECT count(*) FROM UcAccount a, UcAccount b, UcAccount c, UcAccount d, UcAccount e, "
                    "UcAccount f, UcAccount g, UcAccount h, UcAccount i, UcAccount j",
                    {});
  });
  EXPECT_NE(error.find("deadline"), std::string::npos) << error;
  EXPECT_EQ(confined->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 8);
}

TEST(SqlCipherGuardTest, NoValueMayExceedTheLengthLimit) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto conn = Open({path, kPassword});
  const std::u16string fits(kMaxValueBytes / 4, u'x');  // 512 KiB as UTF-16, 256 KiB as stored
  EXPECT_EQ(ErrorOf([&] { conn->Execute("INSERT INTO UcAccount (xName) VALUES (?)", {Value::Text(fits)}); }), "");
  // Four times the length of the text that fits: 2 MiB as UTF-16 and 1 MiB as UTF-8.
  const std::u16string too_long(kMaxValueBytes, u'x');
  EXPECT_NE(ErrorOf([&] { conn->Execute("INSERT INTO UcAccount (xName) VALUES (?)", {Value::Text(too_long)}); }), "");
  // Here the engine would build the value itself, one byte over the limit. The bound must hold for
  // computed values as well as for those passed in.
  EXPECT_NE(ErrorOf([&] { conn->Query("SELECT zeroblob(?)", {Value::Integer(kMaxValueBytes + 1)}); }), "");
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 1);
}

// A 256-bit raw key in SQLCipher's x'...' form opens without derivation;
// rekeying moves a database from a passphrase to such a key in place.
TEST(SqlCipherEngineTest, RekeyMovesADatabaseToANewKeyAndRefusesWhileItIsInUse) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  const std::string raw_key = "x'" + std::string(64, 'a') + "'";
  // Also 32 + 32 = 64 hex digits, this time with digits and capital letters.
  const std::string raw_key2 = "x'" + std::string(32, '0') + std::string(32, 'F') + "'";
  CreateDatabase({path, kPassword}, kAccountDdl);
  Open({path, kPassword})->Execute("INSERT INTO UcAccount (xName) VALUES ('kept')", {});

  {
    auto other = Open({path, kPassword});
    // Another connection in the same process counts as well, although the message speaks of
    // another process.
    const std::string busy = ErrorOf([&] { RekeySqlCipher({path, kPassword}, raw_key); });
    EXPECT_NE(busy.find("in use by another process"), std::string::npos) << busy;
    other->Query("SELECT * FROM UcAccount", {});
  }
  EXPECT_EQ(Open({path, kPassword})->Query("SELECT xName FROM UcAccount", {}).rows.size(), 1u);
  EXPECT_NE(ErrorOf([&] { RekeySqlCipher({path, "not-it"}, raw_key); }).find("password is wrong"),
            std::string::npos);

  // The returned mode is the one the file had before the change. The file itself is now in delete
  // mode, as the query further down shows, so the caller needs this value to restore it.
  EXPECT_EQ(RekeySqlCipher({path, kPassword}, raw_key), "wal");
  EXPECT_NE(ErrorOf([&] { Open({path, kPassword}); }).find("password is wrong"), std::string::npos);
  // A fresh open tells which key the file has; the journal mode goes back
  // once that is known.
  std::string detail;
  // The old passphrase must be reported as a wrong key and not as a general failure, because a
  // caller decides from this answer which key the file has.
  EXPECT_EQ(ProbeSqlCipherKey(path, kPassword, kDefaultBusyTimeoutMs, detail), KeyProbe::kWrongKey)
      << detail;
  EXPECT_EQ(ProbeSqlCipherKey(path, raw_key, kDefaultBusyTimeoutMs, detail), KeyProbe::kOpens)
      << detail;
  EXPECT_EQ(ProbeSqlCipherKey(root / "missing.db", raw_key, kDefaultBusyTimeoutMs, detail),
            KeyProbe::kFailed);
  EXPECT_NE(detail.find("missing.db"), std::string::npos) << detail;
  EXPECT_EQ(Open({path, raw_key})->Query("PRAGMA journal_mode", {}).rows[0][0].text(), u"delete");
  SetSqlCipherJournal({path, raw_key}, Journal::kWriteAhead);
  auto reopened = Open({path, raw_key});
  ResultData r = reopened->Query("SELECT xName FROM UcAccount", {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].text(), u"kept");
  EXPECT_EQ(reopened->Query("PRAGMA journal_mode", {}).rows[0][0].text(), u"wal");
  // This connection has to close first, or the next rekey would be refused because the file is in
  // use.
  reopened.reset();

  // A raw key is the key itself: another raw key does not open it.
  EXPECT_NE(ErrorOf([&] { Open({path, raw_key2}); }).find("password is wrong"), std::string::npos);
  EXPECT_EQ(RekeySqlCipher({path, raw_key}, raw_key2), "wal");
  EXPECT_EQ(Open({path, raw_key2})->Query("SELECT xName FROM UcAccount", {}).rows.size(), 1u);
}

// The journal is the file's: a database made with the rollback journal
// keeps it for every later open and change (and a rekey keeps it), and
// leaving the write-ahead log is refused while another connection has the
// file, then done once it is alone.
TEST(SqlCipherEngineTest, TheJournalIsChosenAtCreationAndChangedOnlyWhenTheFileIsAlone) {
  TempRoot root;
  const std::string rollback = root / "rollback.db";
  CreateDatabase({rollback, kPassword}, kAccountDdl, Journal::kRollback);
  Open({rollback, kPassword})->Execute("INSERT INTO UcAccount (xName) VALUES ('kept')", {});
  EXPECT_EQ(SqlCipherJournal({rollback, kPassword}), Journal::kRollback);
  EXPECT_FALSE(fs::exists(rollback + "-wal"));
  // The returned mode is not needed: a rekey leaves the file in rollback mode, which is where this
  // one started.
  RekeySqlCipher({rollback, kPassword}, "x'" + std::string(64, 'b') + "'");
  EXPECT_EQ(SqlCipherJournal({rollback, "x'" + std::string(64, 'b') + "'"}), Journal::kRollback);

  const std::string wal = root / "wal.db";
  CreateDatabase({wal, kPassword}, kAccountDdl);
  EXPECT_EQ(SqlCipherJournal({wal, kPassword}), Journal::kWriteAhead);
  {
    auto other = Open({wal, kPassword});
    other->Query("SELECT * FROM UcAccount", {});
    const std::string busy = ErrorOf([&] { SetSqlCipherJournal({wal, kPassword}, Journal::kRollback); });
    EXPECT_NE(busy.find("in use by another process"), std::string::npos) << busy;
  }
  // The refused change must leave the file as it was, still with its write-ahead log.
  EXPECT_EQ(SqlCipherJournal({wal, kPassword}), Journal::kWriteAhead);
  EXPECT_NE(ErrorOf([&] { SetSqlCipherJournal({wal, "not-it"}, Journal::kRollback); }).find("password is wrong"),
            std::string::npos);
  // The other connection ended with its block, so the file is alone and the same request now
  // succeeds.
  SetSqlCipherJournal({wal, kPassword}, Journal::kRollback);
  EXPECT_EQ(SqlCipherJournal({wal, kPassword}), Journal::kRollback);
  Open({wal, kPassword})->Execute("INSERT INTO UcAccount (xName) VALUES ('after')", {});
  EXPECT_EQ(SqlCipherJournal({wal, kPassword}), Journal::kRollback);
  // Both companions belong to the write-ahead log. They must stay gone even after the later write,
  // which used the rollback journal.
  EXPECT_FALSE(fs::exists(wal + "-wal"));
  EXPECT_FALSE(fs::exists(wal + "-shm"));
}

TEST(SqlCipherEngineTest, EveryConnectionHasTheLargerPageCacheAndFullDurability) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto connection = Open({path, kPassword});
  // A negative cache_size is an amount in KiB, a positive one a number of pages. The value read
  // back is therefore -16384.
  EXPECT_EQ(connection->Query("PRAGMA cache_size", {}).rows.at(0).at(0).integer(), -kPageCacheKiB);
  // SQLite numbers the levels: 2 is FULL.
  EXPECT_EQ(connection->Query("PRAGMA synchronous", {}).rows.at(0).at(0).integer(), 2);
  EXPECT_EQ(connection->Query("PRAGMA page_size", {}).rows.at(0).at(0).integer(), 1024);
}

// The compact rows of a result set read the same values as the engine's
// own conversion gives, for texts other programs may have stored too.
TEST(SqlCipherEngineTest, CompactRowsHoldWhatTheEngineReads) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto connection = Open({path, kPassword});
  // The column has no type and so no affinity: each value keeps the storage class it was inserted
  // with.
  connection->Execute(
      "CREATE TABLE t (v)", {});
  // Casting a blob to TEXT keeps its bytes unchecked, which is how ill-formed UTF-8 gets into the
  // table: C0 AF is an overlong form, ED A0 80 encodes a surrogate, and E6 99 lacks its third
  // byte. Both ways of reading must treat them alike.
  connection->Execute(
      "INSERT INTO t VALUES (NULL), (-7), (2.5), ('plain'), ('caf\xC3\xA9'), (x'00ff'), "
      "(CAST(x'C0AF' AS TEXT)), (CAST(x'EDA080' AS TEXT)), (CAST(x'E699' AS TEXT)), (CAST(x'61006200' AS TEXT)), "
      "('\xE6\x99\xAE\xE9\x80\x9A'), (CAST(x'F09F9880' AS TEXT)), ('')",
      {});
  connection->Execute("INSERT INTO t VALUES (?)", {Value::Text(std::u16string(u"x\0y", 3))});
  // Query serves as the reference for QueryRows. The typeof column also tells apart values that
  // could look alike, such as NULL and the empty text.
  const ResultData expected = connection->Query("SELECT v, typeof(v) FROM t ORDER BY rowid", {});
  RowStore rows;
  connection->QueryRows("SELECT v, typeof(v) FROM t ORDER BY rowid", {}, rows);
  ASSERT_EQ(rows.columns(), expected.columns);
  ASSERT_EQ(rows.RowCount(), expected.rows.size());
  for (size_t r = 0; r < expected.rows.size(); ++r) {
    ASSERT_EQ(rows.ValueCount(r), 2u);
    EXPECT_EQ(rows.Get(r, 0), expected.rows[r][0]) << "row " << r;
    EXPECT_EQ(rows.Get(r, 1), expected.rows[r][1]) << "row " << r;
  }
}

// A query's column names are kept with its prepared statement; once the
// table has other columns (changed through another connection), the
// statement's own names are used again, on this connection as on a new one.
TEST(SqlCipherEngineTest, AQuerysColumnNamesFollowTheTablesChange) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto connection = Open({path, kPassword});
  connection->Execute("CREATE TABLE t (a, b)", {});
  connection->Execute("INSERT INTO t VALUES (1, 2)", {});
  // Runs the same text each time, so later calls can reuse the prepared statement, and takes a new
  // RowStore so that no names are left over from the call before.
  auto names_now = [&] {
    RowStore rows;
    connection->QueryRows("SELECT * FROM t", {}, rows);
    return rows.columns();
  };
  ASSERT_EQ(names_now(), (RowStore::Columns{u"a", u"b"}));
  // The repeat is deliberate: the first run prepares the statement, and the second has to give the
  // same names from what was kept.
  ASSERT_EQ(names_now(), (RowStore::Columns{u"a", u"b"}));
  struct Change {
    std::vector<const char*> statements;
    RowStore::Columns columns;
  };
  // The changes build on each other: the second drops the table that the first extended. It also
  // keeps the number of columns different, going from three to two.
  for (const Change& change : {Change{{"ALTER TABLE t ADD COLUMN c"}, {u"a", u"b", u"c"}},
                               Change{{"DROP TABLE t", "CREATE TABLE t (x, y)"}, {u"x", u"y"}}}) {
    SCOPED_TRACE(change.statements.back());
    auto other = Open({path, kPassword});
    for (const char* sql : change.statements) other->Execute(sql, {});
    // The first run after the change re-prepares the statement; from then
    // on its names are the table's.
    (void)names_now();
    EXPECT_EQ(names_now(), change.columns);
    // The other connection made the change itself, so its names serve as the reference.
    EXPECT_EQ(names_now(), other->Query("SELECT * FROM t", {}).columns);
  }
}

// Memory statistics cost a global lock per allocation; the library turns
// them off when it is loaded, so a host that starts the engine afterwards
// (as this test does, before any connection) cannot undo it.
TEST(SqlCipherEngineSetupTest, MemoryStatisticsStayOffWhenTheHostStartsTheEngineFirst) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // SQLite accepts this setting only while it is not initialized. SQLITE_MISUSE shows that the
  // host comes too late to turn the statistics on again.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_MISUSE);
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateDatabase({path, kPassword}, kAccountDdl);
  auto connection = Open({path, kPassword});
  connection->Query("SELECT * FROM UcAccount", {});
  void* block = sqlite3_malloc(4096);
  // The 4096 bytes are still held at this point, so a total of 0 means that allocations are not
  // counted, not that there are none.
  EXPECT_EQ(sqlite3_memory_used(), 0) << "the engine counts its allocations";
  sqlite3_free(block);
  EXPECT_TRUE(SqlCipherSetup().memory_statistics_off) << SqlCipherSetup().detail;
  EXPECT_EQ(SqlCipherSetup().config_result, SQLITE_OK);
}

// A host that started the engine, with statistics on, before the library
// was loaded: the refusal is reported, not taken for success, and the
// engine still works.
TEST(SqlCipherEngineSetupTest, AnEngineStartedBeforeTheLibraryIsReportedAsSuch) {
  // The block runs in a child process, because shutting the engine down would upset the other
  // tests. The shutdown comes first since SQLite refuses configuration while it is running. Each
  // exit code marks a stage: 2 for a failed preparation, 3 for a late start reported as success, 4
  // for a missing explanation, and 0 once a database has been made and read.
  EXPECT_EXIT(
      {
        // A fresh engine state, as in a process that had not loaded us yet.
        if (sqlite3_shutdown() != SQLITE_OK || sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK ||
            sqlite3_initialize() != SQLITE_OK) {
          std::_Exit(2);
        }
        const EngineSetup setup = ConfigureSqlCipherEngine();
        if (setup.memory_statistics_off || setup.config_result != SQLITE_MISUSE) std::_Exit(3);
        if (setup.detail.find("before this library was loaded") == std::string::npos) std::_Exit(4);
        TempRoot root;
        const std::string path = root / "accounts.db";
        CreateDatabase({path, kPassword}, kAccountDdl);
        Open({path, kPassword})->Query("SELECT * FROM UcAccount", {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quenlor::engines
