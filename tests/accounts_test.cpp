// The account operations against a real database in a temporary machine
// root, on every backend the build offers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/engines/engine.h"
#include "quenlor/users.hpp"
#include "tests/support/account_fixture.h"
#include "tests/support/pg_test_server.h"

namespace quenlor::testing {
namespace {

namespace fs = std::filesystem;

// Checks listing, login, adding, updating, deleting and password migration by driving Users, or
// the accounts:: functions with a connection text, and by reading the stored rows back through
// machine_.Query. The fixture builds machine_ before a test body runs, so a Users made in the body
// works on that machine's database. InsertRaw sets up rows that AddUser would not store, such as
// clear passwords, Nulls and inactive accounts. Tests of one engine's own faults or files skip
// elsewhere by asking machine_.embedded(). Operations report failure by value, kFailure or a null
// result set, while migration lets a callback's exception through.
class AccountsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // GoogleTest makes a new fixture for each test and parameter, so accounts added by one test are
  // not seen by the next.
  AccountMachine machine_{GetParam()};
};

// Makes its own GetUsers call and walks that set to its end, so a set the caller already holds
// keeps its position.
std::vector<std::u16string> ActiveNames(Users& users) {
  std::vector<std::u16string> names;
  auto set = users.GetUsers();
  // A failed listing becomes a one-name list that matches no expected list: the comparison then
  // fails with a readable text instead of a null dereference.
  if (!set) return {u"<no result set>"};
  while (!set->IsEOF()) {
    names.push_back(set->Fields().Item(u"xName").Value().ToText());
    set->MoveNext();
  }
  return names;
}

// A file that cannot be opened gives an empty string, because the iterator over an unopened stream
// is at its end from the start.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The table as each engine's catalog describes it: what databases made by
// earlier versions hold, and what other deployments of a server expect.
TEST_P(AccountsTest, TheTableIsMadeAsStoredDatabasesHoldIt) {
  // A catalog query with the complete rows it must return, Nulls included.
  struct Catalog {
    std::string sql;
    std::vector<std::vector<Value>> rows;
  };
  const auto text = [](const char16_t* t) { return Value::Text(t); };
  // Value() is a Null cell: table_info gives Null as the default of a column declared without one.
  // The last cell is 1 for xID alone, the primary key.
  const std::vector<Catalog> embedded = {
      // cid, name, type, notnull, dflt_value, pk
      {"PRAGMA table_info(UcAccount)",
       {{Value::Integer(0), text(u"xID"), text(u"INTEGER"), Value::Integer(0), Value(), Value::Integer(1)},
        {Value::Integer(1), text(u"xName"), text(u"TEXT"), Value::Integer(0), Value(), Value::Integer(0)},
        {Value::Integer(2), text(u"xStr1"), text(u"TEXT"), Value::Integer(0), Value(), Value::Integer(0)},
        {Value::Integer(3), text(u"xRight"), text(u"INTEGER"), Value::Integer(0), Value(), Value::Integer(0)},
        {Value::Integer(4), text(u"xRight1"), text(u"TEXT"), Value::Integer(0), Value(), Value::Integer(0)},
        {Value::Integer(5), text(u"xIsUsed"), text(u"INTEGER"), Value::Integer(0), Value(), Value::Integer(0)}}},
      // AUTOINCREMENT: an id is never reused, even after the largest is deleted.
      {"SELECT type, name, tbl_name FROM sqlite_master ORDER BY name",
       {{text(u"table"), text(u"UcAccount"), text(u"UcAccount")},
        {text(u"index"), text(u"UcAccount_xName"), text(u"UcAccount")},
        {text(u"table"), text(u"sqlite_sequence"), text(u"sqlite_sequence")}}},
      // seqno, cid, name
      {"PRAGMA index_info(UcAccount_xName)", {{Value::Integer(0), Value::Integer(1), text(u"xName")}}},
  };
  // PostgreSQL folds unquoted identifiers to lower case, so UcAccount and xName are looked up and
  // expected as ucaccount and xname. The casts to text turn the catalogs' own types, such as name,
  // into plain text values that compare with Value::Text.
  const std::vector<Catalog> server = {
      {"SELECT column_name::text, data_type::text, collation_name::text, is_identity::text, "
       "identity_generation::text FROM information_schema.columns "
       "WHERE table_schema = current_schema() AND table_name = 'ucaccount' ORDER BY ordinal_position",
       {{text(u"xid"), text(u"integer"), Value(), text(u"YES"), text(u"ALWAYS")},
        {text(u"xname"), text(u"text"), text(u"C"), text(u"NO"), Value()},
        {text(u"xstr1"), text(u"text"), Value(), text(u"NO"), Value()},
        {text(u"xright"), text(u"integer"), Value(), text(u"NO"), Value()},
        {text(u"xright1"), text(u"text"), Value(), text(u"NO"), Value()},
        {text(u"xisused"), text(u"integer"), Value(), text(u"NO"), Value()}}},
      {"SELECT i.relname::text, a.attname::text FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
       "JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = ANY (x.indkey) "
       "WHERE x.indrelid = 'ucaccount'::regclass ORDER BY 1",
       {{text(u"ucaccount_pkey"), text(u"xid")}, {text(u"ucaccount_xname"), text(u"xname")}}},
  };
  for (const Catalog& c : machine_.embedded() ? embedded : server) {
    SCOPED_TRACE(c.sql);
    // Compares whole row lists, so an extra column, table or index fails the test just as a
    // missing one does.
    EXPECT_EQ(machine_.Query(c.sql).rows, c.rows);
  }
}

TEST_P(AccountsTest, GetUsersListsEveryColumnOfTheActiveRowsOnly) {
  Users users;
  auto empty = users.GetUsers();
  // An empty table still gives a result set; a null one means failure. ASSERT ends the test here
  // because the next line dereferences the pointer.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->IsBOF() && empty->IsEOF());

  // Five rows that differ in xIsUsed: 1, 0, Null, 2 and the text "1". Two of them are expected
  // back, so being nonzero is not enough (2 is left out), while the text "1" counts as 1, which
  // SQLite's integer column converts on storing.
  machine_.InsertRaw(Value::Text(u"on"), Value::Text(u"pw"), Value::Integer(1), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"off"), Value::Text(u"pw"), Value::Integer(1), Value::Integer(0));
  machine_.InsertRaw(Value::Text(u"null"), Value::Text(u"pw"), Value::Integer(1), Value());
  machine_.InsertRaw(Value::Text(u"two"), Value::Text(u"pw"), Value::Integer(1), Value::Integer(2));
  machine_.InsertRaw(Value::Text(u"text-one"), Value::Text(u"pw"), Value::Integer(1), Value::Text(u"1"));

