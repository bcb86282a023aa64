// Test support: writes small Jet 3 and Jet 4 database files from the
// published page layouts, holding just what a reader needs to find and read
// one user table: the header page (with its obfuscated area), the catalog
// table MSysObjects (its definition on page 2, one data page), the user
// table's definition page, its data pages, and the usage maps (type 0, as
// rows of a page of their own).
//
// Layout of a written file:
//   0 header, 1 (unused), 2 MSysObjects definition, 3 MSysObjects rows,
//   4 usage maps, 5 the table's definition, 6.. the table's rows
//
// Values are given as the bytes the row stores (helpers below make them),
// so a test can also store bytes that are not valid text. Jet 3 rows longer
// than 256 bytes get the jump table of their offsets. Not thread-safe.
#ifndef QUENLOR_TESTS_SUPPORT_JET_WRITER_H_
#define QUENLOR_TESTS_SUPPORT_JET_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jet/jet_file.h"

namespace quenlor::testing {

struct JetColumnLayout {
  std::string name;
  uint8_t type = jet::kText;
  uint16_t size = 0;  // text: the longest value in bytes; integers: their width
};

// One stored value: Null, bytes, or (Yes/No columns) a bit.
struct JetCell {
  bool null = true;
  std::string bytes;
  bool bit = false;
};

struct JetTableLayout {
  std::string name = "UcAccount";
  std::vector<JetColumnLayout> columns;
  std::vector<std::vector<JetCell>> rows;
  size_t rows_per_page = 40;
};

struct JetFileLayout {
  jet::Format format = jet::Format::kJet4;
  uint16_t code_page = 1252;
  std::u16string password;      // the database password the header holds
  double creation_date = 45000.75;  // Jet 4 masks the password with its integer part
  JetTableLayout table;
  // Damage, for the refusal tests.
  std::optional<uint32_t> declared_rows;  // what the definition counts
  bool empty_usage_map = false;           // the table's usage map row has no bytes
};

std::string WriteJetFile(const JetFileLayout& layout);

// The account table of the legacy component, with its usual types.
std::vector<JetColumnLayout> UcAccountColumns(bool text_right = false, bool yes_no_is_used = false);

// The label the legacy component gives an account ("ordinary user").
inline const std::u16string kUsualLabel = u"\u666E\u901A\u7528\u6237";

// A row of the account table: xID, xName, xStr1, xRight, xRight1, xIsUsed.
std::vector<JetCell> AccountRow(int32_t id, JetCell name, JetCell str1, JetCell right, JetCell label, JetCell used);
// A Jet 4 file with the cases that matter for exact values.
JetFileLayout Jet4Accounts();
// A Jet 3 file in CP936, with a password in its header.
JetFileLayout Jet3Accounts();

// The legacy account table of the command tests, on Linux and under Wine:
// three accounts (one inactive, a name on two rows, one Null password), with
// the header holding `password` if it is not empty; `damaged` empties the
// table's usage map, on which libmdb crashes.
std::string LegacyAccountsFile(bool damaged = false, std::u16string password = u"");

JetCell Null();
JetCell Bytes(std::string bytes);
JetCell Bit(bool value);
JetCell LongInt(int32_t v);
JetCell Int16(int16_t v);
// Jet 4 text: UTF-16LE, or the compressed form when asked and possible.
JetCell Jet4Text(std::u16string_view text, bool compressed = false);

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_JET_WRITER_H_
