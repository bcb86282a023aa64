// The result set, and opening one from a statement (data::Open).
#include "quenlor/recordset.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "dll/Quenlor/data/command.h"
#include "dll/Quenlor/data/recordset.h"
#include "platform/coding/coding.h"
#include "quenlor/error.hpp"
#include "vocabulary/row_store.h"

namespace quenlor {

namespace {

constexpr char kNoCurrentRecord[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";
constexpr char kItemNotFound[] =
    "Item cannot be found in the collection corresponding to the requested name or ordinal.";
constexpr char kObjectClosed[] = "Operation is not allowed when the object is closed.";
constexpr char kObjectOpen[] = "Operation is not allowed when the object is open.";

}  // namespace

struct Recordset::Rows {
  RowStore store;
  // Values made from the store, by row (filled in as fields are read); kept
  // so that references handed out stay valid while the set is open. Those
  // of the first row, when it has few, are kept here, so that reading a set
  // of one row (a login's) allocates nothing more.
  static constexpr size_t kInlineValues = 8;
  // A slot is empty until its field is first read, so a Null value that was read stays distinct
  // from one not converted yet.
  std::optional<quenlor::Value> first_row[kInlineValues];
  // One entry per row, null until a field of that row is read. Each array is allocated once at the
  // row's full length and never grows, which keeps the addresses of its values fixed.
  std::vector<std::unique_ptr<std::optional<quenlor::Value>[]>> made;
};

// ---- Field ------------------------------------------------------------------

const std::u16string& Field::Name() const {
  // Close resets rows_, so the check has to come before the dereference.
  set_->CheckOpen();
  return set_->rows_->store.columns()[ordinal_];
}

// Returns a reference into the cache in Rows. The value is converted from the store on the first
// read of this row and ordinal, and later reads return the same object.
const quenlor::Value& Field::Value() const {
  set_->CheckOpen();
  // Past this test position_ lies between 0 and the last row, which the cast to size_t below
  // relies on: a position of -1 would turn into a huge index.
  if (set_->IsBOF() || set_->IsEOF()) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  Recordset::Rows& rows = *set_->rows_;
  const auto row = static_cast<size_t>(set_->position_);
  const size_t count = rows.store.ValueCount(row);
  // Fields::Item checks the ordinal against the column list; this checks it against the number of
  // values the current row really holds.
  if (ordinal_ >= count) throw Error(kErrItemNotFound, kItemNotFound);
  std::optional<quenlor::Value>* values = rows.first_row;
  // Row 0 with 3 values uses first_row; row 0 with 9 values, or row 2 of any width, uses an array
  // in `made`.
  if (row != 0 || count > Recordset::Rows::kInlineValues) {
    if (rows.made.empty()) rows.made.resize(rows.store.RowCount());
    auto& made = rows.made[row];
    if (!made) made = std::make_unique<std::optional<quenlor::Value>[]>(count);
    values = made.get();
  }
  std::optional<quenlor::Value>& value = values[ordinal_];
  if (!value) value = rows.store.Get(row, ordinal_);
  return *value;
}

// ---- Fields -----------------------------------------------------------------

int32_t Fields::Count() const {
  set_->CheckOpen();
  return static_cast<int32_t>(set_->rows_->store.columns().size());
}

Field Fields::Item(int32_t ordinal) const {
  set_->CheckOpen();
  // The negative test comes first because the cast would turn -1 into a large unsigned number.
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= set_->rows_->store.columns().size()) {
    throw Error(kErrItemNotFound, kItemNotFound);
  }
  return Field(set_, static_cast<size_t>(ordinal));
}

// Searches the columns in order, so when two names differ only in ASCII case, or not at all, the
// first one is returned.
Field Fields::Item(std::u16string_view name) const {
  set_->CheckOpen();
  const auto& columns = set_->rows_->store.columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (platform::EqualIgnoringAsciiCase(columns[i], name)) return Field(set_, i);
  }
  throw Error(kErrItemNotFound, kItemNotFound);
}

// ---- Recordset --------------------------------------------------------------

CursorTypeEnum Recordset::CursorType() const {
  // A client-side cursor is always static, whatever was asked for.
  return cursor_location_ == adUseClient ? adOpenStatic : cursor_type_;
}