  auto set = users.GetUsers();
  ASSERT_NE(set, nullptr);
  // The six are xID, xName, xStr1, xRight, xRight1 and xIsUsed.
  EXPECT_EQ(set->Fields().Count(), 6);
  EXPECT_EQ(set->RecordCount(), 2);
  EXPECT_EQ(set->Fields().Item(u"xStr1").Value(), Value::Text(u"pw"));  // the stored form itself
  EXPECT_EQ(ActiveNames(users), (std::vector<std::u16string>{u"on", u"text-one"}));
}

// Rows as an earlier version stored them (clear password forms), and the
// login results over them.
TEST_P(AccountsTest, CheckUserAppliesTheExactComparisonsInDeliveryOrder) {
  // The lengths are given because a string built from a bare literal would end at the first
  // U+0000: 4 covers n, U+0000, u, l, and 3 covers p, U+0000, w.
  const std::u16string nul_name(u"n\0ul", 4), nul_pw(u"p\0w", 3);
  machine_.InsertRaw(Value::Text(u"Admin"), Value::Text(u"pw"), Value::Integer(7), Value::Integer(1));
  // Two accounts share a name, and the password tells them apart: "two" must give 2, so a name
  // match with the wrong password does not end the search.
  machine_.InsertRaw(Value::Text(u"dup"), Value::Text(u"one"), Value::Integer(1), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"dup"), Value::Text(u"two"), Value::Integer(2), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"nullpw"), Value(), Value::Integer(5), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"inactive"), Value::Text(u"pw"), Value::Integer(9), Value::Integer(0));
  // Both nullright rows match name and password. The earlier one has a Null right and the later
  // one 4, so a search that went on past the first would return 4 instead of the expected failure.
  machine_.InsertRaw(Value::Text(u"nullright"), Value::Text(u"pw"), Value(), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"nullright"), Value::Text(u"pw"), Value::Integer(4), Value::Integer(1));
  machine_.InsertRaw(Value::Text(u"zero"), Value::Text(u"pw"), Value::Integer(0), Value::Integer(1));
  // A stored right of -999 is expected to come back as kFailure. Other negative rights are
  // returned as they are; the maintenance test below gets -3 back.
  machine_.InsertRaw(Value::Text(u"minus"), Value::Text(u"pw"), Value::Integer(-999), Value::Integer(1));
  // A Null name is not an empty name: the login with an empty name and "pw" must fail here,
  // although a Null password does count as the empty one (nullpw gives 5).
  machine_.InsertRaw(Value(), Value::Text(u"pw"), Value::Integer(8), Value::Integer(1));
  // Rows only a loosely typed file can hold: a server's integer column takes
  // neither a word nor a fraction, and its text columns no U+0000.
  if (machine_.embedded()) {
    // SQLite keeps a word as text even in an INTEGER column, so name and password match but no
    // right can be read from "abc", and the login fails.
    machine_.InsertRaw(Value::Text(u"badright"), Value::Text(u"pw"), Value::Text(u"abc"), Value::Integer(1));
    // The fraction 2.5 stays a real number in the file, and the login is expected to return 2.
    machine_.InsertRaw(Value::Text(u"half"), Value::Text(u"pw"), Value::Real(2.5), Value::Integer(1));
    machine_.InsertRaw(Value::Text(nul_name), Value::Text(nul_pw), Value::Integer(3), Value::Integer(1));
  }

  struct Case {
    std::u16string name, password;
    int32_t expected;
    // Set for cases whose success, or whose point, depends on the rows inserted for the embedded
    // engine alone. The last two cases leave it false: they expect kFailure whether or not the
    // U+0000 row exists, so they run on a server too.
    bool embedded_only = false;
  };
  const Case cases[] = {
      {u"Admin", u"pw", 7},       {u"admin", u"pw", kFailure},  {u"Admin ", u"pw", kFailure},
      {u"Admin", u"pw ", kFailure}, {u"Admin", u"PW", kFailure}, {u"nobody", u"pw", kFailure},
      {u"dup", u"one", 1},        {u"dup", u"two", 2},          {u"dup", u"three", kFailure},
      {u"nullpw", u"", 5},        {u"nullpw", u"x", kFailure},  {u"inactive", u"pw", kFailure},
      {u"nullright", u"pw", kFailure},  // the first full match decides, even if it fails
      {u"badright", u"pw", kFailure, true}, {u"zero", u"pw", 0}, {u"half", u"pw", 2, true},
      {u"minus", u"pw", kFailure},  {u"", u"pw", kFailure},     {nul_name, nul_pw, 3, true},
      {u"n", nul_pw, kFailure},     {nul_name, u"p", kFailure},
  };
  Users users;
  for (const auto& c : cases) {
    if (c.embedded_only && !machine_.embedded()) continue;
    SCOPED_TRACE(platform::Utf16ToUtf8(c.name) + " / " + platform::Utf16ToUtf8(c.password));
    EXPECT_EQ(users.CheckUser(c.name, c.password), c.expected);
  }
}

