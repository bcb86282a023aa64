// The data layer's side of the result set: opening one from a statement.
//
// The public Recordset (quenlor/recordset.hpp) holds rows and knows nothing
// of statements or engines; the account operations open it here, the way
// the platform's Recordset.Open(Source) runs its source command. Defined
// beside Recordset (recordset.cpp), in the component. RecordsetInternal is
// the component's access to what a Recordset keeps private, so that the
// public header names none of the data layer's types.
#ifndef QUENLOR_DLL_DATA_RECORDSET_H_
#define QUENLOR_DLL_DATA_RECORDSET_H_

#include "dll/Quenlor/data/command.h"
#include "quenlor/recordset.hpp"
#include "vocabulary/row_store.h"

namespace quenlor {

class RecordsetInternal {
 public:
  // Opens `set` over rows the data layer fetched, taking them over without
  // a copy. Raises quenlor::Error on a set that is open already (`rows`
  // are then left as they were).
  static void OpenWith(Recordset& set, RowStore&& rows);
  // Opens `set` over a copy of the rows of the open set `from`, in the same
  // order (so that a bookmark names the same row in both), with its cursor
  // properties; the first row is current. Raises kErrObjectClosed when
  // `from` is closed and as OpenWith does.
  static void OpenCopyOf(Recordset& set, const Recordset& from);
  // Rows held, and the current row (-1 before the first, the row count
  // after the last), for the navigation of data/recordset_view.h. Raise
  // kErrObjectClosed on a closed set; SetPosition clamps to that range.
  static int64_t RowCount(const Recordset& set);
  static int64_t Position(const Recordset& set);
  static void SetPosition(Recordset& set, int64_t position);
};

}  // namespace quenlor

namespace quenlor::data {

// Runs the command's query and keeps every selected row in `set`. Raises
// quenlor::Error for any failure (a set already open, no connection, an SQL
// error, ...); the set is then left as it was.
void Open(Recordset& set, Command& source);

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_RECORDSET_H_
