#include "platform/jet/jet_row.h"

#include <string>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

namespace {

using platform::GetLe16;
using platform::GetLe32;
using platform::GetLe8;

[[noreturn]] void Damaged(const std::string& what) {
  throw Error(kErrFail, "a row of the table is damaged: " + what);
}

uint32_t Byte(std::string_view b, size_t at) { return GetLe8(b, at); }

bool ValidSurrogates(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// The offsets of the variable-length values: entry i starts value i, entry
// `count` is the end of the data. Offsets are from the start of the row.
std::vector<size_t> VarOffsets(const Table& table, std::string_view row, size_t mask_bytes, size_t count) {
  std::vector<size_t> offsets(count + 1);
  const size_t end = row.size() - 1;  // the last byte of the row
  if (table.header.format == Format::kJet4) {
    // ... offsets[count] .. offsets[0], count (2 bytes), null mask
    if (mask_bytes + 3 + 2 * count + 1 > row.size()) Damaged("its offset table does not fit");
    for (size_t i = 0; i <= count; ++i) offsets[i] = GetLe16(row, end - mask_bytes - 3 - 2 * i);
    return offsets;
  }
  // Jet 3: one-byte offsets, raised by 256 for each jump-table entry whose
  // column number has been passed. The jump table sits between the offset
  // table and the count, one entry per 256 bytes of row (the last may be an
  // unused 0xFF).
  size_t jumps = (row.size() - 1) / 256;
  if (mask_bytes + jumps + 1 > end) Damaged("its jump table does not fit");
  const size_t col_ptr = end - mask_bytes - jumps - 1;
  if (count > col_ptr) Damaged("its offset table does not fit");
  // The dummy entry keeps its place; it only stops counting as a jump.
  if (jumps > 0 && (col_ptr - count) / 256 < jumps) --jumps;
  size_t used = 0;
  for (size_t i = 0; i <= count; ++i) {
    while (used < jumps && i == Byte(row, end - mask_bytes - used - 1)) ++used;
    offsets[i] = Byte(row, col_ptr - i) + used * 256;
  }
  return offsets;
}

}  // namespace

std::vector<Field> SplitRow(const Table& table, std::string_view row) {
  const bool jet3 = table.header.format == Format::kJet3;
  const size_t count_bytes = jet3 ? 1 : 2;
  if (row.size() < count_bytes + 1) Damaged("it is too short");
  const size_t row_columns = jet3 ? Byte(row, 0) : GetLe16(row, 0);
  const size_t mask_bytes = (row_columns + 7) / 8;
  if (mask_bytes + count_bytes >= row.size()) Damaged("its null mask does not fit");
  const std::string_view mask = row.substr(row.size() - mask_bytes);

  size_t row_var = 0;
  std::vector<size_t> offsets;
  if (table.var_columns > 0) {
    const size_t at = row.size() - 1 - mask_bytes - (jet3 ? 0 : 1);
    row_var = jet3 ? Byte(row, at) : GetLe16(row, at);
    if (row_var > row_columns) Damaged("it counts more variable columns than columns");
    offsets = VarOffsets(table, row, mask_bytes, row_var);
  }
  const size_t row_fixed = row_columns - row_var;
  // Values lie between the column count and the start of the trailer.
  const size_t data_end = row.size() - mask_bytes;

  std::vector<Field> fields;
  fields.reserve(table.columns.size());
  size_t fixed_seen = 0;
  for (const Column& col : table.columns) {
    Field f;
    if (col.number / 8 >= mask_bytes) {
      // A column added after the row was written: absent, so Null.
      f.null = col.type != kBool;
      fields.push_back(f);
      continue;
    }
    f.bit = (Byte(mask, col.number / 8) >> (col.number % 8)) & 1;
    f.null = !f.bit;
    if (col.type == kBool) {
      f.null = false;
      if (col.fixed) ++fixed_seen;  // it has a place among the fixed columns, of no bytes
    } else if (col.fixed) {
      if (fixed_seen < row_fixed) {
        const size_t start = count_bytes + col.fixed_offset;
        if (start + col.size > data_end) Damaged("column " + col.name + " runs past its end");
        f.bytes = row.substr(start, col.size);
      } else {
        f.null = true;
      }
      ++fixed_seen;
    } else if (col.var_index < row_var) {
      const size_t start = offsets[col.var_index];
      const size_t stop = offsets[col.var_index + 1];
      if (start > stop || stop > data_end || start < count_bytes) {
        Damaged("the value of column " + col.name + " lies outside it");
      }
      f.bytes = row.substr(start, stop - start);
    } else {
      f.null = true;
    }
    fields.push_back(f);
  }
  return fields;
}

bool DecodeJet4Text(std::string_view bytes, std::u16string& out) {
  out.clear();
  if (bytes.size() >= 2 && Byte(bytes, 0) == 0xFF && Byte(bytes, 1) == 0xFE) {
    bool compressed = true;
    size_t i = 2;
    while (i < bytes.size()) {
      if (Byte(bytes, i) == 0) {
        compressed = !compressed;
        ++i;
      } else if (compressed) {
        out.push_back(static_cast<char16_t>(Byte(bytes, i)));
        ++i;
      } else {
        if (i + 1 >= bytes.size()) return false;
        out.push_back(static_cast<char16_t>(GetLe16(bytes, i)));
        i += 2;
      }
    }
    return ValidSurrogates(out);
  }
  if (bytes.size() % 2 != 0) return false;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<char16_t>(GetLe16(bytes, i)));
  return ValidSurrogates(out);
}

bool DecodeJet3Text(std::string_view bytes, std::string_view code_page, std::u16string& out) {
  return platform::FromCodePageStrict(bytes, code_page, out);
}

std::optional<int64_t> DecodeInteger(uint8_t type, std::string_view bytes) {
  switch (type) {
    case kByte:
      if (bytes.size() != 1) return std::nullopt;
      return Byte(bytes, 0);
    case kInt:
      if (bytes.size() != 2) return std::nullopt;
      return static_cast<int16_t>(GetLe16(bytes, 0));
    case kLongInt:
      if (bytes.size() != 4) return std::nullopt;
      return static_cast<int32_t>(GetLe32(bytes, 0));
    default:
      return std::nullopt;
  }
}

}  // namespace quenlor::jet
