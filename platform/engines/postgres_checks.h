// What `quenlor doctor` needs to know about a server deployment, step by
// step: can each server be reached, does it accept the login, what is its
// role, does the database hold the table its caller describes (the account
// table, for doctor) with its columns. The engine knows no table of its own.
//
// Each check connects afresh (the same keywords and bounds as OpenPostgres)
// and closes again; the checks never raise for a server fault, they report
// it, and no detail holds the password. Thread-safe.
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_CHECKS_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engines/engine.h"

namespace quenlor::engines {

// The steps of a server check, and where it stopped.
enum class ServerCheckOutcome {
  kReady,            // logged in; the table and its columns are there
  kUnreachable,      // nothing answers at that address (server down)
  kTimedOut,         // no answer within the connect timeout
  kUnverifiedServer, // the URI lets a server get the password unproven
  kLoginRefused,     // the server refused the password (or the role)
  kNoDatabase,       // logged in to the server, but the database is missing
  kTableMissing,     // no table of that name on the search path
  kColumnsMissing,   // the table lacks columns the description names
  kFailed,           // anything else; see detail
};

struct ServerCheck {
  ServerCheckOutcome outcome = ServerCheckOutcome::kFailed;
  std::string detail;  // the server's or libpq's words, never the password
  std::string user, database, server_version;  // once logged in
  std::vector<std::string> missing_columns;    // lower case, kColumnsMissing
  // Where the table the statements reach lies and who owns it, and who owns
  // the database; once the table was found.
  std::string table_schema, table_owner, database_owner;
};

// Connects with the same keywords and bounds as OpenPostgres and looks for
// `table` (its name and columns matched as unquoted names are, folded to
// lower case). Never raises for a server fault; it is reported.
ServerCheck CheckPostgresServer(const OpenParams& params, const TableShape& table);

// One server of a (multi-host) URI as `quenlor doctor` reports it.
struct HostCheck {
  std::string server;       // host:port as the URI names it
  bool reachable = false;   // connected and logged in
  std::string detail;       // why not, when unreachable; never the password
  bool standby = false;     // in recovery (a hot standby)
  double lag_seconds = -1;  // a standby's replay lag; -1 when unknown
  std::string synchronous_standby_names, synchronous_commit;  // the server's settings
  int64_t standbys_connected = 0;  // a primary's streaming standbys
};

// Connects to each server of the URI alone (same keywords and bounds as
// OpenPostgres) and asks for its role, lag and synchronous set-up. Never
// raises for a server fault; it is reported in the host's entry.
std::vector<HostCheck> CheckPostgresHosts(const OpenParams& params);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_CHECKS_H_
