// Database engines behind the data layer.
//
// An engine connection runs one SQL statement at a time with positional `?`
// parameters and returns either the affected-row count or every selected row.
// Each statement is committed when it returns (no transaction spans two calls
// unless Begin/Commit are used, which only the admin tools do). Failures of
// any kind raise quenlor::Error(kErrFail, description) with the engine's own
// message; descriptions never contain the database password.
//
// The embedded engine is SQLCipher: the data source is a file path, the
// password is the key (empty: a plain SQLite file). The file must exist; it is
// never created on open. A file that starts with the Jet signature is reported
// as a legacy database. A data source of the form postgresql://... or
// postgres://... selects the PostgreSQL engine, with the password as the
// server password.
//
// A connection may be confined to one table (OpenParams::table): the
// embedded engine then refuses a database whose table of that name is not a
// plain table with those columns, and lets the connection's statements read
// and write that table only (see sqlcipher_guard.h). Every statement of the
// embedded engine has a deadline and a bound on the length of any value.
//
// A Connection is used by one thread at a time; the pool in the data layer
// hands each to one user at a time.
#ifndef QUENLOR_PLATFORM_ENGINES_ENGINE_H_
#define QUENLOR_PLATFORM_ENGINES_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret/secret.h"
#include "quenlor/error.hpp"
#include "quenlor/result_data.hpp"
#include "quenlor/value.hpp"
#include "vocabulary/row_store.h"

namespace quenlor::engines {

// Which server of a multi-host server URI a connection wants (libpq's
// target_session_attrs). kAsUri leaves the URI's own choice; the others
// override it. The embedded engine ignores it.
enum class SessionTarget {
  kAsUri,
  kReadWrite,      // the primary: the one server that accepts writes
  kPreferStandby,  // a standby when one answers, else the primary
  kAny,            // the first server that answers
};

// How long one statement may run, on every engine.
inline constexpr int kStatementTimeoutSeconds = 30;

// The one table a confined connection is for, as its user describes it.
struct TableShape {
  std::string name;                  // matched as the engine matches names
  std::vector<std::string> columns;  // each must be there; others may be too
};

// How a new database's tables and indexes are made, in each engine's
// dialect, as their user gives them: statements run in order, in one
// transaction. They are the caller's own constants, never text from outside
// (the engine runs them as they are); each entry is one statement.
struct TableDdl {
  // For the embedded engine, run on a new, empty file.
  std::vector<std::string> sqlcipher;
  // For a server, run in an existing database, and again by a later set-up
  // of the same database: each must leave what exists as it is
  // (CREATE ... IF NOT EXISTS).
  std::vector<std::string> postgres;
};

// How long a statement waits for a lock held elsewhere when its caller
// names no wait of its own (the BusyTimeout setting's default).
inline constexpr int kDefaultBusyTimeoutMs = 30000;

// Everything a connection is opened with. The engines read no settings and
// no state of the calling thread: what the machine's settings decide (the
// busy timeout, the server rules) is resolved by the caller, once, into
// these fields (the data layer's ApplySettings, connection_settings.h).
struct OpenParams {
  std::string data_source;    // UTF-8: a file path, or a postgresql:// URI
  platform::Secret password;  // UTF-8; never logged or shown
  // How long the embedded engine's statements wait for a lock held by
  // another process, in milliseconds.
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  SessionTarget target = SessionTarget::kAsUri;
  // When set, the connection is confined to this table, which must outlive
  // it. Null: unconfined, for the admin tools' own statements.
  const TableShape* table = nullptr;
  // The server rules. allow_unverified_server: the password may go to a
  // server that has not proved who it is (AllowUnverifiedServer = yes).
  // refuse_environment: nothing of libpq's environment may steer the
  // session (the host named the machine root itself, so the environment of
  // whoever called it counts for nothing); a set-user-ID process refuses it
  // whatever this says.
  bool allow_unverified_server = false;
  bool refuse_environment = false;

  // A second, independent set (the password copied deliberately).
  OpenParams Copy() const {
    return OpenParams{data_source, password.Copy(),         busy_timeout_ms,   target,
                      table,       allow_unverified_server, refuse_environment};
  }
};

// Raised instead of a plain Error when a statement failed before any of it
// could reach a server: the connection could not be opened, or it was found
// lost before the statement went out. Nothing took effect, so the caller may
// try once more on a fresh connection. Only the server engine raises it.
class NotSentError : public Error {
 public:
  using Error::Error;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs a statement that returns no rows (rows it returns anyway are
  // discarded); returns the number of rows changed.
  virtual int64_t Execute(std::string_view sql, const std::vector<Value>& params) = 0;
  // Runs a query and returns every row it selects, in delivery order.
  virtual ResultData Query(std::string_view sql, const std::vector<Value>& params) = 0;
  // The same, appending the rows to `rows` (whose columns it sets); an
  // engine that can, stores each value there without making a Value first.
  virtual void QueryRows(std::string_view sql, const std::vector<Value>& params, RowStore& rows);

  // False when the database this connection was opened on is no longer the
  // one its data source names (deleted, replaced, another process after
  // fork), or when a server connection is lost or no longer what its
  // SessionTarget asked for (a primary that became a standby): a pool must
  // then discard it instead of reusing it.
  virtual bool StillCurrent() const = 0;

  // Explicit transactions, for the admin tools; use Transaction to own one.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // For imports that keep the identifiers rows already had: the insert
  // statement into `table` for `columns` (comma-separated, the identity
  // column among them) with one `?` per column, which the engine accepts
  // with explicit identity values.
  virtual std::string InsertKeepingIdSql(std::string_view table, std::string_view columns,
                                         size_t count) const = 0;
  // Makes the identity of `table`.`id_column` continue after `largest`, so
  // that a row added later never reuses an imported id; never moves it back.
  virtual void ContinueIdsAfter(std::string_view table, std::string_view id_column, int64_t largest) = 0;
};

// Owns one explicit transaction on a connection: begun by the constructor,
// rolled back by the destructor unless Commit() succeeded. The destructor
// never throws (a failed rollback is left for the connection's owner, who
// should discard the connection after any error).
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Raises quenlor::Error when the commit fails; the destructor then rolls
  // back whatever is left open.
  void Commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// "?, ?, ?" with `count` placeholders, for statements built by the engines.
std::string Placeholders(size_t count);

// Opens an existing database. Raises quenlor::Error on failure.
std::unique_ptr<Connection> Open(const OpenParams& params);

// True when the data source names a PostgreSQL server.
bool IsServerDataSource(std::string_view data_source);

// The journal of an embedded database, a property of its file.
//   kWriteAhead: the write-ahead log (WAL). Writes cost one sync, and readers
//     never wait for a writer, but every reader must be able to write the
//     -shm file beside the database (and create it, so write the directory).
//   kRollback: the rollback journal (SQLite's DELETE mode). A change costs
//     some more syncs and readers wait while a change commits, but a reader
//     needs nothing but read access to the database file: what a service
//     group that may check logins but not change accounts needs.
enum class Journal { kWriteAhead, kRollback };

// Creates a new database holding what `ddl` makes, for `quenlor init`. For
// the embedded engine the file must not exist yet; it is created keyed with
// the password, with the given journal. For a server the statements run in
// the existing database (the journal does not apply). Raises quenlor::Error.
void CreateDatabase(const OpenParams& params, const TableDdl& ddl, Journal journal = Journal::kWriteAhead);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_ENGINE_H_
