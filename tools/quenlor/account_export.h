// The account export form that `quenlor user export` writes and `quenlor
// user import` reads back: JSON lines, so that any name, label or stored
// password (a ':' or a line break in it included) survives the round trip.
//
//   {"format":"quenlor-accounts","version":1}
//   {"xID":1,"xName":"alice","xStr1":"$argon2id$...","xRight":7,"xRight1":"...","xIsUsed":1}
//
// The first line says what the file is; each further line is one UcAccount
// row, its six columns named as in the table, each value as stored: null
// for Null (kept apart from ""), a number for an integer or a real, a
// string for a text, {"hex":"..."} for bytes. xID is always an integer.
#ifndef QUENLOR_TOOLS_QUENLOR_ACCOUNT_EXPORT_H_
#define QUENLOR_TOOLS_QUENLOR_ACCOUNT_EXPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dll/Quenlor/accounts/bulk_import.h"

namespace quenlor::cli {

// The first line of the form, with its line end.
std::string ExportHeaderLine();
// One row as a line of the form, with its line end. Raises
// std::runtime_error for a text that is not valid Unicode.
std::string ExportLine(const accounts::BulkAccount& row);
// Whether `text` begins with the form's first line.
bool IsAccountExport(std::string_view text);
// Reads every row of the form. Raises std::runtime_error naming the first
// bad line ("line 3: ...").
std::vector<accounts::BulkAccount> ParseAccountExport(std::string_view text);

// Every account of the database `conn` names, in the form; `count` is how
// many. Raises on a failure to read.
std::string ExportAccounts(std::u16string_view conn, size_t& count);
// Writes every row of the form into the empty account table of the database
// `conn` names, with the ids, in one transaction; returns how many. Raises
// std::runtime_error for a text not in the form ("line 3: ...") and the
// engine's error otherwise; nothing is written then.
int64_t ImportAccounts(std::u16string_view conn, std::string_view text);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_ACCOUNT_EXPORT_H_
