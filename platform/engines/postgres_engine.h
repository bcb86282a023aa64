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
//
// Beside it: postgres_uri.h (the passwords a URI carries, and which servers
// must prove themselves), postgres_placeholders.h (the `?` rewriting) and
// postgres_checks.h (what `quenlor doctor` asks a deployment).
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
// receive the password without proving who it is, unless
// params.allow_unverified_server (AllowUnverifiedServer = yes).
std::unique_ptr<Connection> OpenPostgres(const OpenParams& params);

// The servers of a (multi-host) URI as host:port, in the URI's order.
// Raises quenlor::Error for a URI that cannot be read.
std::vector<std::string> PostgresServers(const OpenParams& params);
// Connects to server `index` of PostgresServers(params) alone, with the
// same keywords, checks and bounds as OpenPostgres, whatever its role.
// REQUIRES: index < PostgresServers(params).size().
std::unique_ptr<Connection> OpenPostgresServer(const OpenParams& params, size_t index);

// Runs the statements `ddl` (TableDdl::postgres) in the database the URI
// names, in one transaction, serialised with any other set-up of the same
// database. Raises quenlor::Error.
void CreatePostgresTables(const OpenParams& params, const std::vector<std::string>& ddl);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_
