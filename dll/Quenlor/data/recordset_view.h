// The client-side cursor's navigation over a result set, as the platform's
// recordset offers it to scripts: moving in both directions and by count,
// absolute positions and pages, bookmarks, a filter, a sort order and Find.
//
// A RecordsetView walks a view of the rows of one open Recordset: the rows
// the filter lets through, in the sort order (else in delivery order). Its
// position is a place in that view (-1 before the first row, Count() after
// the last), and it keeps the Recordset's current row on the row there, so
// that the Recordset's fields read the view's current row. Bookmarks name
// rows of the Recordset (1-based), so they stay valid across a new filter or
// sort order.
//
// Filter criteria: clauses `field op value` (op one of = <> < > <= >= LIKE;
// a value is 'text' with '' for a quote, a number, or Null with = and <>)
// joined by AND and OR (AND binds closer), with parentheses; a field name
// with blanks is written [in brackets]. Text compares ignoring ASCII case;
// LIKE takes * or % for any run of characters. Sort: `field [ASC|DESC]`,
// separated by commas; Null sorts first. Find takes a single clause.
//
// Every failure raises quenlor::Error with the platform's code: no current
// record (3021), an argument out of range or criteria that do not parse
// (3001), a closed set (3704, from the Recordset). Not thread-safe: it
// belongs to its Recordset's owner.
#ifndef QUENLOR_DLL_DATA_RECORDSET_VIEW_H_
#define QUENLOR_DLL_DATA_RECORDSET_VIEW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/recordset.hpp"

namespace quenlor::data {

// "Arguments are of the wrong type, are out of acceptable range, or are in
// conflict with one another." (3001)
constexpr int32_t kErrInvalidArgument = static_cast<int32_t>(0x800A0BB9);

class RecordsetView {
 public:
  // A view of every row of `set` in delivery order, on the set's current
  // row. `set` must outlive the view.
  explicit RecordsetView(Recordset& set);
  ~RecordsetView();
  RecordsetView(const RecordsetView&) = delete;
  RecordsetView& operator=(const RecordsetView&) = delete;

  int32_t Count() const;  // rows in the view; raises on a closed set
  bool IsBOF() const;     // true on an empty view too
  bool IsEOF() const;
  // -1 (BOF), a row of the view (0-based), or Count() (EOF).
  int64_t position() const { return position_; }
  // Moves to `position`, clamped to [-1, Count()].
  void MoveTo(int64_t position);
  // How many moves there have been (each MoveTo, and so every move, Find,
  // filter or sort order set and read of several rows): a reader of the
  // current row sees by it whether the cursor went anywhere in between,
  // even back to the same row.
  uint64_t moves() const { return moves_; }

  void MoveFirst();     // raises no current record on an empty view
  void MoveLast();      // likewise
  void MoveNext();      // raises at EOF
  void MovePrevious();  // raises at BOF
  // `count` rows from `from` (a position); past either end it stops at BOF
  // or EOF. Raises no current record when moving on from BOF backwards or
  // from EOF forwards.
  void Move(int64_t count, int64_t from);

  // The current row's bookmark; raises no current record at BOF or EOF.
  double Bookmark() const;
  // The view position of a bookmark's row; raises 3001 when the bookmark
  // names no row of the view.
  int64_t PositionOf(double bookmark) const;
  // The order of the rows two bookmarks name: -1, 0 or 1 as the first comes
  // before, is, or comes after the second in the view (in delivery order
  // when either row is outside it, hidden by the filter); nullopt when
  // either names no row of the set.
  std::optional<int> Compare(double first, double second) const;

  // The filter and the sort order as given (empty: none). Setting either
  // rebuilds the view and moves to its first row; criteria that do not
  // parse raise 3001 and leave the view as it was.
  const std::u16string& filter() const { return filter_; }
  void SetFilter(std::u16string_view criteria);
  // Only the rows whose bookmarks are given (a filter by bookmarks).
  void SetFilterRows(const std::vector<double>& bookmarks);
  const std::u16string& sort() const { return sort_; }
  void SetSort(std::u16string_view order);

  // Find: the first row at or after (forward) or at or before (backward)
  // position `start` + `skip` (skip counted in the search's direction) that
  // meets `criterion`, made current; none found leaves the view at EOF
  // (forward) or BOF (backward). Raises 3001 for criteria that do not
  // parse or are not a single clause.
  void Find(std::u16string_view criterion, int64_t skip, bool forward, int64_t start);

  // The value of field `ordinal` in the view's row `position`, leaving the
  // current row as it was. REQUIRES: 0 <= position < Count().
  quenlor::Value ValueAt(int64_t position, int32_t ordinal) const;

 private:
  struct Criteria;
  void Rebuild(std::vector<int64_t> rows);
  void Sync() const;
  std::vector<int64_t> Ordered(std::vector<int64_t> rows) const;

  Recordset& set_;
  std::vector<int64_t> rows_;  // the view: rows of the set
  int64_t position_ = -1;
  uint64_t moves_ = 0;
  std::u16string filter_;
  std::unique_ptr<Criteria> criteria_;
  std::u16string sort_;
};

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_RECORDSET_VIEW_H_
