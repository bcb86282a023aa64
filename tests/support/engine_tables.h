// Test support for the engine tests, which may not include the component:
// the account table as they describe it themselves, in each engine's
// dialect, to make and to confine to. Constants only.
#ifndef QUENLOR_TESTS_SUPPORT_ENGINE_TABLES_H_
#define QUENLOR_TESTS_SUPPORT_ENGINE_TABLES_H_

#include "platform/engines/engine.h"

namespace quenlor::testing {

// The table the engine tests' statements use, as its user would describe it.
inline const engines::TableShape kAccounts{"UcAccount", {"xID", "xName", "xStr1", "xRight", "xRight1", "xIsUsed"}};

// Statements that make that table and its index on xName.
inline const engines::TableDdl kAccountDdl{
    .sqlcipher = {"CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY AUTOINCREMENT, xName TEXT, xStr1 TEXT, "
                  "xRight INTEGER, xRight1 TEXT, xIsUsed INTEGER)",
                  "CREATE INDEX UcAccount_xName ON UcAccount (xName)"},
    .postgres = {"CREATE TABLE IF NOT EXISTS UcAccount (xID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                 "xName text COLLATE \"C\", xStr1 text, xRight integer, xRight1 text, xIsUsed integer)",
                 "CREATE INDEX IF NOT EXISTS UcAccount_xName ON UcAccount (xName)"},
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_ENGINE_TABLES_H_
