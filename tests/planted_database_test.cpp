// Attacks by whoever can write the account database: planted rows, views,
// triggers and indexes. Each must end in the failure value (or the exact
// result the rules give) at a bounded cost, and never reach past UcAccount.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/pool.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_guard.h"
#include "quenlor/users.hpp"
#include "tests/support/account_fixture.h"
#include "tests/support/argon2_recorder.h"

namespace quenlor::testing {
namespace {

class PlantedDatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  AccountMachine machine_{GetParam()};
};

std::string Narrow(const std::u16string& ascii) { return std::string(ascii.begin(), ascii.end()); }

// Every failed check costs exactly one verification per matching active
// row, and one for no row at all, in a process that never failed one
// before: the dummy hash is never made at run time.
TEST_P(PlantedDatabaseTest, EveryFailedCheckCostsOneVerificationPerRow) {
  Users users;
  ASSERT_EQ(users.AddUser(u"alice", u"pw", 5), 0);
  const std::string alice = Narrow(machine_.Query("SELECT xStr1 FROM UcAccount").rows.at(0).at(0).text());
  // Alice's own hash with a planted cost.
  auto with_cost = [&](const std::string& cost) {
    std::string text = alice;
    const size_t at = text.find("m=");
    text.replace(at, text.find('$', at) - at, cost);
    return std::u16string(text.begin(), text.end());
  };
  const std::u16string planted[] = {
      with_cost("m=4194304,t=2,p=1"),
      with_cost("m=19456,t=4294967295,p=1"),
      u"$argon2id$malformed",
  };
  for (const std::u16string& stored : planted) {
    machine_.InsertRaw(Value::Text(u"planted"), Value::Text(stored), Value::Integer(1), Value::Integer(1));
  }
  machine_.InsertRaw(Value::Text(u"legacy"), Value::Text(u"clear"), Value::Integer(2), Value::Integer(1));

  const std::string dummy(accounts::TEST_DummyHash());
  struct Case {
    std::u16string name, password;
    int32_t expected;
    std::vector<std::string> verified;
  };
  const Case cases[] = {
      {u"nobody", u"pw", kFailure, {dummy}},
      {u"alice", u"wrong", kFailure, {alice}},
      {u"alice", u"pw", 5, {alice}},
      {u"planted", u"pw", kFailure, {dummy, dummy, dummy}},
      {u"legacy", u"wrong", kFailure, {dummy}},
      {u"legacy", u"clear", 2, {}},
  };
  RecordedArgon2 recorded;
  recorded.real().push_back(alice);
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name) + " / " + Narrow(c.password));
    recorded.verified().clear();
    EXPECT_EQ(users.CheckUser(c.name, c.password), c.expected);
    EXPECT_EQ(recorded.verified(), c.verified);
  }
  EXPECT_EQ(recorded.hashed(), 0) << "a check made a hash";
}

