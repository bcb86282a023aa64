#include "quenlor/recordset.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quenlor/error.hpp"

namespace quenlor {

namespace {

// Opening a set that is already open.
constexpr int32_t kErrObjectOpen = static_cast<int32_t>(0x800A0E79);  // 3705

constexpr char kNoCurrentRecord[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";
constexpr char kItemNotFound[] =
    "Item cannot be found in the collection corresponding to the requested name or ordinal.";
constexpr char kObjectClosed[] = "Operation is not allowed when the object is closed.";
constexpr char kObjectOpen[] = "Operation is not allowed when the object is open.";

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Field ------------------------------------------------------------------

const std::u16string& Field::Name() const {
  set_->CheckOpen();
  return set_->data_.columns[ordinal_];
}

const quenlor::Value& Field::Value() const {
  set_->CheckOpen();
  if (set_->IsBOF() || set_->IsEOF()) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  const auto& row = set_->data_.rows[static_cast<size_t>(set_->position_)];
  if (ordinal_ >= row.size()) throw Error(kErrItemNotFound, kItemNotFound);
  return row[ordinal_];
}

// ---- Fields -----------------------------------------------------------------

int32_t Fields::Count() const {
  set_->CheckOpen();
  return static_cast<int32_t>(set_->data_.columns.size());
}

Field Fields::Item(int32_t ordinal) const {
  set_->CheckOpen();
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= set_->data_.columns.size()) {
    throw Error(kErrItemNotFound, kItemNotFound);
  }
  return Field(set_, static_cast<size_t>(ordinal));
}

Field Fields::Item(std::u16string_view name) const {
  set_->CheckOpen();
  const auto& columns = set_->data_.columns;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (SameNameIgnoringCase(columns[i], name)) return Field(set_, i);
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

void Recordset::OpenWith(ResultData rows) {
  if (open_) throw Error(kErrObjectOpen, kObjectOpen);
  data_ = std::move(rows);
  open_ = true;
  position_ = data_.rows.empty() ? -1 : 0;
}

void Recordset::CheckOpen() const {
  if (!open_) throw Error(kErrObjectClosed, kObjectClosed);
}

bool Recordset::IsBOF() const {
  CheckOpen();
  return data_.rows.empty() || position_ < 0;
}

bool Recordset::IsEOF() const {
  CheckOpen();
  return data_.rows.empty() || position_ >= static_cast<int64_t>(data_.rows.size());
}

void Recordset::MoveFirst() {
  CheckOpen();
  if (data_.rows.empty()) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  position_ = 0;
}

void Recordset::MoveNext() {
  CheckOpen();
  if (IsEOF()) throw Error(kErrNoCurrentRecord, kNoCurrentRecord);
  ++position_;
}

int32_t Recordset::RecordCount() const {
  CheckOpen();
  return static_cast<int32_t>(data_.rows.size());
}

void Recordset::Close() {
  CheckOpen();
  ResultData empty;
  std::swap(data_, empty);
  open_ = false;
  position_ = -1;
}

quenlor::Fields Recordset::Fields() const { return quenlor::Fields(this); }

}  // namespace quenlor
