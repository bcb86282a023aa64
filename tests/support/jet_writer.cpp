#include "tests/support/jet_writer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"

namespace quenlor::testing {

namespace {

// Page 0 is the header and page 1 stays zeroed. These numbers are written into the pages as
// cross-references, so moving one page means moving every reference through its constant.
constexpr uint32_t kCatalogDefPage = 2;
constexpr uint32_t kCatalogDataPage = 3;
constexpr uint32_t kMapPage = 4;
constexpr uint32_t kTableDefPage = 5;
constexpr uint32_t kFirstDataPage = 6;
constexpr uint8_t kFixed = 0x01, kNullable = 0x02;
constexpr uint8_t kOle = 0x0B;

using platform::AppendLe16;
using platform::PutLe16;
using platform::PutLe32;
using platform::PutLe8;

// kBool counts as fixed although it takes no bytes in the row: its value lives in the mask at the
// row's end, so callers that add up sizes must treat it separately.
bool IsFixedType(uint8_t type) { return type != jet::kText && type != jet::kMemo && type != kOle; }

struct Geometry {
  bool jet3;
  size_t page;
  size_t row_count_offset;  // rows on a data page
  size_t count_bytes;       // a row's column count
};

Geometry GeometryOf(jet::Format f) {
  if (f == jet::Format::kJet3) return {true, jet::kJet3PageSize, 8, 1};
  return {false, jet::kJet4PageSize, 12, 2};
}

// A data page holding rows, the first ending at the page's end.
std::string DataPage(const Geometry& g, uint32_t tdef_page, const std::vector<std::string>& rows) {
  std::string page(g.page, '\0');
  PutLe8(page, 0, 0x01);
  PutLe8(page, 1, 0x01);
  PutLe32(page, 4, tdef_page);
  PutLe16(page, g.row_count_offset, static_cast<uint32_t>(rows.size()));
  size_t end = g.page;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() > end) throw std::length_error("rows do not fit on one page");
    const size_t start = end - rows[i].size();
    std::memcpy(page.data() + start, rows[i].data(), rows[i].size());
    // Offsets count from the page start and grow downwards. On a 4096-byte Jet 4 page, rows of 30
    // and 20 bytes start at 4066 and 4046; the offset table ends at 14 + 4 = 18, which leaves 4028
    // bytes free.
    PutLe16(page, g.row_count_offset + 2 + 2 * i, static_cast<uint32_t>(start));
    end = start;
  }
  const size_t table_end = g.row_count_offset + 2 + 2 * rows.size();
  if (table_end > end) throw std::length_error("rows do not fit on one page");
  PutLe16(page, 2, static_cast<uint32_t>(end - table_end));  // free space
  return page;
}

