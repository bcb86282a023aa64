// The client-side result set that GetUsers hands to its caller.
//
// Once Open returns it holds every selected row in memory; it keeps no
// database connection, so it stays usable after the operation that opened it
// has returned, until its owner destroys it. Behaviour follows the platform's
// client-side cursor:
//   - open and empty: IsBOF() and IsEOF() are both true; open with rows: the first
//     row is current.
//   - MoveNext from the last row makes IsEOF() true; MoveFirst or MoveNext on an
//     empty set, and MoveNext at EOF, raise quenlor::Error.
//   - reading a field while BOF or EOF is true raises kErrNoCurrentRecord; an
//     unknown field name or ordinal raises kErrItemNotFound; any use of a
//     closed set raises kErrObjectClosed.
// The rows are held compactly and a field's Value is made when it is first
// read; the reference Field::Value() returns stays valid until the set is
// closed or destroyed, as every value of a held row always did.
// A Recordset is not thread-safe; use it on one thread at a time.
#ifndef QUENLOR_RECORDSET_HPP_
#define QUENLOR_RECORDSET_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/export.hpp"
#include "quenlor/result_data.hpp"
#include "quenlor/value.hpp"

namespace quenlor {

// Cursor properties (the values the platform uses).
enum CursorLocationEnum : int32_t { adUseServer = 2, adUseClient = 3 };
enum CursorTypeEnum : int32_t { adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3 };
enum LockTypeEnum : int32_t { adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3, adLockBatchOptimistic = 4 };

class Recordset;

// One column of the current row. A Field (like Fields) is a small handle on
// its set, not a copy: it reads whatever row is current when Value() is
// called, raises kErrObjectClosed once the set is closed, and must not be
// used after the Recordset object is destroyed. The reference Value()
// returns belongs to the set and stays valid until the set is closed or
// destroyed, wherever the cursor moves in the meantime.
class QUENLOR_API Field {
 public:
  const std::u16string& Name() const;
  // The value in the current row; raises kErrNoCurrentRecord at BOF/EOF.
  const quenlor::Value& Value() const;

 private:
  friend class Fields;
  Field(const Recordset* set, size_t ordinal) : set_(set), ordinal_(ordinal) {}
  const Recordset* set_;
  size_t ordinal_;
};

// The columns of a result set.
class QUENLOR_API Fields {
 public:
  int32_t Count() const;
  // By 0-based ordinal, or by name ignoring case.
  Field Item(int32_t ordinal) const;
  Field Item(std::u16string_view name) const;

 private:
  friend class Recordset;
  explicit Fields(const Recordset* set) : set_(set) {}
  const Recordset* set_;
};

class QUENLOR_API Recordset {
 public:
  Recordset();  // closed
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;
  ~Recordset();

  // Properties that apply at Open; a client-side cursor is always static.
  void put_CursorLocation(CursorLocationEnum v) { cursor_location_ = v; }
  void put_CursorType(CursorTypeEnum v) { cursor_type_ = v; }
  void put_LockType(LockTypeEnum v) { lock_type_ = v; }
  CursorLocationEnum CursorLocation() const { return cursor_location_; }
  CursorTypeEnum CursorType() const;
  LockTypeEnum LockType() const { return lock_type_; }

  // Opens over rows already fetched (tests and clients that make a set of
  // their own; the data layer opens one from a query). Raises
  // quenlor::Error on a set that is open already.
  void OpenWith(ResultData rows);

  bool IsOpen() const { return open_; }
  // BOF and EOF of the platform's result set (<cstdio> makes EOF a macro).
  bool IsBOF() const;
  bool IsEOF() const;
  void MoveFirst();
  void MoveNext();
  int32_t RecordCount() const;
  void Close();

  quenlor::Fields Fields() const;

 private:
  friend class Field;
  friend class quenlor::Fields;
  friend class RecordsetInternal;  // the component's data layer: opens a set over its rows
  struct Rows;  // the rows held, and the values made from them so far
  void CheckOpen() const;
  size_t RowTotal() const;

  CursorLocationEnum cursor_location_ = adUseServer;
  CursorTypeEnum cursor_type_ = adOpenForwardOnly;
  LockTypeEnum lock_type_ = adLockReadOnly;
  bool open_ = false;
  std::unique_ptr<Rows> rows_;
  // Current position: -1 is BOF, the row count is EOF.
  int64_t position_ = -1;
};

}  // namespace quenlor

#endif  // QUENLOR_RECORDSET_HPP_