TEST_P(AccountsTest, MaintenanceStoresHashesAndKeepsTextsExactly) {
  Users users;
  // The quotes, semicolons and comment mark would break or change a statement that had the name
  // pasted into its text; the last character lies outside ASCII.
  const std::u16string tricky = u"O'Brien \"x\"; DELETE FROM UcAccount; -- \u666E";
  // 10000 characters of three UTF-8 bytes each, so 30000 bytes must come back without being cut.
  const std::u16string long_name(10000, u'\u4E2D');
  ASSERT_EQ(users.AddUser(tricky, u"it's; \"pw\"", 5), 0);
  ASSERT_EQ(users.AddUser(long_name, u"long", 6), 0);
  // Names need not be unique: both adds succeed, and each password then leads to its own right.
  ASSERT_EQ(users.AddUser(u"twice", u"first", 1), 0);
  ASSERT_EQ(users.AddUser(u"twice", u"second", 2), 0);

  EXPECT_EQ(users.CheckUser(tricky, u"it's; \"pw\""), 5);
  EXPECT_EQ(users.CheckUser(long_name, u"long"), 6);
  EXPECT_EQ(users.CheckUser(u"twice", u"first"), 1);
  EXPECT_EQ(users.CheckUser(u"twice", u"second"), 2);
  EXPECT_EQ(users.CheckUser(u"twice", u"third"), kFailure);

  // Ordering by xID gives the rows in the order they were added, which is what lets rights[] below
  // be compared by index.
  ResultData rows = machine_.Query("SELECT xID, xName, xStr1, xRight, xRight1, xIsUsed FROM UcAccount ORDER BY xID");
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[0][1].text(), tricky);
  EXPECT_EQ(rows.rows[1][1].text(), long_name);
  const int32_t rights[] = {5, 6, 1, 2};
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const auto& row = rows.rows[i];
    // rfind from position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix.
    EXPECT_EQ(row[2].text().rfind(u"$argon2id$", 0), 0u) << "xStr1 holds a clear form";
    EXPECT_EQ(row[3].ToInt32(), rights[i]);
    EXPECT_EQ(row[4].text(), accounts::kDefaultRightLabel);
    EXPECT_EQ(row[5].ToInt32(), 1);
  }

  // Update: name, password and right change; the label stays.
  const int32_t id = rows.rows[0][0].ToInt32();
  ASSERT_EQ(users.UpdateUser(id, u"renamed", u"new-pw", -3), 0);
  // The first two logins fail for different reasons, the old name and then the old password, which
  // shows that both were replaced.
  EXPECT_EQ(users.CheckUser(tricky, u"it's; \"pw\""), kFailure);
  EXPECT_EQ(users.CheckUser(u"renamed", u"it's; \"pw\""), kFailure);
  EXPECT_EQ(users.CheckUser(u"renamed", u"new-pw"), -3);
  // An inactive row is changed but stays inactive.
  const int64_t hidden = machine_.InsertRaw(Value::Text(u"hidden"), Value::Text(u"pw"), Value::Integer(1), Value::Integer(0));
  ASSERT_EQ(users.UpdateUser(static_cast<int32_t>(hidden), u"hidden2", u"pw2", 4), 0);
  EXPECT_EQ(users.CheckUser(u"hidden2", u"pw2"), kFailure);
  // An inactive account cannot log in, so CheckUser cannot show whether the update arrived; the
  // row is read directly instead. "legacy" is the label the raw row had, as opposed to the default
  // label AddUser gives.
  ResultData h = machine_.Query("SELECT xName, xIsUsed, xRight1 FROM UcAccount WHERE xID = ?", {Value::Integer(hidden)});
  EXPECT_EQ(h.rows.at(0)[0].text(), u"hidden2");
  EXPECT_EQ(h.rows.at(0)[1].ToInt32(), 0);
  EXPECT_EQ(h.rows.at(0)[2].text(), u"legacy");

  // Missing identifiers are not failures.
  EXPECT_EQ(users.UpdateUser(999999, u"x", u"y", 1), 0);
  EXPECT_EQ(users.DelUser(999999), 0);
  EXPECT_EQ(users.DelUser(-5), 0);

  // Delete removes the row; identifiers are never reused.
  const int32_t last = rows.rows[3][0].ToInt32();
  ASSERT_EQ(users.DelUser(last), 0);
  EXPECT_EQ(users.CheckUser(u"twice", u"second"), kFailure);
  EXPECT_EQ(machine_.Query("SELECT count(*) FROM UcAccount WHERE xID = ?", {Value::Integer(last)}).rows[0][0].integer(), 0);
  ASSERT_EQ(users.AddUser(u"after", u"pw", 1), 0);
  // With ids counted from 1, the adds took 1 to 4 and hidden took 5, then 4 was deleted. Had the
  // new row been given 4 again, the maximum would still be 5 and the comparison below would fail.
  const int64_t next = machine_.Query("SELECT max(xID) FROM UcAccount").rows[0][0].integer();
  EXPECT_GT(next, hidden);
}

