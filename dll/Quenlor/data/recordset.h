// The data layer's side of the result set: opening one from a statement.
//
// The public Recordset (quenlor/recordset.hpp) holds rows and knows nothing
// of statements or engines; the account operations open it here, the way
// the platform's Recordset.Open(Source) runs its source command. Defined
// beside Recordset (recordset.cpp), in the component.
#ifndef QUENLOR_DLL_DATA_RECORDSET_H_
#define QUENLOR_DLL_DATA_RECORDSET_H_

#include "dll/Quenlor/data/command.h"
#include "quenlor/recordset.hpp"

namespace quenlor::data {

// Runs the command's query and keeps every selected row in `set`. Raises
// quenlor::Error for any failure (a set already open, no connection, an SQL
// error, ...); the set is then left as it was.
void Open(Recordset& set, Command& source);

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_RECORDSET_H_