// Opening a set from a statement is the data layer's (data/recordset.h), so
// that the value types do not depend on it.

Recordset::Recordset() = default;
Recordset::~Recordset() = default;

void Recordset::OpenWith(ResultData rows) {
  if (open_) throw Error(kErrObjectOpen, kObjectOpen);
  RowStore store;
  store.AppendResult(std::move(rows));
  RecordsetInternal::OpenWith(*this, std::move(store));
}

// Refuses an open set before anything is moved, which is what leaves the caller's rows intact on
// failure.
void RecordsetInternal::OpenWith(Recordset& set, RowStore&& rows) {
  if (set.open_) throw Error(kErrObjectOpen, kObjectOpen);
  set.rows_ = std::make_unique<Recordset::Rows>();
  set.rows_->store = std::move(rows);
  set.open_ = true;
  // Starts on the first row, or on -1 when there is none; IsBOF and IsEOF both report true for an
  // empty set whatever the position.
  set.position_ = set.rows_->store.RowCount() == 0 ? -1 : 0;
}

void RecordsetInternal::OpenCopyOf(Recordset& set, const Recordset& from) {
  from.CheckOpen();
  const RowStore& source = from.rows_->store;
  // The copy is built completely before OpenWith touches `set`, so an exception while copying
  // leaves it unopened. Passing one open set as both arguments ends in OpenWith's refusal.
  RowStore rows;
  rows.SetColumns(source.columns());
  for (size_t r = 0; r < source.RowCount(); ++r) {
    for (size_t c = 0; c < source.ValueCount(r); ++c) rows.Add(source.Get(r, c));
    rows.EndRow();
  }
  OpenWith(set, std::move(rows));
  // Assigned only after OpenWith succeeded, so a set that was refused keeps its own properties.
  set.cursor_location_ = from.cursor_location_;
  set.cursor_type_ = from.cursor_type_;
  set.lock_type_ = from.lock_type_;
}

int64_t RecordsetInternal::RowCount(const Recordset& set) {
  set.CheckOpen();
  return static_cast<int64_t>(set.RowTotal());
}

int64_t RecordsetInternal::Position(const Recordset& set) {
  set.CheckOpen();
  return set.position_;
}

void RecordsetInternal::SetPosition(Recordset& set, int64_t position) {
  const int64_t count = RowCount(set);
  // With 3 rows, -5 becomes -1, 7 becomes 3, and 0 to 3 are kept as they are.
  set.position_ = position < 0 ? -1 : position > count ? count : position;
}

// Dereferences rows_ without a check; callers must have called CheckOpen first.
size_t Recordset::RowTotal() const { return rows_->store.RowCount(); }

void Recordset::CheckOpen() const {
  if (!open_) throw Error(kErrObjectClosed, kObjectClosed);
}

bool Recordset::IsBOF() const {
  CheckOpen();
  return RowTotal() == 0 || position_ < 0;
}

bool Recordset::IsEOF() const {
  CheckOpen();
  return RowTotal() == 0 || position_ >= static_cast<int64_t>(RowTotal());
}

void Recordset::MoveFirst() {
  CheckOpen();
  if (RowTotal() == 0) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  position_ = 0;
}

void Recordset::MoveNext() {
  CheckOpen();
  // Stepping off the last row is allowed and gives EOF; only a further step raises. With one row,
  // the first call goes from 0 to 1 and the second throws.
  if (IsEOF()) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  ++position_;
}

int32_t Recordset::RecordCount() const {
  CheckOpen();
  return static_cast<int32_t>(RowTotal());
}

void Recordset::Close() {
  CheckOpen();
  // Destroys the cached values too, so references obtained from Field::Value are dangling from
  // here on.
  rows_.reset();
  open_ = false;
  position_ = -1;
}

quenlor::Fields Recordset::Fields() const { return quenlor::Fields(this); }

}  // namespace quenlor

namespace quenlor::data {

void Open(Recordset& set, Command& source) {
  // An open set refuses a second Open before the query runs.
  if (set.IsOpen()) set.OpenWith(ResultData());
  // The query fills a local store, so a failure halfway through leaves `set` closed and without
  // partial rows.
  RowStore rows;
  source.QueryInto(rows);
  RecordsetInternal::OpenWith(set, std::move(rows));
}

}  // namespace quenlor::data