TEST_P(AccountsTest, UnrepresentableTextsAreRefusedAndNulsKept) {
  Users users;
  // Each text holds half of a surrogate pair, which has no UTF-8 form. In the second, z is not a
  // hex digit, so the escape ends before it.
  const std::u16string lone_high(u"a\xD800"), lone_low(u"\xDC00z");
  EXPECT_EQ(users.AddUser(lone_high, u"pw", 1), kFailure);
  EXPECT_EQ(users.AddUser(u"ok", lone_low, 1), kFailure);
  // Shows that the refused adds left no row behind, not merely that they returned kFailure.
  EXPECT_EQ(machine_.Query("SELECT count(*) FROM UcAccount").rows[0][0].integer(), 0);

  const std::u16string nul_pw(u"a\0b", 3);
  ASSERT_EQ(users.AddUser(u"ok", nul_pw, 1), 0);
  // An update of a missing id would return 0, so kFailure here comes from the text. The login
  // after it shows that the old password is still in place.
  EXPECT_EQ(users.UpdateUser(1, u"ok", lone_high, 1), kFailure);
  EXPECT_EQ(users.CheckUser(u"ok", nul_pw), 1);
  // "a" is the part of the password before its U+0000; a comparison that stopped there would
  // accept it.
  EXPECT_EQ(users.CheckUser(u"ok", u"a"), kFailure);
  EXPECT_EQ(users.CheckUser(u"ok", lone_high), kFailure);
  EXPECT_EQ(users.CheckUser(lone_low, u"pw"), kFailure);
  // A replacement character is not a stand-in for a lone surrogate.
  machine_.InsertRaw(Value::Text(u"legacy"), Value::Text(u"a\uFFFD"), Value::Integer(2), Value::Integer(1));
  // Converting the lone surrogate to U+FFFD would make the typed password equal to the stored one
  // and return 2.
  EXPECT_EQ(users.CheckUser(u"legacy", lone_high), kFailure);
}

