#include "platform/engines/engine.h"

#include "platform/engines/postgres_engine.h"
#include "platform/engines/sqlcipher_engine.h"

namespace quenlor::engines {

bool IsServerDataSource(std::string_view data_source) {
  return data_source.starts_with("postgresql://") || data_source.starts_with("postgres://");
}

std::unique_ptr<Connection> Open(const OpenParams& params) {
  if (IsServerDataSource(params.data_source)) return OpenPostgres(params);
  return OpenSqlCipher(params);
}

void CreateAccountDatabase(const OpenParams& params) {
  if (IsServerDataSource(params.data_source)) {
    CreatePostgresAccountTable(params);
    return;
  }
  CreateSqlCipherAccountDatabase(params);
}

}  // namespace quenlor::engines
