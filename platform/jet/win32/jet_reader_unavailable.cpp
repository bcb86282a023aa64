// Reading a Jet table where libmdb is not built (the Windows build so far).
// The header checks of jet_header.cpp work everywhere; a table read fails,
// saying why, and `quenlor.exe` does not offer import-mdb.
#include <string>

#include "platform/jet/jet_file.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

Table ReadJetTable(std::string_view, std::string_view) {
  throw Error(kErrFail, "this build reads no legacy Jet files (it is made without libmdb)");
}

}  // namespace quenlor::jet