// A server that is down, refuses the password, or lacks the table or a
// column: every operation gives the failure value within the connect
// timeout, nothing throws.
TEST_P(AccountsTest, ServerFailuresGiveTheFailureValue) {
  if (machine_.embedded()) GTEST_SKIP() << "server faults are the server engine's";
  // The accounts:: functions take the connection text separately, so each case can aim at a broken
  // source while self stays on the machine's own database.
  Users self;
  const std::string uri = machine_.data_source();
  // Copies the text into a string of its own, because the object that view() refers to is a
  // temporary that ends with the statement.
  auto conn_for = [&](const std::string& data_source, const std::string& password) {
    return std::u16string(
        data::BuildJetConnectionText(platform::Utf8ToUtf16(data_source), platform::Utf8ToUtf16(password)).view());
  };
  auto server = PgTestServer::FromEnvironment();
  ASSERT_TRUE(server);
  PgTestSchema no_table(*server), no_column(*server);
  {
    auto c = engines::Open(no_column.Params());
    // Leaves out xStr1 and xRight1. The listing is still expected to work on a server, but a
    // login, an add or an update needs the password column and must fail.
    c->Execute("CREATE TABLE UcAccount (xID integer PRIMARY KEY, xName text, xRight integer, xIsUsed integer)", {});
    c->Execute("INSERT INTO UcAccount (xID, xName, xRight, xIsUsed) VALUES (1, 'u', 1, 1)", {});
  }
  // The same name and empty password as the cases try, but in the intact database, so the final
  // login can prove that it still answers.
  machine_.InsertRaw(Value::Text(u"u"), Value::Text(u""), Value::Integer(1), Value::Integer(1));

  struct Case {
    const char* what;
    std::u16string conn;
    bool lists;  // GetUsers still gives a result set
  };
  // For the absent database, what follows the last '/' of the server's URI is replaced, which
  // keeps host and user valid and leaves the name as the one fault.
  const Case cases[] = {
      {"wrong password", conn_for(uri, machine_.password() + "x"), false},
      {"server down", conn_for(DownServerUri(uri), machine_.password()), false},
      {"no such database", conn_for(server->uri.substr(0, server->uri.rfind('/')) + "/quenlor_absent", machine_.password()), false},
      {"missing table", conn_for(no_table.Uri(), machine_.password()), false},
      {"missing column", conn_for(no_column.Uri(), machine_.password()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accounts::GetUsers(c.conn) != nullptr, c.lists);
    EXPECT_EQ(accounts::CheckUser(self, c.conn, u"u", u""), kFailure);
    EXPECT_EQ(accounts::AddUser(self, c.conn, u"u", u"pw", 1), kFailure);
    EXPECT_EQ(accounts::UpdateUser(self, c.conn, 1, u"u", u"pw", 1), kFailure);
    // A delete by xID can do without the absent columns, so no failure is expected of it here.
    if (std::string(c.what) != "missing column") {
      EXPECT_EQ(accounts::DelUser(c.conn, 1), kFailure);
    }
  }
  // The deployment itself is untouched by all of that.
  EXPECT_EQ(self.CheckUser(u"u", u""), 1);
}

TEST_P(AccountsTest, FailuresGiveTheFailureValue) {
  if (!machine_.embedded()) GTEST_SKIP() << "file faults are the embedded engine's";
  Users self;
  const std::string db = machine_.data_source();
  auto conn_for = [&](const std::string& path, const std::string& password) {
    return std::u16string(
        data::BuildJetConnectionText(platform::Utf8ToUtf16(path), platform::Utf8ToUtf16(password)).view());
  };
  const std::string legacy = machine_.root() / "data/legacy.mdb";
  std::string jet(4096, '\0');
  // Puts the signature of a Jet file at offset 4. It is 15 characters in place of 15 zero bytes,
  // so the size stays 4096.
  jet.replace(4, 15, "Standard Jet DB");
  machine_.root().Write("data/legacy.mdb", jet);
  const std::string no_table = machine_.root() / "data/no-table.db";
  // Created in full and then stripped of its table, so the file opens with the right password and
  // the missing table is the one fault.
  engines::CreateDatabase({no_table, machine_.password()}, accounts::AccountDdl());
  engines::Open({no_table, machine_.password()})->Execute("DROP TABLE UcAccount", {});
  const std::string no_column = machine_.root() / "data/no-column.db";
  engines::CreateDatabase({no_column, machine_.password()}, accounts::AccountDdl());
  {
    auto c = engines::Open({no_column, machine_.password()});
    c->Execute("DROP TABLE UcAccount", {});
    c->Execute("CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY, xName TEXT, xRight INTEGER, xIsUsed INTEGER)", {});
    c->Execute("INSERT INTO UcAccount (xName, xRight, xIsUsed) VALUES ('u', 1, 1)", {});
  }
  const std::string missing = machine_.root() / "data/missing.db";

  struct Case {
    const char* what;
    std::u16string conn;
    // False in each case here, the missing column included, whereas a server with a missing column
    // still lists.
    bool lists;  // GetUsers still gives a result set
  };
  const Case cases[] = {
      {"empty connection text", u"", false},
      {"wrong password", conn_for(db, "wrong-one"), false},
      {"missing file", conn_for(missing, machine_.password()), false},
      {"legacy Jet file", conn_for(legacy, machine_.password()), false},
      {"missing table", conn_for(no_table, machine_.password()), false},
      // The file's UcAccount must hold every column the component names.
      {"missing column", conn_for(no_column, machine_.password()), false},
      {"other provider", u"Provider=SQLOLEDB;Data Source=" + platform::Utf8ToUtf16(db) + u";Jet OLEDB:Database Password=" +
                             platform::Utf8ToUtf16(machine_.password()) + u";", false},
      {"malformed text", u"Provider=\"Microsoft.Jet.OLEDB.3.51", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accounts::GetUsers(c.conn) != nullptr, c.lists);
    EXPECT_EQ(accounts::CheckUser(self, c.conn, u"u", u""), kFailure);
    EXPECT_EQ(accounts::AddUser(self, c.conn, u"u", u"pw", 1), kFailure);
    EXPECT_EQ(accounts::UpdateUser(self, c.conn, 1, u"u", u"pw", 1), kFailure);
    EXPECT_EQ(accounts::DelUser(c.conn, 1), kFailure);
  }
  // SQLite creates an absent file on open unless told not to, so this is checked after the loop
  // has tried all five operations on the path.
  EXPECT_FALSE(fs::exists(missing)) << "a database was created on open";
  // The provider name ignores case.
  std::u16string lower = conn_for(db, machine_.password());
  // 24 is the length of the provider name; the rest of the connection text stays as it was built.
  lower.replace(lower.find(u"Microsoft.Jet.OLEDB.3.51"), 24, u"microsoft.jet.oledb.3.51");
  EXPECT_NE(accounts::GetUsers(lower), nullptr);

  // A machine without a located database: every operation fails, none throws.
  TempRoot bare;
  // Made after bare, so it looks for its database in that empty root rather than in machine_'s.
  Users lost;
  EXPECT_EQ(lost.GetUsers(), nullptr);
  EXPECT_EQ(lost.CheckUser(u"u", u""), kFailure);
  EXPECT_EQ(lost.AddUser(u"u", u"p", 1), kFailure);
  EXPECT_EQ(lost.UpdateUser(1, u"u", u"p", 1), kFailure);
  EXPECT_EQ(lost.DelUser(1), kFailure);
}

TEST_P(AccountsTest, TheDatabaseFileNeverShowsANameOrPasswordInClear) {
  if (!machine_.embedded()) GTEST_SKIP() << "the file is the embedded engine's";
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"visible-name-4711", u"visible-password-4711", 1), 0);
    // The first id in a new database is 1. Updating matters here because the replaced name and
    // password could otherwise linger in unused page space or in a log.
    ASSERT_EQ(users.UpdateUser(1, u"renamed-name-4711", u"changed-password-4711", 2), 0);
    ASSERT_EQ(users.CheckUser(u"renamed-name-4711", u"changed-password-4711"), 2);
  }
  const std::string db = machine_.data_source();
  // The two side files may be absent, in which case FileBytes gives an empty string and there is
  // nothing to find.
  for (const std::string& path : {db, db + "-wal", db + "-journal"}) {
    const std::string bytes = FileBytes(path);
    // The texts are ASCII, so their UTF-8 bytes are the ones searched for. "argon2id" is among
    // them because even the stored hashes must be unreadable in the file.
    for (const char* secret : {"visible-name-4711", "visible-password-4711", "renamed-name-4711",
                               "changed-password-4711", "argon2id"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
    }
  }
}

