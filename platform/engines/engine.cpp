#include "platform/engines/engine.h"

#include "platform/engines/postgres_engine.h"
#include "platform/engines/sqlcipher_engine.h"

namespace quenlor::engines {

std::string Placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

void Connection::QueryRows(std::string_view sql, const std::vector<Value>& params, RowStore& rows) {
  rows.AppendResult(Query(sql, params));
}

bool IsServerDataSource(std::string_view data_source) {
  return data_source.starts_with("postgresql://") || data_source.starts_with("postgres://");
}

std::unique_ptr<Connection> Open(const OpenParams& params) {
  if (IsServerDataSource(params.data_source)) return OpenPostgres(params);
  return OpenSqlCipher(params);
}

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.Begin(); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.Rollback();
  } catch (...) {
    // The connection is suspect now; its owner discards it after the error
    // that ended this transaction early.
  }
}

void Transaction::Commit() {
  // A COMMIT that failed may have left the transaction open (SQLite's busy
  // case): the destructor then rolls it back.
  connection_.Commit();
  open_ = false;
}

void CreateDatabase(const OpenParams& params, const TableDdl& ddl, Journal journal) {
  if (IsServerDataSource(params.data_source)) {
    CreatePostgresTables(params, ddl.postgres);
    return;
  }
  CreateSqlCipherDatabase(params, ddl.sqlcipher, journal);
}

}  // namespace quenlor::engines
