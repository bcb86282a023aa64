// The reader child's work through libmdb and the parent's reading of its
// answer (jet_reader.h), the same on every backend.
#include "platform/jet/jet_reader.h"

#include <cstring>
#include <utility>

#include "platform/coding/coding.h"
#include "quenlor/error.hpp"

namespace quenlor::jet::reader {

namespace {

using platform::AppendLe16;
using platform::AppendLe32;
using platform::GetLe16;
using platform::GetLe32;

// Row offsets on a data page carry flags in their top bits.
constexpr int kRowOffsetMask = 0x1FFF;

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return at_ == data_.size(); }
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(data_[at_++]);
  }
  uint16_t U16() {
    Need(2);
    const auto v = static_cast<uint16_t>(GetLe16(data_, at_));
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    Need(4);
    const uint32_t v = GetLe32(data_, at_);
    at_ += 4;
    return v;
  }
  std::string_view Bytes(size_t n) {
    Need(n);
    std::string_view v = data_.substr(at_, n);
    at_ += n;
    return v;
  }

 private:
  void Need(size_t n) const {
    if (data_.size() - at_ < n) RaiseJetError("the reader of the legacy file sent a broken answer");
  }
  std::string_view data_;
  size_t at_ = 0;
};

void ParseDefinition(std::string_view payload, Table& table) {
  Reader r(payload);
  table.row_count = r.U32();
  table.var_columns = r.U16();
  const uint16_t count = r.U16();
  for (uint16_t i = 0; i < count; ++i) {
    Column c;
    c.type = r.U8();
    c.size = r.U16();
    c.fixed = r.U8() != 0;
    c.number = r.U16();
    c.fixed_offset = r.U16();
    c.var_index = r.U16();
    c.name = std::string(r.Bytes(r.U16()));
    table.columns.push_back(std::move(c));
  }
  if (!r.AtEnd()) RaiseJetError("the reader of the legacy file sent a broken table definition");
}

}  // namespace

std::string Record(char tag, std::string_view payload) {
  std::string record(1, tag);
  AppendLe32(record, static_cast<uint32_t>(payload.size()));
  record.append(payload);
  return record;
}

int ServeTable(MdbHandle* mdb, std::string_view table_name, const std::function<void(std::string_view)>& send) {
  auto fail = [&](const std::string& message) {
    send(Record('E', message));
    return kLibraryFailed;
  };
  if (mdb_read_catalog(mdb, MDB_TABLE) == nullptr) return fail("the file's catalog cannot be read");
  MdbCatalogEntry* found = nullptr;
  for (unsigned i = 0; i < mdb->num_catalog; ++i) {
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
    if (entry->object_type == MDB_TABLE && platform::EqualIgnoringAsciiCase(entry->object_name, table_name)) {
      found = entry;
      break;
    }
  }
  if (found == nullptr) return fail("the file has no table " + std::string(table_name));
  MdbTableDef* table = mdb_read_table(found);
  if (table == nullptr) return fail("the definition of table " + std::string(table_name) + " cannot be read");
  if (mdb_read_columns(table) == nullptr) {
    return fail("the columns of table " + std::string(table_name) + " cannot be read");
  }

  std::string def;
  AppendLe32(def, table->num_rows);
  AppendLe16(def, table->num_var_cols);
  AppendLe16(def, table->num_cols);
  for (unsigned i = 0; i < table->num_cols; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
    def.push_back(static_cast<char>(col->col_type));
    AppendLe16(def, static_cast<uint32_t>(col->col_size));
    def.push_back(col->is_fixed ? 1 : 0);
    AppendLe16(def, static_cast<uint32_t>(col->col_num));
    AppendLe16(def, static_cast<uint32_t>(col->fixed_offset));
    AppendLe16(def, col->var_col_num);
    const size_t name_len = strnlen(col->name, sizeof col->name);
    AppendLe16(def, static_cast<uint32_t>(name_len));
    def.append(col->name, name_len);
  }
  send(Record('T', def));

  mdb_rewind_table(table);
  while (mdb_fetch_row(table)) {
    int start = 0;
    size_t len = 0;
    if (mdb_find_row(mdb, static_cast<int>(table->cur_row) - 1, &start, &len) != 0) {
      return fail("a row that the library read cannot be located on its page");
    }
    start &= kRowOffsetMask;
    if (static_cast<size_t>(start) + len > static_cast<size_t>(mdb->fmt->pg_size)) {
      return fail("a row runs past the end of its page");
    }
    send(Record('R', std::string_view(reinterpret_cast<const char*>(mdb->pg_buf) + start, len)));
  }
  send(Record('D', {}));
  return 0;
}

size_t AnswerLimit(size_t file_size) { return file_size * 2 + (size_t{1} << 20); }

void AcceptAnswer(std::string_view answer, const Ending& ending, std::string_view table_name, Table& table) {
  Reader r(answer);
  bool done = false;
  std::string failure;
  while (!r.AtEnd()) {
    const char tag = static_cast<char>(r.U8());
    const std::string_view payload = r.Bytes(r.U32());
    if (tag == 'T' && table.columns.empty()) {
      ParseDefinition(payload, table);
    } else if (tag == 'R' && !table.columns.empty()) {
      table.rows.emplace_back(payload);
    } else if (tag == 'E') {
      failure = std::string(payload);
    } else if (tag == 'D') {
      done = true;
    } else {
      RaiseJetError("the reader of the legacy file sent a broken answer");
    }
  }
  if (!ending.stopped.empty()) {
    RaiseJetError("the file is damaged: the Jet library stopped " + ending.stopped + " while reading table " +
          std::string(table_name));
  }
  if (!failure.empty()) RaiseJetError(failure);
  if (ending.exit_status == kConfinementFailed) {
    RaiseJetError("the reader of the legacy file could not be confined (limits, privileges or descriptors); nothing "
          "was read");
  }
  if (ending.exit_status != 0 || !done) {
    // A crash that a handler of its own turned into an exit status.
    RaiseJetError("the file is damaged: the Jet library stopped (exit status " + std::to_string(ending.exit_status) +
          ") while reading table " + std::string(table_name));
  }
}

}  // namespace quenlor::jet::reader