TEST_P(AccountsTest, ShellMadeLegacyDatabaseWorksAndMigrates) {
  if (!machine_.embedded()) GTEST_SKIP() << "built with the sqlcipher shell";
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlcipher shell";
  const std::string path = machine_.root() / "data/shell.db";
  // Four rows as an outside tool writes them: clear passwords, a Null password, an inactive
  // account, and numbers given as text. A doubled quote is SQL's way to write one, so the first
  // name is it's me.
  ASSERT_TRUE(machine_.RunSqlcipherShell(
      path,
      "CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY AUTOINCREMENT, xName TEXT, "
      "xStr1 TEXT, xRight INTEGER, xRight1 TEXT, xIsUsed INTEGER);\n"
      "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES "
      "('it''s me', 'pa''ss', 3, 'x', 1), ('gone', 'pw', 4, 'x', 0), "
      "('empty', NULL, 5, 'x', 1), ('text', 'pw', '6', 'x', '1');"));
  // Has to come before the Users below, which must find the shell's file instead of the database
  // the fixture made.
  machine_.RegisterDataSource(path);

  Users users;
  EXPECT_EQ(ActiveNames(users), (std::vector<std::u16string>{u"it's me", u"empty", u"text"}));
  EXPECT_EQ(users.CheckUser(u"it's me", u"pa'ss"), 3);
  EXPECT_EQ(users.CheckUser(u"empty", u""), 5);
  EXPECT_EQ(users.CheckUser(u"text", u"pw"), 6);
  EXPECT_EQ(users.CheckUser(u"gone", u"pw"), kFailure);

  // Counts the rows converted: all four, so the inactive one and the Null password are hashed too.
  // The second run finds nothing left and returns 0.
  EXPECT_EQ(accounts::MigratePasswords(accounts::Maintenance::ConnectionText(users)), 4);
  EXPECT_EQ(accounts::MigratePasswords(accounts::Maintenance::ConnectionText(users)), 0);
  ResultData stored = engines::Open({path, machine_.password()})->Query("SELECT xStr1 FROM UcAccount", {});
  // The Null password must now be a hash as well, one that the empty password matches.
  for (const auto& row : stored.rows) EXPECT_EQ(row[0].text().rfind(u"$argon2id$", 0), 0u);
  EXPECT_EQ(users.CheckUser(u"it's me", u"pa'ss"), 3);
  EXPECT_EQ(users.CheckUser(u"it's me", u"pass"), kFailure);
  EXPECT_EQ(users.CheckUser(u"empty", u""), 5);
  EXPECT_EQ(users.CheckUser(u"empty", u"x"), kFailure);
}

