#include "platform/engines/postgres_engine.h"

#include "quenlor/error.hpp"

namespace quenlor::engines {

std::unique_ptr<Connection> OpenPostgres(const OpenParams&) {
  throw Error(kErrFail, "the PostgreSQL engine is not available in this build");
}

void CreatePostgresAccountTable(const OpenParams&) {
  throw Error(kErrFail, "the PostgreSQL engine is not available in this build");
}

}  // namespace quenlor::engines
