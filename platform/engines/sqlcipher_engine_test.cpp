#include "platform/engines/sqlcipher_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "quenlor/error.hpp"
#include "tests/support/temp_root.h"

namespace quenlor::engines {
namespace {

namespace fs = std::filesystem;
using quenlor::testing::TempRoot;

constexpr char kPassword[] = "Zx8-qLm3p";

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SqlCipherEngineTest, OpenRefusesWhatIsNotTheAccountDatabase) {
  TempRoot root;
  const std::string good = root / "good.db";
  CreateAccountDatabase({good, kPassword});

  const std::string missing = root / "missing.db";
  EXPECT_NE(ErrorOf([&] { Open({missing, kPassword}); }), "");
  EXPECT_FALSE(fs::exists(missing)) << "opening created a file";

  const std::string wrong = ErrorOf([&] { Open({good, "not-it"}); });
  EXPECT_NE(wrong.find("password is wrong"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find("not-it"), std::string::npos);
  // No key at all on a keyed file fails too.
  EXPECT_NE(ErrorOf([&] { Open({good, ""}); }), "");

  std::string jet(2048, '\0');
  jet.replace(4, 15, "Standard Jet DB");
  root.Write("legacy.mdb", jet);
  EXPECT_NE(ErrorOf([&] { Open({root / "legacy.mdb", kPassword}); }).find("legacy Jet"), std::string::npos);
  std::string ace(2048, '\0');
  ace.replace(4, 15, "Standard ACE DB");
  root.Write("legacy.accdb", ace);
  EXPECT_NE(ErrorOf([&] { Open({root / "legacy.accdb", kPassword}); }).find("legacy Jet"), std::string::npos);

  EXPECT_NE(ErrorOf([&] { Open({"", kPassword}); }), "");
}

TEST(SqlCipherEngineTest, CreateMakesAPrivateKeyedWalFileAndNeverReplacesOne) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateAccountDatabase({path, kPassword});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keyed: the plain SQLite header is not there.
  EXPECT_EQ(Bytes(path).find("SQLite format 3"), std::string::npos);

  auto conn = Open({path, kPassword});
  ResultData mode = conn->Query("PRAGMA journal_mode", {});
  EXPECT_EQ(mode.rows.at(0).at(0).text(), u"wal");
  ResultData columns = conn->Query("PRAGMA table_info(UcAccount)", {});
  std::u16string names;
  for (const auto& row : columns.rows) names += row[1].text() + u",";
  EXPECT_EQ(names, u"xID,xName,xStr1,xRight,xRight1,xIsUsed,");
  ResultData index = conn->Query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'UcAccount' AND sql LIKE '%xName%'", {});
  EXPECT_EQ(index.rows.at(0).at(0).integer(), 1);
  conn.reset();

  const std::string before = Bytes(path);
  EXPECT_NE(ErrorOf([&] { CreateAccountDatabase({path, "other"}); }), "");
  EXPECT_EQ(Bytes(path), before);

  // An empty password makes a plain SQLite file.
  const std::string plain = root / "plain.db";
  CreateAccountDatabase({plain, ""});
  EXPECT_EQ(Bytes(plain).rfind("SQLite format 3", 0), 0u);
  EXPECT_NO_THROW(Open({plain, ""}));
}

TEST(SqlCipherEngineTest, ValuesRoundTripExactly) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateAccountDatabase({path, kPassword});
  auto conn = Open({path, kPassword});
  const std::u16string texts[] = {
      u"",
      u"O'Brien \"quoted\"; DROP TABLE UcAccount; --",
      std::u16string(u"nul\0inside\0", 11),
      u"\u666E\u901A\u7528\u6237 \U0001F600",
      std::u16string(10000, u'\u4E2D'),
  };
  for (const auto& text : texts) {
    conn->Execute("DELETE FROM UcAccount", {});
    conn->Execute("INSERT INTO UcAccount (xName, xRight, xStr1) VALUES (?, ?, ?)",
                  {Value::Text(text), Value::Integer(-5), Value()});
    ResultData r = conn->Query("SELECT xName, xRight, xStr1 FROM UcAccount WHERE xName = ?", {Value::Text(text)});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], Value::Text(text));
    EXPECT_EQ(r.rows[0][1], Value::Integer(-5));
    EXPECT_TRUE(r.rows[0][2].IsNull()) << "an empty text and Null must stay apart";
  }
  ResultData r = conn->Query("SELECT ?, ?", {Value::Real(2.5), Value::Blob({0, 1, 2})});
  EXPECT_EQ(r.rows[0][0], Value::Real(2.5));
  EXPECT_EQ(r.rows[0][1], Value::Blob({0, 1, 2}));

  // A lone surrogate has no UTF-8 form: refused, nothing written.
  for (const std::u16string& bad : {std::u16string(1, u'\xD800'), std::u16string(u"a\xDC00" "b")}) {
    EXPECT_NE(ErrorOf([&] { conn->Execute("INSERT INTO UcAccount (xName) VALUES (?)", {Value::Text(bad)}); }), "");
  }
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows[0][0].integer(), 1);
  // Errors surface at the call and leave the connection usable.
  EXPECT_NE(ErrorOf([&] { conn->Query("SELECT nope FROM UcAccount", {}); }), "");
  EXPECT_NE(ErrorOf([&] { conn->Query("SELECT ?", {}); }), "");
  EXPECT_EQ(conn->Query("SELECT count(*) FROM UcAccount", {}).rows[0][0].integer(), 1);
}

TEST(SqlCipherEngineTest, ManyDistinctStatementTextsKeepWorking) {
  // Deletes by literal id make a new statement text each time; the bounded
  // statement cache drops old entries without disturbing the ones in use.
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateAccountDatabase({path, ""});
  auto conn = Open({path, ""});
  for (int i = 1; i <= 200; ++i) {
    conn->Execute("INSERT INTO UcAccount (xName, xIsUsed) VALUES (?, 1)", {Value::Text(u"u")});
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
  CreateAccountDatabase({path, kPassword});
  auto conn = Open({path, kPassword});
  EXPECT_TRUE(conn->StillCurrent());

  // Replaced by another file under the same name.
  fs::rename(path, root / "aside.db");
  CreateAccountDatabase({path, kPassword});
  EXPECT_FALSE(conn->StillCurrent());
  conn.reset();  // closing the stale handle must not disturb the new file
  EXPECT_NO_THROW(Open({path, kPassword})->Execute("INSERT INTO UcAccount (xName) VALUES ('n')", {}));

  auto fresh = Open({path, kPassword});
  EXPECT_TRUE(fresh->StillCurrent());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  EXPECT_FALSE(fresh->StillCurrent());
}

TEST(SqlCipherEngineTest, ClosingAStaleHandleKeepsTheNewDatabasesJournal) {
  TempRoot root;
  const std::string path = root / "accounts.db";
  CreateAccountDatabase({path, kPassword});
  auto stale = Open({path, kPassword});
  stale->Execute("INSERT INTO UcAccount (xName) VALUES ('old')", {});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::rename(path + suffix, root / (std::string("aside.db") + suffix), ec);
  }
  CreateAccountDatabase({path, kPassword});
  auto current = Open({path, kPassword});
  current->Execute("INSERT INTO UcAccount (xName) VALUES ('new')", {});
  stale.reset();
  // The committed row of the new database still sits in its journal.
  ASSERT_TRUE(fs::exists(path + "-wal"));
  current.reset();
  ResultData r = Open({path, kPassword})->Query("SELECT xName FROM UcAccount", {});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].text(), u"new");
}

}  // namespace
}  // namespace quenlor::engines
