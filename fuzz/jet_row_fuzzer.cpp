// Fuzz target: taking apart legacy Jet rows and decoding their values.
//
// The row bytes come from a damaged or hostile file through the reader's
// child process, so SplitRow must either give one field per column, each
// inside the row, or raise quenlor::Error; the text decoders must either
// give text with every surrogate paired (Jet 4) or refuse.
//
// Input: byte 0 picks the format (even: Jet 3) and the code page, byte 1
// the number of columns (at most 8), then 6 bytes per column (type, size,
// flags, number, fixed offset, var index), then the row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/jet/jet_row.h"
#include "quenlor/error.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  quenlor::jet::Table table;
  table.header.format = data[0] % 2 == 0 ? quenlor::jet::Format::kJet3 : quenlor::jet::Format::kJet4;
  const char* code_page = data[0] & 2 ? "CP936" : "CP1252";
  const size_t columns = data[1] % 9;
  size_t at = 2;
  if (size < at + 6 * columns) return 0;
  for (size_t i = 0; i < columns; ++i, at += 6) {
    quenlor::jet::Column c;
    c.name = "c" + std::to_string(i);
    c.type = data[at];
    c.size = data[at + 1];
    c.fixed = data[at + 2] & 1;
    c.number = data[at + 3];
    c.fixed_offset = data[at + 4];
    c.var_index = data[at + 5];
    table.var_columns = static_cast<uint16_t>(table.var_columns + (c.fixed ? 0 : 1));
    table.columns.push_back(c);
  }
  const std::string_view row = in.substr(at);
  try {
    const auto fields = quenlor::jet::SplitRow(table, row);
    if (fields.size() != table.columns.size()) Fail("a field count other than the column count");
    for (const auto& f : fields) {
      if (!Inside(f.bytes, row)) Fail("a field outside its row");
      std::u16string text;
      if (quenlor::jet::DecodeJet4Text(f.bytes, text)) {
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) Fail("an unpaired surrogate");
            ++i;
          } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            Fail("an unpaired low surrogate");
          }
        }
      }
      (void)quenlor::jet::DecodeJet3Text(f.bytes, code_page, text);
      (void)quenlor::jet::DecodeInteger(data[0], f.bytes);
    }
  } catch (const quenlor::Error&) {
  }
  return 0;
}
