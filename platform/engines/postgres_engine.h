// The PostgreSQL engine (libpq), for shared deployments. See engine.h.
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_

#include <memory>

#include "platform/engines/engine.h"

namespace quenlor::engines {

std::unique_ptr<Connection> OpenPostgres(const OpenParams& params);
void CreatePostgresAccountTable(const OpenParams& params);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_ENGINE_H_
