// Taking apart a Jet row and decoding its values, strictly.
//
// A row (as the data page stores it) begins with its column count (1 byte
// in Jet 3, 2 in Jet 4), then the fixed-length columns at the offsets the
// table definition gives, then the variable-length values; it ends with
// their offset table (stored backwards, preceded by the end-of-data offset;
// Jet 3 adds a jump table for rows longer than 256 bytes), the number of
// variable columns and the null mask, one bit per column (1: a value). A
// Yes/No column has no bytes: its bit is its value.
//
// SplitRow checks every offset against the row and raises quenlor::Error
// on any inconsistency instead of reading outside it. The decoders return
// false for bytes that are not a valid value, never a replacement.
// Thread-safe.
#ifndef QUENLOR_PLATFORM_JET_JET_ROW_H_
#define QUENLOR_PLATFORM_JET_JET_ROW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jet/jet_file.h"

namespace quenlor::jet {

struct Field {
  bool null = true;        // never true for a Yes/No column
  bool bit = false;        // the null-mask bit: a Yes/No column's value
  std::string_view bytes;  // the stored bytes (empty when absent)
};

// One field per column of the table, in the table's column order.
// Raises quenlor::Error when the row's layout is inconsistent.
std::vector<Field> SplitRow(const Table& table, std::string_view row);

// Jet 4 text: UTF-16LE, or the compressed form (0xFF 0xFE, then runs of
// one-byte characters and of UTF-16LE units, switched by a 0x00 byte). False
// for an odd length or an unpaired surrogate.
bool DecodeJet4Text(std::string_view bytes, std::u16string& out);
// Jet 3 text in the given code page (a number or a name), strictly: false
// for bytes the code page does not define.
bool DecodeJet3Text(std::string_view bytes, std::string_view code_page, std::u16string& out);

// A signed integer column (Byte is unsigned); nullopt for a size that does
// not match the type.
std::optional<int64_t> DecodeInteger(uint8_t type, std::string_view bytes);

}  // namespace quenlor::jet

#endif  // QUENLOR_PLATFORM_JET_JET_ROW_H_
