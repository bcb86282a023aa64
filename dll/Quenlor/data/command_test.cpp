// The statement object: what its connection text must name, and that every
// failure is raised at the call that met it.
#include "dll/Quenlor/data/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/codepage/codepage.h"
#include "quenlor/error.hpp"
#include "tests/support/error_code.h"
#include "tests/support/temp_root.h"

namespace quenlor::data {
namespace {

using quenlor::testing::TempRoot;

// The accepted texts must carry the password the fixture created the database with, so both sides
// use this one constant.
constexpr char kPassword[] = "Pq4-wE7rt";

// Each test gets its own database file holding the account tables. Members are built in order, so
// root_ exists before params_ derives a path from it, and both exist when the constructor body
// creates the database.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() { engines::CreateDatabase(params_, accounts::AccountDdl()); }
  // The pool is shared by the whole process. Clearing it here drops its idle connections before
  // root_ is destroyed, since members go only after this body has run.
  ~CommandTest() override { Pool::Instance().Clear(); }
  TempRoot root_;
  engines::OpenParams params_{root_ / "accounts.db", kPassword};
};

TEST_F(CommandTest, ChecksTheProviderAndReportsErrorsAtTheCall) {
  struct Case {
    std::u16string conn;
    bool ok;
  };
  const std::u16string source = platform::Utf8ToUtf16(params_.data_source);
  const Case cases[] = {
      {std::u16string(BuildJetConnectionText(source, platform::Utf8ToUtf16(kPassword)).view()), true},
      {u"provider=MICROSOFT.JET.OLEDB.3.51;data source=" + source + u";jet oledb:database password=" +
           platform::Utf8ToUtf16(kPassword),
       true},
      {u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + source + u";Jet OLEDB:Database Password=" +
           platform::Utf8ToUtf16(kPassword),
       false},
      {u"Data Source=" + source, false},
      {u"Provider=Microsoft.Jet.OLEDB.3.51;Jet OLEDB:Database Password=x", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    // Cut at 40 characters, the trace of the first case ends at "Data S" (the provider pair and
    // its separator take 34), ahead of the password.
    SCOPED_TRACE(platform::Utf16ToUtf8(c.conn).substr(0, 40));
    Command command;
    command.put_ActiveConnection(c.conn);
    command.put_CommandType(adCmdText);
    command.put_CommandText(u"SELECT count(*) FROM UcAccount");
    if (c.ok) {
      EXPECT_EQ(command.Query().rows.at(0).at(0).integer(), 0);
    } else {
      // The setters only store their values, so a bad text surfaces when Query parses it.
      EXPECT_THROW(command.Query(), Error);
    }
  }
  Command other;
  // The provider is checked before anything is opened, so the source "x" need not exist.
  other.put_ActiveConnection(u"Provider=SQLOLEDB;Data Source=x");
  other.put_CommandType(adCmdText);
  other.put_CommandText(u"SELECT 1");
  const std::optional<Error> error = testing::RaisedError([&] { other.Execute(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(std::string(error->what()).find("Provider cannot be found"), std::string::npos);
}

}  // namespace
}  // namespace quenlor::data
