// The rows of a client-side result set, stored compactly.
//
// A result set keeps every row it selected for as long as its owner keeps
// it, so a listing of a large table is held whole. Values are kept as bytes
// rather than as Value objects: each row is one record in a block (blocks grow
// to 256 KiB; no allocation per row or per value), integers as variable-
// length numbers, a text as Latin-1 when every code point fits in a byte,
// else as UTF-8, and as UTF-16 only when it arrives as UTF-16 that UTF-8
// could not hold (a lone surrogate). Get() makes the Value (and the UTF-16
// form of a text) on each call.
//
// Building: append the values of a row in column order, then EndRow(). A
// row may hold fewer values than there are columns (an ordinal past its end
// is an unknown field). Not thread-safe; movable.
#ifndef QUENLOR_VOCABULARY_ROW_STORE_H_
#define QUENLOR_VOCABULARY_ROW_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/result_data.hpp"
#include "quenlor/value.hpp"

namespace quenlor {

class RowStore {
 public:
  RowStore() = default;
  RowStore(RowStore&&) noexcept = default;
  RowStore& operator=(RowStore&&) noexcept = default;
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  using Columns = std::vector<std::u16string>;
  void SetColumns(Columns columns) { columns_ = std::make_shared<const Columns>(std::move(columns)); }
  // Names shared with their maker (an engine keeps them with a prepared
  // statement, so that a query makes no copy of them).
  void SetColumns(std::shared_ptr<const Columns> columns) { columns_ = std::move(columns); }
  const Columns& columns() const { return columns_ ? *columns_ : kNoColumns; }
  // The names as shared (null when none were set): a caller that keeps a
  // reference may tell the same names again by their address.
  const std::shared_ptr<const Columns>& shared_columns() const { return columns_; }

  void AddNull();
  void AddInteger(int64_t value);
  void AddReal(double value);
  // A text in UTF-8. Returns false, adding nothing, when the bytes are not
  // UTF-8 whose every code point the engine would convert to UTF-16 as
  // itself (malformed or overlong sequences, encoded surrogates, U+FFFE and
  // U+FFFF): the caller then adds the engine's own UTF-16 form instead.
  bool AddUtf8Text(std::string_view utf8);
  void AddUtf16Text(std::u16string_view text);
  void AddBlob(const uint8_t* data, size_t size);
  void Add(const Value& value);
  void EndRow();
  // Takes the columns of `data` and appends its rows, for what arrives as
  // Value objects (an engine without a compact path, a caller's own rows).
  void AppendResult(ResultData data);

  size_t RowCount() const { return rows_.size(); }
  size_t ValueCount(size_t row) const;
  // REQUIRES: row < RowCount(), column < ValueCount(row).
  Value Get(size_t row, size_t column) const;
  // The same for a text, into `out` (whose buffer is reused): true when the
  // value is a text, false (`out` untouched) for any other value.
  // REQUIRES: row < RowCount(), column < ValueCount(row).
  bool TextAt(size_t row, size_t column, std::u16string& out) const;
  // Empties the store for reuse: no rows, no columns. A first block that
  // held every row is kept, wiped, as are the buffers' capacities, so that
  // a store refilled with a row or two allocates nothing.
  void Clear();
  // Bytes held for the rows (blocks and row index), for tests and figures.
  size_t HeldBytes() const;

 private:
  void Reserve();
  // Where value `column` of `row` starts, after its tag (in `tag`) and, for
  // texts and bytes, its length (in `n`, units).
  const uint8_t* Find(size_t row, size_t column, uint8_t& tag, uint64_t& n) const;

  static inline const Columns kNoColumns;
  std::shared_ptr<const Columns> columns_;
  // The row being built.
  std::vector<uint8_t> pending_;
  size_t pending_count_ = 0;
  // Finished rows: each starts with its value count.
  std::vector<const uint8_t*> rows_;
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t block_used_ = 0;
};

}  // namespace quenlor

#endif  // QUENLOR_VOCABULARY_ROW_STORE_H_
