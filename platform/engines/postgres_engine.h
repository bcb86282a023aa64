// The PostgreSQL engine (libpq), for shared deployments.
//
// The data source is a libpq URI (postgresql://host:port/dbname?sslmode=...,
// or a unix-socket host) used as it is; the password from OpenParams is the
// server password and travels only as a libpq keyword, never inside the URI,
// an argument list or the environment. Connecting waits at most
// kPostgresConnectTimeoutSeconds (a smaller positive connect_timeout in the
// URI wins); every statement is bounded on the server by a statement timeout
// and in the client by a deadline, so a dead or silent server ends in an
// error, never a hang.
//
// Statements are written with positional `?` parameters, which become $1..$n
// outside quoted text and comments; they are prepared once per connection.
// Texts travel as UTF-8 parameters of unknown type, so the server gives them
// the type their place needs ("1" into an integer column); a text holding
// U+0000, which the server cannot store, is refused with an error instead of
// being cut short. Column names come back as the server spells them (lower
// case for unquoted names).
//
// A multi-host URI (host=a,b or a:1,b:2) names a primary and its standbys;
// OpenParams::target picks among them (target_session_attrs, overriding the
// URI). Sessions that may go to any of several servers (kPreferStandby,
// kAny) start at the next host of the list in turn, so that reads spread
// over the standbys. A pooled session is current only while its server is still up and, for
// kReadWrite, still the primary (see Connection::StillCurrent).
//
// Every failure raises quenlor::Error(kErrFail, message); messages never hold
// the password. A failure to connect (or to set the session up), a session
// found lost before a statement went out, and a session lost while only the
// statement's preparation was under way raise NotSentError: nothing of the
// statement reached a server. A session lost after the statement went out
// raises a plain Error, since the server may have run it. A Connection belongs to the process that opened it: in a
// forked child it reports itself stale and is abandoned, never used or closed,
// so the parent's session is left intact. One thread at a time per Connection.
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engines/engine.h"

namespace quenlor::engines {

inline constexpr int kPostgresConnectTimeoutSeconds = 10;
inline constexpr int kPostgresStatementTimeoutSeconds = kStatementTimeoutSeconds;

// Connects to the server the URI names. Raises quenlor::Error, before
// anything is sent, when ServerTransportProblem finds a host that could
// receive the password without proving who it is, unless the settings say
// AllowUnverifiedServer = yes.
std::unique_ptr<Connection> OpenPostgres(const OpenParams& params);

// Why the password could go to whoever answers at a host the URI names, or
// empty when every host must prove itself: a TCP host (a name, an address,
// or any hostaddr) needs sslmode=verify-full or verify-ca and
// channel_binding=require; a unix socket needs requirepeer=USER, or a socket
// directory owned by root or this user that its group and others cannot
// write (no host at all means libpq's default directory). Multi-host lists
// are checked host by host. Only the URI counts: what the engine passes to
// libpq is exactly what was checked, whatever libpq's environment variables
// say. Empty for a URI that libpq cannot read (opening reports that).
std::string ServerTransportProblem(std::string_view uri);

// Creates the account table UcAccount and its index on xName in the database
// the URI names, when they are missing; an existing table is left as it is.
// Raises quenlor::Error.
void CreatePostgresAccountTable(const OpenParams& params);

// True when the URI carries a password of its own (user:password@ or
// ?password=...), which belongs in the settings instead, so that it never
// sits in the registry value or shows in listings.
bool ServerUriHoldsPassword(std::string_view uri);

// The password parts of a URI (raw and percent-decoded), for masking the
// URI wherever it is shown.
std::vector<std::string> ServerUriSecrets(std::string_view uri);
// The URI with each of those password parts replaced by `mask`, for showing
// it; the rest of the text is kept as it is.
std::string MaskServerUri(std::string_view uri, std::string_view mask);

// What an administrator needs to know about a server deployment, step by
// step: can the server be reached, does it accept the login, does the
// database hold the account table with its columns.
enum class ServerCheckOutcome {
  kReady,            // logged in; the table and its columns are there
  kUnreachable,      // nothing answers at that address (server down)
  kTimedOut,         // no answer within the connect timeout
  kUnverifiedServer, // the URI lets a server get the password unproven
  kLoginRefused,     // the server refused the password (or the role)
  kNoDatabase,       // logged in to the server, but the database is missing
  kTableMissing,     // no UcAccount table on the search path
  kColumnsMissing,   // the table lacks columns the component reads
  kFailed,           // anything else; see detail
};

struct ServerCheck {
  ServerCheckOutcome outcome = ServerCheckOutcome::kFailed;
  std::string detail;  // the server's or libpq's words, never the password
  std::string user, database, server_version;  // once logged in
  std::vector<std::string> missing_columns;    // lower case, kColumnsMissing
};

// Connects with the same keywords and bounds as OpenPostgres and looks at
// the account table. Never raises for a server fault; it is reported.
ServerCheck CheckPostgresServer(const OpenParams& params);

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

// Rewrites the positional `?` parameters of a statement as $1..$n, leaving
// alone those inside string literals ('...', E'...', $tag$...$tag$), quoted
// names ("...") and comments. Stores the number of parameters in *count.
std::string TranslatePlaceholders(std::string_view sql, size_t* count);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_
