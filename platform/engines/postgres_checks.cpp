// What `quenlor doctor` asks a PostgreSQL deployment: can each server be
// reached, does it take the login, what is its role, and does the database
// hold the account table.
#include "platform/engines/postgres_checks.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/engines/postgres_engine.h"
#include "platform/engines/postgres_uri.h"
#include "quenlor/error.hpp"

namespace quenlor::engines {

namespace {

// A column name as PostgreSQL folds it when it is written unquoted.
std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = platform::AsciiLower(c);
  return folded;
}

}  // namespace

// Works in stages: the transport check, the opening, then the queries. An Error from the opening
// or the queries becomes an outcome and a detail instead of reaching the caller, and fields filled
// before a failure keep their values.
ServerCheck CheckPostgresServer(const OpenParams& params, const TableShape& table) {
  ServerCheck check;
  // This must come before OpenPostgres, which is given the password. An empty text from
  // ServerTransportProblem means no objection, and the check goes on with an empty detail.
  if (!params.allow_unverified_server) {
    check.detail = ServerTransportProblem(params.data_source);
    if (!check.detail.empty()) {
      check.outcome = ServerCheckOutcome::kUnverifiedServer;
      return check;
    }
  }
  // Declared outside both try blocks because the second one uses it. They stay separate so that a
  // failed opening is classified by its words, while a later failure is plainly kFailed.
  std::unique_ptr<Connection> conn;
  try {
    conn = OpenPostgres(params);
  } catch (const Error& e) {
    check.detail = e.description();
    // A reference, not a copy: check.detail must not change while the tests below still read it.
    const std::string& m = check.detail;
    auto says = [&](std::string_view words) { return m.find(words) != std::string::npos; };
    // The order matters when a message fits several tests. `role "bob" does not exist` stops here
    // as a refused login; `database "app" does not exist` has no role in it and falls through to
    // the next test.
    if (says("password authentication failed") || says("no password supplied") ||
        says("authentication failed") || says("role \"") ) {
      check.outcome = ServerCheckOutcome::kLoginRefused;
    } else if (says("database \"") && says("does not exist")) {
      check.outcome = ServerCheckOutcome::kNoDatabase;
    } else if (says("timeout expired")) {
      check.outcome = ServerCheckOutcome::kTimedOut;
    } else if (says("Connection refused") || says("No such file or directory") ||
               says("could not translate host name") || says("Network is unreachable") ||
               says("No route to host")) {
      check.outcome = ServerCheckOutcome::kUnreachable;
    }
    // A message that matches none of the phrases leaves the outcome at its initial value, with the
    // detail still carrying the text.
    return check;
  }
  try {
    ResultData who = conn->Query(
        "SELECT current_user::text, current_database()::text, current_setting('server_version')", {});
    if (!who.rows.empty() && who.rows[0].size() == 3) {
      check.user = platform::Utf16ToUtf8(who.rows[0][0].ToText());
      check.database = platform::Utf16ToUtf8(who.rows[0][1].ToText());
      check.server_version = platform::Utf16ToUtf8(who.rows[0][2].ToText());
    }
    // Unquoted names fold to lower case: the table the component's
    // statements reach is the folded name on the search path (to_regclass
    // folds it as a statement would), and its columns carry folded names.
    ResultData columns = conn->Query(
        "SELECT a.attname::text FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid = pg_catalog.to_regclass(?) AND a.attnum > 0 AND NOT a.attisdropped",
        {Value::Text(platform::Utf8ToUtf16(table.name))});
    // to_regclass gives NULL for an unknown name, and a comparison with NULL selects nothing, so a
    // missing table shows up as an empty result and not as an Error.
    if (columns.rows.empty()) {
      check.outcome = ServerCheckOutcome::kTableMissing;
      check.detail = "no table " + table.name + " on the search path";
      return check;
    }
    // Whoever owns the table decides what it holds.
    ResultData where = conn->Query(
        "SELECT n.nspname::text, pg_catalog.pg_get_userbyid(c.relowner)::text, "
        "(SELECT pg_catalog.pg_get_userbyid(d.datdba)::text FROM pg_catalog.pg_database d "
        "WHERE d.datname = pg_catalog.current_database()) "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.oid = pg_catalog.to_regclass(?)",
        {Value::Text(platform::Utf8ToUtf16(table.name))});
    // Each query is its own transaction, so a table dropped since the previous one gives no row
    // here and the owner fields stay unset.
    if (!where.rows.empty() && where.rows[0].size() == 3) {
      check.table_schema = platform::Utf16ToUtf8(where.rows[0][0].ToText());
      check.table_owner = platform::Utf16ToUtf8(where.rows[0][1].ToText());
      check.database_owner = platform::Utf16ToUtf8(where.rows[0][2].ToText());
    }
    for (const std::string& column : table.columns) {
      // A column given as "UserName" is looked for, and reported when missing, as "username".
      // Further columns in the table are ignored.
      const std::string wanted = FoldedName(column);
      bool found = false;
      for (const auto& row : columns.rows) found = found || platform::Utf16ToUtf8(row.at(0).ToText()) == wanted;
      if (!found) check.missing_columns.push_back(wanted);
    }
    check.outcome = check.missing_columns.empty() ? ServerCheckOutcome::kReady : ServerCheckOutcome::kColumnsMissing;
  } catch (const Error& e) {
    check.outcome = ServerCheckOutcome::kFailed;
    check.detail = e.description();
  }
  return check;
}

// Returns one entry per server, in the order of PostgresServers, whose index also selects the
// server to open. The try block is inside the loop, so one server's Error does not keep the rest
// from being checked.
std::vector<HostCheck> CheckPostgresHosts(const OpenParams& params) {
  std::vector<HostCheck> checks;
  const std::vector<std::string> servers = PostgresServers(params);
  for (size_t i = 0; i < servers.size(); ++i) {
    HostCheck check;
    check.server = servers[i];
    try {
      auto conn = OpenPostgresServer(params, i);
      // Set before the query, so a server that accepts the connection but fails the query counts
      // as reachable and has a detail.
      check.reachable = true;
      // Lag: none when the standby has replayed all it received, else the
      // age of the last transaction it replayed.
      const ResultData state = conn->Query(
          "SELECT pg_is_in_recovery()::int, current_setting('synchronous_standby_names'), "
          "current_setting('synchronous_commit'), "
          "CASE WHEN NOT pg_is_in_recovery() THEN NULL "
          "WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0::float8 "
          "ELSE COALESCE(EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())::float8, -1) END, "
          "CASE WHEN pg_is_in_recovery() THEN 0 ELSE (SELECT count(*) FROM pg_stat_replication) END",
          {});
      const std::vector<Value>& row = state.rows.at(0);
      check.standby = row.at(0).integer() != 0;
      check.synchronous_standby_names = platform::Utf16ToUtf8(row.at(1).ToText());
      check.synchronous_commit = platform::Utf16ToUtf8(row.at(2).ToText());
      // NULL, from a primary, leaves lag_seconds untouched. With log still to replay, a last
      // transaction replayed 12 seconds ago gives 12, and -1 means there is no replay time to
      // measure from.
      if (!row.at(3).IsNull()) check.lag_seconds = row.at(3).real();
      check.standbys_connected = row.at(4).integer();
    } catch (const Error& e) {
      check.detail = e.description();
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace quenlor::engines