TEST_P(AccountsTest, InterruptedMigrationKeepsCommittedBatchesAndTheNextRunFinishes) {
  // Makes ua to ul with rights 0 to 11. For i = 3 that is ud, whose password is Null, so the
  // migration meets that case too.
  for (int i = 0; i < 12; ++i) {
    machine_.InsertRaw(Value::Text(u"u" + std::u16string(1, static_cast<char16_t>(u'a' + i))),
                       i == 3 ? Value() : Value::Text(u"pw"), Value::Integer(i), Value::Integer(1));
  }
  Users users;
  auto hashed = [&] {
    return machine_.Query("SELECT COUNT(*) FROM UcAccount WHERE xStr1 LIKE '$argon2id$%'").rows[0][0].integer();
  };
  // Stop (as an interruption would) once a few hashes are done.
  EXPECT_THROW(accounts::MigratePasswords(
                   accounts::Maintenance::ConnectionText(users),
                   [](size_t done, size_t) {
                     // An exception from the progress callback ends the migration and reaches the
                     // caller; the batches committed by then stay.
                     if (done >= 6) throw std::runtime_error("interrupted");
                   },
                   2, 2),
               std::runtime_error);
  const int64_t first = hashed();
  // Only bounds are checked, because how many hashes are committed when the callback throws is not
  // fixed: at least 2, but not all 12.
  EXPECT_GE(first, 2);
  EXPECT_LT(first, 12);
  // Returns the rows converted in this run alone: if 4 were committed before, it must return 8, so
  // finished rows are not hashed again.
  EXPECT_EQ(accounts::MigratePasswords(accounts::Maintenance::ConnectionText(users), nullptr, 2, 2), 12 - first);
  EXPECT_EQ(hashed(), 12);
  // 0 is ua's right and thus a successful login; failure is kFailure, never 0.
  EXPECT_EQ(users.CheckUser(u"ua", u"pw"), 0);
  EXPECT_EQ(users.CheckUser(u"ud", u""), 3);  // Null: the empty password
}

// Runs each test once per backend and uses the backend's name as the test's suffix. GoogleTest
// accepts only ASCII letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Backends, AccountsTest, ::testing::ValuesIn(AccountBackends()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace quenlor::testing