// The bytes of one row, laid out as the format stores it.
std::string PackRow(const Geometry& g, const std::vector<JetColumnLayout>& cols, const std::vector<JetCell>& cells) {
  // The order is column count, fixed values, variable values, their offsets, then the mask. A
  // reader finds the variable part by walking back from the row's end, so nothing may follow the
  // mask. Needs one cell per column.
  std::string row;
  if (g.jet3) {
    row.push_back(static_cast<char>(cols.size()));
  } else {
    AppendLe16(row, static_cast<uint32_t>(cols.size()));
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!IsFixedType(cols[i].type) || cols[i].type == jet::kBool) continue;
    // A null fixed value still takes its full width in zeros, because the definition page gives
    // each fixed column one offset for all rows; the mask alone marks it null.
    std::string value = cells[i].null ? std::string(cols[i].size, '\0') : cells[i].bytes;
    if (value.size() != cols[i].size) throw std::invalid_argument("fixed value of the wrong size");
    row += value;
  }
  std::vector<size_t> offsets;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (IsFixedType(cols[i].type)) continue;
    // Recorded for null columns too, so a null has the same offset as whatever follows it and a
    // length of zero. Offsets count from the row start, column count included.
    offsets.push_back(row.size());
    if (!cells[i].null) row += cells[i].bytes;
  }
  const bool has_var = !offsets.empty();
  if (has_var) {
    const size_t eod = row.size();
    if (g.jet3) {
      // One-byte offsets (the end of data first, then the columns last to
      // first); their high bytes become a jump table: for each 256-byte
      // boundary the number of the first column past it, preceded by an
      // unused 0xFF when the row's length asks for one more entry than
      // there are boundaries among the offsets.
      std::vector<size_t> high = {eod >> 8};
      row.push_back(static_cast<char>(eod & 0xFF));
      for (size_t k = offsets.size(); k > 0; --k) {
        row.push_back(static_cast<char>(offsets[k - 1] & 0xFF));
        high.push_back(offsets[k - 1] >> 8);
      }
      const size_t mask_bytes = (cols.size() + 7) / 8;
      // With data ending at 252, three variable columns and a one-byte mask, the row is 256 bytes
      // here and 256 / 255 = 1 exceeds the high byte 0, so the filler is added.
      if (high[0] < (row.size() + mask_bytes - 1) / 255) row.push_back('\xFF');
      for (size_t i = 0; i < offsets.size(); ++i) {
        // Offsets 5, 200 and 300 with data ending at 400 give the high bytes 1, 1, 0, 0, last to
        // first. The only drop is at i = 1, which stores 3 - 1 = 2, the zero-based number of the
        // column at 300.
        if (high[i] > high[i + 1]) row.push_back(static_cast<char>(offsets.size() - i));
      }
      row.push_back(static_cast<char>(offsets.size()));
    } else {
      AppendLe16(row, static_cast<uint32_t>(eod));
      for (size_t k = offsets.size(); k > 0; --k) AppendLe16(row, static_cast<uint32_t>(offsets[k - 1]));
      AppendLe16(row, static_cast<uint32_t>(offsets.size()));
    }
  }
  std::string mask((cols.size() + 7) / 8, '\0');
  for (size_t i = 0; i < cols.size(); ++i) {
    // A set bit means "not null", except for a kBool column, where it is the value itself; a false
    // and a null kBool cell therefore look alike when neither has its bit set.
    const bool set = cols[i].type == jet::kBool ? cells[i].bit : !cells[i].null;
    if (set) mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8)));
  }
  row += mask;
  if (g.jet3 && row.size() > 255 * 8) throw std::length_error("a Jet 3 row too long for its offsets");
  return row;
}

// A table definition page: header, definition block, column entries, names.
std::string DefinitionPage(const Geometry& g, const std::vector<JetColumnLayout>& cols, uint32_t rows,
                           uint32_t usage_row, uint32_t free_row, bool system) {
  std::string page(g.page, '\0');
  PutLe8(page, 0, 0x02);
  PutLe8(page, 1, 0x01);
  if (g.jet3) {
    page[2] = 'V';
    page[3] = 'C';
  }
  size_t var_count = 0;
  for (const auto& c : cols) var_count += IsFixedType(c.type) ? 0 : 1;
  const size_t base = g.jet3 ? 8 : 8;
  const size_t rows_at = g.jet3 ? 12 : 16;
  const size_t type_at = g.jet3 ? 20 : 40;
  PutLe32(page, rows_at, rows);
  PutLe8(page, type_at, system ? 0x53 : 0x4E);
  PutLe16(page, type_at + 1, static_cast<uint32_t>(cols.size()));  // max columns
  PutLe16(page, type_at + 3, static_cast<uint32_t>(var_count));
  PutLe16(page, type_at + 5, static_cast<uint32_t>(cols.size()));
  PutLe32(page, type_at + 7, 0);   // logical indexes
  PutLe32(page, type_at + 11, 0);  // index entries
  // A map reference holds the row number in the low byte and the page above it: row 2 on page 4 is
  // 0x0402.
  PutLe32(page, type_at + 15, (kMapPage << 8) | usage_row);
  PutLe32(page, type_at + 19, (kMapPage << 8) | free_row);
  // With both index counts zero, the column entries follow the fixed part directly, at byte 43 for
  // Jet 3 and 63 for Jet 4.
  size_t at = type_at + 23;
  const size_t entry = g.jet3 ? 18 : 25;
  size_t fixed_offset = 0, var_index = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& c = cols[i];
    const bool fixed = IsFixedType(c.type);
    const size_t num = g.jet3 ? 1 : 5;
    PutLe8(page, at, c.type);
    PutLe16(page, at + num, static_cast<uint32_t>(i));
    PutLe16(page, at + num + 2, fixed ? 0 : static_cast<uint32_t>(var_index));
    PutLe16(page, at + num + 4, static_cast<uint32_t>(i));
    PutLe8(page, at + (g.jet3 ? 13 : 15), (fixed ? kFixed : 0) | kNullable);
    PutLe16(page, at + (g.jet3 ? 14 : 21), fixed ? static_cast<uint32_t>(fixed_offset) : 0);
    PutLe16(page, at + (g.jet3 ? 16 : 23), c.type == jet::kBool ? 0 : c.size);
    // Must add up in the same order and widths as PackRow writes. For xID, a numeric xRight and a
    // two-byte xIsUsed the offsets are 0, 4 and 8; variable columns are numbered separately, from
    // 0.
    if (fixed && c.type != jet::kBool) fixed_offset += c.size;
    if (!fixed) ++var_index;
    at += entry;
  }
  for (const auto& c : cols) {
    if (g.jet3) {
      PutLe8(page, at, static_cast<uint32_t>(c.name.size()));
      std::memcpy(page.data() + at + 1, c.name.data(), c.name.size());
      at += 1 + c.name.size();
    } else {
      // Jet 4 stores the name's length in bytes, not characters, so "xID" is preceded by 6; Jet 3
      // stores a one-byte length and single-byte characters.
      PutLe16(page, at, static_cast<uint32_t>(c.name.size() * 2));
      at += 2;
      for (char ch : c.name) {
        PutLe16(page, at, static_cast<unsigned char>(ch));
        at += 2;
      }
    }
  }
  PutLe16(page, at, 0xFFFF);  // end of the variable-column map list
  // Written last because it depends on where the names ended; it counts from byte 8 through the
  // end marker.
  PutLe32(page, base, static_cast<uint32_t>(at + 2 - base));  // definition length
  return page;
}

