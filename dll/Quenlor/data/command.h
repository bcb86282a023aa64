// The statement object of the data layer.
//
// A Command is set up the way the component's algorithms describe it: a
// connection text as its ActiveConnection, a command type, one SQL statement
// with positional `?` parameters, and parameter values appended in order.
// Execute runs it and discards any affected-row count; data::Open (recordset.h) runs
// it as a query. Each run takes a connection for that connection text from
// the process's pool (see pool.h) and gives it back when the statement is
// done, so opening is paid once per process and database, not per call.
// On a server, Execute runs on the primary (a read-write session, whatever
// the URI says) and Query where the ReadFrom setting allows (primary,
// standby or any). The busy timeout, ReadFrom and the server rules are the
// connection settings in force on the calling thread (connection_settings.h).
// Every failure raises quenlor::Error at the call that met it: an empty or
// malformed connection text, an unknown provider, a missing database file, a
// wrong password, a legacy Jet file, an SQL error. A command confined to a
// table (ConfineTo) runs on a connection that may touch that table only
// (see engines::TableShape).
//
// Ownership: a Command owns copies of its connection text, statement and
// parameter values; it holds a pooled connection only while a run is under
// way and never between runs; the pool is Pool::Instance() unless a
// ScopedPool names another. Thread safety: one Command belongs to one
// thread at a time; distinct Commands may run on different threads at once,
// since the pool they share is thread-safe.
#ifndef QUENLOR_DLL_DATA_COMMAND_H_
#define QUENLOR_DLL_DATA_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dll/Quenlor/data/pool.h"
#include "platform/secret/secret.h"
#include "quenlor/result_data.hpp"
#include "quenlor/value.hpp"

namespace quenlor::data {

enum CommandTypeEnum : int32_t { adCmdUnknown = 8, adCmdText = 1 };
// Execute options: unspecified.
inline constexpr int32_t adOptionUnspecified = -1;

class Command {
 public:
  Command() = default;

  // The connection text holds the database password: it is kept in wiped
  // storage, never as a plain copy (a command set up again reuses it; the
  // text it held before is wiped).
  void put_ActiveConnection(std::u16string_view connection_text) {
    connection_text_.clear();
    connection_text_.append(connection_text);
  }
  void put_CommandType(CommandTypeEnum type) { command_type_ = type; }
  void put_CommandText(std::u16string text) { command_text_ = std::move(text); }
  // Confines the statement's connection to one table, which must outlive
  // the command.
  void ConfineTo(const engines::TableShape& table) { table_ = &table; }
  // Appends the next positional parameter (a text or a 32-bit integer).
  void AppendParameter(Value value) { parameters_.push_back(std::move(value)); }
  // Drops every parameter, for a command that is run again with others.
  void ClearParameters() { parameters_.clear(); }

  std::u16string_view ActiveConnection() const { return connection_text_.view(); }

  // Runs the statement; affected rows are not reported.
  void Execute(int32_t options = adOptionUnspecified);
  // Runs the statement as a query and returns every row (data::Open).
  ResultData Query();
  // The same, into the compact rows of a result set (Recordset::Open).
  void QueryInto(RowStore& rows);

 private:
  platform::Secret16 connection_text_;
  CommandTypeEnum command_type_ = adCmdUnknown;
  std::u16string command_text_;
  std::vector<Value> parameters_;
  const engines::TableShape* table_ = nullptr;
};

// A pooled connection for a connection text, confined to `table` when it is
// set, for work that spans several statements (the admin tools'
// transactions, which write: on a server it is a session on the primary).
// Raises quenlor::Error as Execute would.
Lease AcquireConnection(std::u16string_view connection_text, const engines::TableShape* table);

// Drops (and wipes) what the calling thread keeps of the connection text it
// parsed last, for an owner of that text that goes away.
void ForgetParsedConnection();

// Makes `pool` (which must outlive the scope) the one the calling thread's
// statements and AcquireConnection take connections from while it lives, in
// place of Pool::Instance(): how a test runs the component over a pool
// whose opener injects a fault. Scopes nest; one ends on the thread that
// made it.
class ScopedPool {
 public:
  explicit ScopedPool(Pool& pool);
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
  ~ScopedPool();

 private:
  Pool* previous_;
};

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_COMMAND_H_
