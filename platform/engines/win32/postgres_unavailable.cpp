// The PostgreSQL engine where it is not built (Windows: there is no client
// library for the cross build). A data source that names a server is then a
// failed lookup: every open and every setup fails, saying why, so the
// component returns its failure values and `quenlor doctor` shows the reason.
#include <string>
#include <vector>

#include "platform/engines/postgres_engine.h"
#include "platform/engines/postgres_uri.h"
#include "quenlor/error.hpp"

namespace quenlor::engines {

namespace {

constexpr char kUnavailable[] =
    "this build has no PostgreSQL engine (the Windows build is made without a PostgreSQL client library); "
    "a postgresql:// database cannot be used here";

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const OpenParams&) { throw Error(kErrFail, kUnavailable); }

void CreatePostgresTables(const OpenParams&, const std::vector<std::string>&) { throw Error(kErrFail, kUnavailable); }

// Asked by `quenlor init` before anything else of a server URI: it is
// refused here at once.
bool ServerUriHoldsPassword(std::string_view) { throw Error(kErrFail, kUnavailable); }

}  // namespace quenlor::engines