// A type-0 usage map naming the given pages.
std::string UsageMap(const std::vector<uint32_t>& pages) {
  std::string map(64, '\0');
  PutLe8(map, 0, 0);
  PutLe32(map, 1, 0);  // the first page the bitmap covers
  // The bitmap starts after five header bytes, so page 6 is bit 6 of byte 5. The remaining 59
  // bytes cover pages 0 to 471.
  for (uint32_t p : pages) map[5 + p / 8] = static_cast<char>(map[5 + p / 8] | (1 << (p % 8)));
  return map;
}

std::string CatalogText(const Geometry& g, const std::string& ascii) {
  if (g.jet3) return ascii;
  std::string out;
  for (char c : ascii) AppendLe16(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::string WriteJetFile(const JetFileLayout& layout) {
  const Geometry g = GeometryOf(layout.format);
  const JetTableLayout& t = layout.table;

  // Starts with one empty page, so a table without rows still gets a data page. Five rows at two
  // per page fill three pages, making a file of 9 pages.
  std::vector<std::vector<std::string>> table_pages(1);
  for (const auto& cells : t.rows) {
    if (cells.size() != t.columns.size()) throw std::invalid_argument("a row with the wrong number of cells");
    if (table_pages.back().size() == t.rows_per_page) table_pages.emplace_back();
    table_pages.back().push_back(PackRow(g, t.columns, cells));
  }
  const size_t page_count = kFirstDataPage + table_pages.size();

  std::string file(page_count * g.page, '\0');
  auto put_page = [&](uint32_t n, const std::string& page) { std::memcpy(file.data() + n * g.page, page.data(), g.page); };

  // Header: signature, version, then the obfuscated area in clear.
  std::string header(g.page, '\0');
  PutLe8(header, 0, 0x00);
  PutLe8(header, 1, 0x01);
  std::memcpy(header.data() + 4, jet::kJetSignature.data(), jet::kJetSignature.size());
  PutLe32(header, 0x14, g.jet3 ? 0 : 1);
  PutLe16(header, 0x3C, layout.code_page);
  PutLe32(header, 0x3E, 0);  // no page encryption
  std::string password;
  if (g.jet3) {
    password = platform::ToCodePage(layout.password, "CP" + std::to_string(layout.code_page));
  } else {
    std::memcpy(header.data() + 0x72, &layout.creation_date, sizeof layout.creation_date);
    // Going through int32_t lets a negative date keep its two's complement bits.
    const auto mask = static_cast<uint32_t>(static_cast<int32_t>(layout.creation_date));
    // Fills all 20 UTF-16 units, zero-padded, so the padding is masked too. The four mask bytes
    // repeat every two characters: for a date of 36000 (0x8CA0), a leading 'a' becomes C1 8C.
    for (size_t i = 0; i < 20; ++i) {
      const char16_t c = i < layout.password.size() ? layout.password[i] : 0;
      password.push_back(static_cast<char>((c & 0xFF) ^ ((mask >> (8 * ((2 * i) % 4))) & 0xFF)));
      password.push_back(static_cast<char>((c >> 8) ^ ((mask >> (8 * ((2 * i + 1) % 4))) & 0xFF)));
    }
  }
  if (password.size() > (g.jet3 ? 20u : 40u)) throw std::length_error("the password is too long for the header");
  std::memcpy(header.data() + 0x42, password.data(), password.size());
  // Must come after every header field is set; a value written into the covered area later would
  // be stored in clear.
  jet::ToggleHeaderObfuscation(header, layout.format);
  put_page(0, header);

  // The catalog: MSysObjects with the columns a reader binds.
  const std::vector<JetColumnLayout> catalog_cols = {
      {"Id", jet::kLongInt, 4}, {"Name", jet::kText, 255}, {"Type", jet::kInt, 2},
      {"Flags", jet::kLongInt, 4}, {"LvProp", kOle, 0}};
  // Id holds the number of the table's definition page, which is how a reader gets from the name
  // to the table.
  const std::vector<JetCell> entry = {LongInt(static_cast<int32_t>(kTableDefPage)),
                                      Bytes(CatalogText(g, t.name)), Int16(1), LongInt(0), Null()};
  put_page(kCatalogDefPage, DefinitionPage(g, catalog_cols, 1, 0, 1, true));
  put_page(kCatalogDataPage, DataPage(g, kCatalogDefPage, {PackRow(g, catalog_cols, entry)}));

  std::vector<uint32_t> data_pages;
  for (size_t i = 0; i < table_pages.size(); ++i) data_pages.push_back(static_cast<uint32_t>(kFirstDataPage + i));
  // The row order is fixed by the references in the definitions: rows 0 and 1 serve the catalog, 2
  // and 3 the table. With empty_usage_map set, row 2 has no bytes at all, yet keeps its place so
  // that row 3 does not shift.
  put_page(kMapPage, DataPage(g, 0,
                              {UsageMap({kCatalogDataPage}), UsageMap({}),
                               layout.empty_usage_map ? std::string() : UsageMap(data_pages), UsageMap({})}));

  // declared_rows replaces only the count in the definition, so a layout can state a number that
  // differs from the rows actually stored.
  put_page(kTableDefPage, DefinitionPage(g, t.columns, layout.declared_rows.value_or(static_cast<uint32_t>(t.rows.size())),
                                         2, 3, false));
  for (size_t i = 0; i < table_pages.size(); ++i) {
    put_page(static_cast<uint32_t>(kFirstDataPage + i), DataPage(g, kTableDefPage, table_pages[i]));
  }
  return file;
}

// Cells must be given in this column order. The flags choose the stored type of xRight and
// xIsUsed, and so the kind of cell each needs: Bit for a kBool xIsUsed, Int16 otherwise.
std::vector<JetColumnLayout> UcAccountColumns(bool text_right, bool yes_no_is_used) {
  return {{"xID", jet::kLongInt, 4},
          {"xName", jet::kText, 100},
          {"xStr1", jet::kText, 100},
          text_right ? JetColumnLayout{"xRight", jet::kText, 20} : JetColumnLayout{"xRight", jet::kLongInt, 4},
          {"xRight1", jet::kText, 50},
          yes_no_is_used ? JetColumnLayout{"xIsUsed", jet::kBool, 0} : JetColumnLayout{"xIsUsed", jet::kInt, 2}};
}

namespace {
std::string ToCodePage936(std::u16string_view text) { return platform::ToCodePage(text, "CP936"); }
}  // namespace

std::vector<JetCell> AccountRow(int32_t id, JetCell name, JetCell str1, JetCell right, JetCell label, JetCell used) {
  return {LongInt(id), std::move(name), std::move(str1), std::move(right), std::move(label), std::move(used)};
}

JetFileLayout Jet4Accounts() {
  JetFileLayout layout;
  layout.format = jet::Format::kJet4;
  layout.table.columns = UcAccountColumns();
  layout.table.rows = {
      AccountRow(3, Jet4Text(u"\u5F20\u4E09"), Jet4Text(u"s3cret"), LongInt(5), Jet4Text(kUsualLabel), Int16(1)),
      AccountRow(7, Jet4Text(u"alice", true), Null(), LongInt(2147483647), Jet4Text(u"admin", true), Int16(1)),
      AccountRow(9, Jet4Text(u"bob"), Jet4Text(u""), LongInt(-1), Null(), Int16(0)),
      // A character outside the 16-bit range, and the compressed form that
      // switches to UTF-16 and back ("x" U+4E2D "y").
      AccountRow(12, Jet4Text(u"\U00020000z"), Bytes(std::string("\xFF\xFEx\x00\x2D\x4E\x00y", 8)), LongInt(1),
          Jet4Text(u""), Null()),
      AccountRow(15, Jet4Text(u"alice"), Jet4Text(u"other"), Null(), Jet4Text(u"x"), Int16(1)),
  };
  return layout;
}

JetFileLayout Jet3Accounts() {
  JetFileLayout layout;
  layout.format = jet::Format::kJet3;
  layout.code_page = 936;
  layout.password = u"legacypw";
  layout.table.columns = UcAccountColumns(/*text_right=*/true, /*yes_no_is_used=*/true);
  layout.table.rows = {
      AccountRow(1, Bytes(ToCodePage936(u"\u674E\u56DB")), Bytes(ToCodePage936(u"\u5BC6\u7801")), Bytes("8"),
                 Bytes(ToCodePage936(kUsualLabel)), Bit(true)),
      AccountRow(2, Bytes("carol"), Bytes(""), Bytes("admin"), Null(), Bit(false)),
      // Longer than 256 bytes: its offsets need the jump table.
      AccountRow(4, Bytes(std::string(90, 'n')), Bytes(std::string(99, 'p')), Bytes("3"), Bytes(std::string(100, 'l')),
          Bit(true)),
  };
  return layout;
}

std::string LegacyAccountsFile(bool damaged, std::u16string password) {
  JetFileLayout layout;
  layout.password = std::move(password);
  layout.table.columns = UcAccountColumns();
  auto row = [](int32_t id, std::u16string name, JetCell str1, int32_t right, int16_t used) {
    return std::vector<JetCell>{LongInt(id), Jet4Text(name), std::move(str1), LongInt(right), Jet4Text(u"x"),
                                Int16(used)};
  };
  layout.table.rows = {row(3, u"\u5F20\u4E09", Jet4Text(u"s3cret"), 5, 1), row(7, u"alice", Null(), 2, 1),
                       row(9, u"alice", Jet4Text(u"pw"), 4, 0)};
  layout.empty_usage_map = damaged;
  return WriteJetFile(layout);
}

JetCell Null() { return {}; }
// The bytes are stored as given, so text must already be in the file's encoding.
JetCell Bytes(std::string bytes) { return {false, std::move(bytes), false}; }
JetCell Bit(bool value) { return {false, {}, value}; }
JetCell LongInt(int32_t v) {
  std::string b(4, '\0');
  PutLe32(b, 0, static_cast<uint32_t>(v));
  return Bytes(b);
}
JetCell Int16(int16_t v) {
  std::string b(2, '\0');
  PutLe16(b, 0, static_cast<uint16_t>(v));
  return Bytes(b);
}

// Compressed text is the marker FF FE and one byte per character: "Ab" becomes FF FE 41 62 instead
// of 41 00 62 00. A zero or a character above 0xFF has no such form here, so the whole text then
// falls back to two bytes each, even when compression was asked for.
JetCell Jet4Text(std::u16string_view text, bool compressed) {
  std::string out;
  bool all_narrow = true;
  for (char16_t c : text) all_narrow = all_narrow && c != 0 && c < 0x100;
  if (compressed && all_narrow) {
    out = "\xFF\xFE";
    for (char16_t c : text) out.push_back(static_cast<char>(c));
    return Bytes(out);
  }
  for (char16_t c : text) AppendLe16(out, c);
  return Bytes(out);
}

}  // namespace quenlor::testing