// The listing and the login's first-match rule see the rows in xID order,
// whatever order an index or the physical layout would give.
TEST_P(PlantedDatabaseTest, ListingAndLoginAgreeOnTheOrder) {
  for (int right = 1; right <= 3; ++right) {
    machine_.InsertRaw(Value::Text(u"dup"), Value::Text(u"pw"), Value::Integer(right), Value::Integer(1));
  }
  machine_.Sql("CREATE INDEX UcAccount_used_desc ON UcAccount (xIsUsed, xID DESC)");
  // A server moves an updated row to the end of its table.
  machine_.Sql("UPDATE UcAccount SET xRight = xRight WHERE xID = 1");

  Users users;
  auto set = users.GetUsers();
  ASSERT_NE(set, nullptr);
  std::vector<int32_t> ids;
  for (; !set->IsEOF(); set->MoveNext()) ids.push_back(set->Fields().Item(u"xID").Value().ToInt32());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(users.CheckUser(u"dup", u"pw"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, PlantedDatabaseTest, ::testing::ValuesIn(AccountBackends()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

// Crafted embedded databases: what each operation gives, and that nothing
// outside UcAccount was read or written.
TEST(PlantedEmbeddedDatabaseTest, CraftedSchemasEndInTheFailureValue) {
  AccountMachine machine;
  machine.InsertRaw(Value::Text(u"u"), Value::Text(u"pw"), Value::Integer(4), Value::Integer(1));
  const std::string columns = "1 AS xID, 'u' AS xName, 'pw' AS xStr1, 4 AS xRight, '' AS xRight1, 1 AS xIsUsed";
  struct Case {
    const char* what;
    std::vector<std::string> schema;
    bool opens;  // the table passes the check; reading works, writing does not
  };
  const Case cases[] = {
      {"recursive view",
       {"DROP TABLE UcAccount",
        "CREATE VIEW UcAccount AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n AS xID, "
        "'u' AS xName, 'pw' AS xStr1, 4 AS xRight, '' AS xRight1, 1 AS xIsUsed FROM c"},
       false},
      {"code pointer in a view",
       {"DROP TABLE UcAccount",
        "CREATE VIEW UcAccount AS SELECT 1 AS xID, hex(fts3_tokenizer('simple')) AS xName, 'pw' AS xStr1, "
        "4 AS xRight, '' AS xRight1, 1 AS xIsUsed"},
       false},
      {"trigger writing another table",
       {"CREATE TABLE Audit (n)",
        "CREATE TRIGGER Copy AFTER INSERT ON UcAccount BEGIN INSERT INTO Audit VALUES (new.xStr1); END",
        "CREATE TRIGGER CopyUpdate AFTER UPDATE ON UcAccount BEGIN INSERT INTO Audit VALUES (new.xStr1); END",
        "CREATE TRIGGER CopyDelete AFTER DELETE ON UcAccount BEGIN INSERT INTO Audit VALUES (old.xStr1); END"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = machine.root() / (std::string("data/") + c.what + ".db");
    engines::CreateDatabase({path, machine.password()}, accounts::AccountDdl());
    {
      auto raw = engines::Open({path, machine.password()});
      raw->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('u', 'pw', 4, '', 1)", {});
      for (const std::string& sql : c.schema) raw->Execute(sql, {});
    }
    machine.RegisterDataSource(path);
    Users users;
    EXPECT_EQ(users.GetUsers() != nullptr, c.opens);
    EXPECT_EQ(users.CheckUser(u"u", u"pw"), c.opens ? 4 : kFailure);
    EXPECT_EQ(users.AddUser(u"v", u"pw", 1), kFailure);
    EXPECT_EQ(users.UpdateUser(1, u"v", u"pw", 1), kFailure);
    EXPECT_EQ(users.DelUser(1), kFailure);
    if (c.opens) {
      auto raw = engines::Open({path, machine.password()});
      EXPECT_EQ(raw->Query("SELECT count(*) FROM Audit", {}).rows.at(0).at(0).integer(), 0);
      EXPECT_EQ(raw->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 1);
    }
  }
}

TEST(PlantedEmbeddedDatabaseTest, AnOversizedValueIsNeverRead) {
  AccountMachine machine;
  machine.InsertRaw(Value::Text(u"u"), Value::Text(u"pw"), Value::Integer(4), Value::Integer(1));
  machine.CloseChecker();
  // Two million characters, written by a tool without our bounds.
  if (!machine.RunSqlcipherShell(machine.data_source(),
                                 "INSERT INTO UcAccount (xName, xStr1, xRight, xIsUsed) "
                                 "VALUES ('big', hex(zeroblob(1000000)), 1, 1);")) {
    GTEST_SKIP() << "no sqlcipher shell";
  }
  Users users;
  EXPECT_EQ(users.GetUsers(), nullptr);
  EXPECT_EQ(users.CheckUser(u"big", u"pw"), kFailure);
  // Other rows stay usable.
  EXPECT_EQ(users.CheckUser(u"u", u"pw"), 4);
  EXPECT_EQ(users.AddUser(std::u16string(engines::kMaxValueBytes, u'n'), u"pw", 1), kFailure);
}

// A view swapped in while the pool holds a checked connection: it reads no
// table and calls no function, so only the deadline stops the login.
TEST(PlantedEmbeddedDatabaseTest, ALoginEndsByTheStatementDeadline) {
  AccountMachine machine;
  machine.InsertRaw(Value::Text(u"u"), Value::Text(u"pw"), Value::Integer(4), Value::Integer(1));
  data::Pool::Instance().Clear();
  engines::TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds(300));
  Users users;
  ASSERT_EQ(users.CheckUser(u"u", u"pw"), 4);  // the pool now holds a connection with that deadline
  engines::TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds(0));
  machine.Sql("DROP TABLE UcAccount");
  machine.Sql(
      "CREATE VIEW UcAccount AS WITH c(n) AS (VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)) "
      "SELECT a.n AS xID, 'u' AS xName, 'pw' AS xStr1, 4 AS xRight, '' AS xRight1, 1 AS xIsUsed "
      "FROM c a, c b, c d, c e, c f, c g, c h, c i, c j, c k WHERE a.n + b.n + d.n + e.n + f.n + g.n + h.n + i.n + "
      "j.n + k.n < 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(users.CheckUser(u"u", u"pw"), kFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the login did not end";
  data::Pool::Instance().Clear();
}

}  // namespace
}  // namespace quenlor::testing
