/*
 * Carries account rows from a Jet 3 or Jet 4 file, or from a live account table, into BulkAccount
 * records and from there into an account table. The Jet reader validates the header, code page,
 * optional password, column types and row count before it decodes rows, and raises on damage
 * instead of skipping it. The writer hashes clear passwords first and only then leases the
 * connection it writes on, so the slow part holds no transaction open. All inserts share one
 * transaction, committed as the last step.
 */
#include "dll/Quenlor/accounts/bulk_import.h"

#include <sodium.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/command.h"
#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/engines/engine.h"
#include "platform/jet/jet_file.h"
#include "platform/jet/jet_row.h"
#include "quenlor/error.hpp"

namespace quenlor::accounts {

namespace {

[[noreturn]] void Raise(const std::string& message) { throw Error(kErrFail, message); }

constexpr char kTable[] = "UcAccount";
constexpr char kIdColumn[] = "xID";

// The columns read from the legacy table, in this order.
enum LegacyColumn { kId, kName, kStr1, kRight, kRightLabel, kIsUsed, kColumnCount };
// Indexed by LegacyColumn: a name moved here without its enumerator would be checked and read as
// another column.
constexpr std::array<const char*, kColumnCount> kLegacyColumns = {"xID",    "xName",   "xStr1",
                                                                  "xRight", "xRight1", "xIsUsed"};

bool IsInteger(uint8_t type) { return type == jet::kByte || type == jet::kInt || type == jet::kLongInt; }

// The columns' places in the table definition, checked for types the
// import can read exactly.
std::array<size_t, kColumnCount> LocateColumns(const jet::Table& table) {
  std::array<size_t, kColumnCount> at{};
  for (size_t c = 0; c < kColumnCount; ++c) {
    // The column count, one past the last valid index, stands for "not found".
    size_t found = table.columns.size();
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (platform::EqualIgnoringAsciiCase(table.columns[i].name, kLegacyColumns[c])) found = i;
    }
    if (found == table.columns.size()) Raise(std::string("table UcAccount has no column ") + kLegacyColumns[c]);
    const uint8_t type = table.columns[found].type;
    bool readable;
    // A text xRight is let through because TextRight sorts out its content later; a boolean
    // xIsUsed becomes -1 or 0 when the row is read.
    switch (c) {
      case kId: readable = IsInteger(type); break;
      case kRight: readable = IsInteger(type) || type == jet::kText; break;
      case kIsUsed: readable = IsInteger(type) || type == jet::kBool; break;
      default: readable = type == jet::kText; break;
    }
    if (!readable) {
      Raise(std::string("column ") + kLegacyColumns[c] + " of table UcAccount has type " + std::to_string(type) +
            ", which the import does not read");
    }
    at[c] = found;
  }
  return at;
}

// The ASCII text of `text`, or nullopt when it holds any other character.
std::optional<std::string> AsciiText(const std::u16string& text) {
  // An empty text gives an empty string, not nullopt, so callers can tell it from a text with
  // other characters.
  std::string ascii;
  for (char16_t c : text) {
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether a database would store this text given for an integer column as a
// number rather than as the text itself: a decimal literal, with or without
// sign, fraction and exponent, blanks around it allowed (SQLite's rule for
// an INTEGER column; the server parses an integer column's text likewise).
bool ReadsAsNumber(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  size_t i = 0;
  // Moves `i` past a run of digits and returns its length, so that each use can demand at least
  // one digit.
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are counted together: "5." and ".5" pass, a lone "." does
  // not.
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits after it: "1e5" is a number, "1e" is not.
    if (digits() == 0) return false;
  }
  // Anything left over, as in "5 kg", makes it plain text.
  return i == text.size();
}

// A text xRight as the import keeps it: a plain 32-bit decimal integer
// ("-12") becomes that integer; any other number ("1e9999", "5.0", a
// 19-digit text) would be changed by the database, into a float or another
// integer, so the row is refused; any other text is kept exactly as it is.
Value TextRight(std::u16string text, const std::string& where) {
  const std::optional<std::string> ascii = AsciiText(text);
  int32_t n = 0;
  if (ascii && platform::ParseWhole(*ascii, n)) return Value::Integer(n);
  // Runs only after the 32-bit parse has failed, so it catches numbers such as 2147483648, one
  // above the int32_t range.
  if (ascii && ReadsAsNumber(*ascii)) {
    Raise(where + ": column xRight holds the number " + *ascii +
          ", which is not a 32-bit integer; the database would store another value in its place");
  }
  return Value::Text(std::move(text));
}

std::string DecimalUtf8(int64_t n) { return std::to_string(n); }

// The copies of password forms handed to the hashers.
void Wipe(std::vector<std::u16string>& forms) {
  // sodium_memzero is used because the compiler may drop an ordinary clearing of memory that is
  // not read again. The strings keep their length and hold zeros.
  for (auto& f : forms) sodium_memzero(f.data(), f.size() * sizeof(char16_t));
}

}  // namespace

JetAccounts ReadJetAccounts(std::string_view file, const std::optional<std::string>& code_page,
                            const std::optional<std::u16string>& legacy_password) {
  const jet::Header header = jet::ReadHeader(file);
  JetAccounts out;
  // Jet 3 text is decoded through a code page and Jet 4 text as UTF-16, so for a Jet 4 file the
  // `code_page` argument is not used and out.code_page is not set.
  const bool jet3 = header.format == jet::Format::kJet3;
  out.format = jet3 ? "Jet 3" : "Jet 4";
  out.has_password = header.has_password;
  if (jet3) {
    // The caller's choice wins over the header's number; a header with 1252 gives "CP1252", and 0
    // means none is recorded.
    if (code_page) {
      out.code_page = *code_page;
    } else if (header.code_page != 0) {
      out.code_page = "CP" + std::to_string(header.code_page);
    } else {
      Raise("the file does not record the code page of its text; give it with --code-page");
    }
    if (!platform::IsKnownCodePage(out.code_page)) Raise("code page " + out.code_page + " is not known");
  }
  // Compared only when the caller gives a password; without one, reading goes on even if
  // has_password is set.
  if (legacy_password && !jet::HeaderPasswordMatches(file, *legacy_password, out.code_page)) {
    Raise("the legacy database password does not match the one the file holds");
  }
  const jet::Table table = jet::ReadJetTable(file, kTable);
  const std::array<size_t, kColumnCount> at = LocateColumns(table);
  if (table.rows.size() != table.row_count) {
    Raise("the table definition of UcAccount counts " + std::to_string(table.row_count) + " rows, but " +
          std::to_string(table.rows.size()) + " could be read: the file is damaged");
  }

  // `ids` finds repeated identifiers, which end the import; `names` counts repeated names, which
  // are only reported.
  std::set<int64_t> ids;
  std::map<std::u16string, size_t> names;
  for (size_t r = 0; r < table.rows.size(); ++r) {
    std::vector<jet::Field> fields;
    try {
      fields = jet::SplitRow(table, table.rows[r]);
    } catch (const Error& e) {
      // The xID is not decoded yet, so the message names the row by its place, counted from 1.
      Raise("row " + std::to_string(r + 1) + " in stored order: " + e.what());
    }
    auto integer = [&](LegacyColumn c) -> Value {
      const jet::Field& f = fields[at[c]];
      const uint8_t type = table.columns[at[c]].type;
      // Handled before the null test, because a boolean's value is in `f.bit` and not in
      // `f.bytes`.
      if (type == jet::kBool) return Value::Integer(f.bit ? -1 : 0);  // Jet's true is -1
      if (f.null) return Value();
      const std::optional<int64_t> v = jet::DecodeInteger(type, f.bytes);
      if (!v) Raise("row " + std::to_string(r + 1) + ": column " + kLegacyColumns[c] + " has a damaged value");
      return Value::Integer(*v);
    };
    const Value id = integer(kId);
    if (id.IsNull()) Raise("row " + std::to_string(r + 1) + " has no xID");
    const std::string where = "the row with xID " + DecimalUtf8(id.integer());
    if (!ids.insert(id.integer()).second) Raise(where + " is not the only one with that xID");
    // Null stays a Null value, distinct from an empty text.
    auto text = [&](LegacyColumn c) -> Value {
      const jet::Field& f = fields[at[c]];
      if (f.null) return Value();
      std::u16string decoded;
      const bool ok = jet3 ? jet::DecodeJet3Text(f.bytes, out.code_page, decoded)
                           : jet::DecodeJet4Text(f.bytes, decoded);
      if (!ok) {
        Raise(where + ": column " + kLegacyColumns[c] + " holds text that is not valid " +
              (jet3 ? "in code page " + out.code_page : std::string("UTF-16")) +
              (jet3 ? " (use --code-page if the file was written in another)" : ""));
      }
      return Value::Text(std::move(decoded));
    };

    BulkAccount a;
    a.id = id.integer();
    a.name = text(kName);
    const Value str1 = text(kStr1);
    // The legacy value is the stored password form itself; Null counts as
    // the empty password, and its hash keeps it so.
    if (!str1.IsNull()) a.password = str1.text();
    if (table.columns[at[kRight]].type == jet::kText) {
      a.right = text(kRight);
      if (!a.right.IsNull()) a.right = TextRight(a.right.text(), where);
    } else {
      a.right = integer(kRight);
    }
    a.right_label = text(kRightLabel);
    a.is_used = integer(kIsUsed);

    // Tries the same conversion that CheckUser applies to xRight, where a Null or unconvertible
    // value fails the login. Such a row is still imported; its xID is listed for the caller.
    bool usable_right = !a.right.IsNull();
    if (usable_right) {
      try {
        (void)a.right.ToInt32();
      } catch (const Error&) {
        usable_right = false;
      }
    }
    if (!usable_right) out.unusable_rights.push_back(id.integer());
    // Only exactly 1 is active, as in the login's query. A Jet boolean true arrives as -1, so it
    // is counted as inactive, as Null is.
    if (a.is_used.IsNull() || a.is_used.integer() != 1) ++out.inactive;
    // Testing for exactly 2 lists a name once, at its second row, however many more follow. Names
    // are compared exactly, and inactive rows count too.
    if (!a.name.IsNull() && ++names[a.name.text()] == 2) out.duplicate_names.push_back(a.name.text());
    out.accounts.push_back(std::move(a));
  }
  return out;
}

namespace {

// The lease ends with the call, so two calls may see different states of the table.
ResultData QueryOnce(std::u16string_view conn, const char* sql) {
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  return lease->Query(sql, {});
}

}  // namespace

// COUNT(*) yields one row with one value even for an empty table, so both at(0) calls find
// something.
int64_t CountAccounts(std::u16string_view conn) {
  return QueryOnce(conn, "SELECT COUNT(*) FROM UcAccount").rows.at(0).at(0).integer();
}

// Fills `stored` and leaves `password` alone, so WriteAccounts copies the xStr1 values as they are
// and hashes nothing again.
std::vector<BulkAccount> ReadAllAccounts(std::u16string_view conn) {
  std::vector<BulkAccount> out;
  const ResultData r =
      QueryOnce(conn, "SELECT xID, xName, xStr1, xRight, xRight1, xIsUsed FROM UcAccount ORDER BY xID");
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) {
    BulkAccount a;
    if (row.at(0).type() != Value::Type::kInteger) Raise("a row's xID is not an integer");
    a.id = row[0].integer();
    a.name = row.at(1);
    a.stored = row.at(2);
    a.right = row.at(3);
    a.right_label = row.at(4);
    a.is_used = row.at(5);
    out.push_back(std::move(a));
  }
  return out;
}

// Null names are left out, repeated names stay, and the order is whatever the database delivers.
std::vector<std::u16string> ActiveNames(std::u16string_view conn) {
  std::vector<std::u16string> names;
  // Binding the `rows` member of the returned temporary keeps the whole result alive until the
  // loop ends.
  for (const auto& row : QueryOnce(conn, "SELECT xName FROM UcAccount WHERE xIsUsed = 1").rows) {
    if (!row.at(0).IsNull()) names.push_back(row.at(0).ToText());
  }
  return names;
}

// A record's xStr1 comes from `stored` if set, even to Null; else from `password` as it is if
// `hashed` is set; else from a new hash of `password`. Returns the sum of the counts the inserts
// report.
int64_t WriteAccounts(std::u16string_view conn, const std::vector<BulkAccount>& accounts, IdPolicy ids,
                      ParallelHasher& hasher, const HashProgress& progress) {
  // Refused early, before the slow part; checked again inside the write.
  if (ids == IdPolicy::kKeep) {
    const int64_t present = CountAccounts(conn);
    if (present != 0) {
      Raise("the account table already holds " + std::to_string(present) +
            " rows; an import that keeps identifiers needs an empty table (nothing was written)");
    }
  }
  std::vector<std::u16string> forms;
  // `forms` holds only the passwords to hash, and `to_hash` maps them back: if accounts 0 and 2 of
  // three need it, to_hash is {0, 2} and hashes[1] belongs to account 2.
  std::vector<size_t> to_hash;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (!accounts[i].hashed && !accounts[i].stored) {
      forms.emplace_back(accounts[i].password.view());
      to_hash.push_back(i);
    }
  }
  std::vector<std::u16string> hashes;
  // The copies are wiped on success and on failure alike; the passwords inside `accounts` stay
  // with the caller.
  try {
    hashes = hasher.HashAll(forms, progress);
  } catch (...) {
    Wipe(forms);
    throw;
  }
  Wipe(forms);
  // These are views into `hashes` and `accounts`, so neither may change before the last insert. An
  // entry stays empty where the account has its own `stored` value, and is then not read.
  std::vector<std::u16string_view> stored(accounts.size());
  for (size_t k = 0; k < to_hash.size(); ++k) stored[to_hash[k]] = hashes[k];
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].hashed && !accounts[i].stored) stored[i] = accounts[i].password.view();
  }

  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  engines::Transaction transaction(*lease);
  if (ids == IdPolicy::kKeep) {
    // Hashing may take long enough for another writer to add rows after the first count, so the
    // count is repeated on the connection that writes.
    const ResultData r = lease->Query("SELECT COUNT(*) FROM UcAccount", {});
    if (r.rows.at(0).at(0).integer() != 0) {
      Raise("the account table is no longer empty; nothing was written");
    }
  }
  // The column order here must match the order in which `params` is filled below, with xID first
  // when identifiers are kept. Otherwise the database assigns xID.
  const std::string insert =
      ids == IdPolicy::kKeep
          ? lease->InsertKeepingIdSql(kTable, "xID, xName, xStr1, xRight, xRight1, xIsUsed", 6)
          : std::string("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)");
  int64_t written = 0;
  std::optional<int64_t> largest;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const BulkAccount& a = accounts[i];
    std::vector<Value> params;
    if (ids == IdPolicy::kKeep) {
      // Keeping identifiers requires every account to have an id; ReadJetAccounts and
      // ReadAllAccounts both set it.
      params.push_back(Value::Integer(*a.id));
      if (!largest || *a.id > *largest) largest = *a.id;
    }
    params.push_back(a.name);
    params.push_back(a.stored ? *a.stored : Value::Text(std::u16string(stored[i])));
    params.push_back(a.right);
    params.push_back(a.right_label);
    params.push_back(a.is_used);
    written += lease->Execute(insert, params);
  }
  // Rows written with their own xID need the table's numbering moved past them: after 3, 7 and 5
  // it continues after 7. With no accounts, or with new identifiers, `largest` is unset and the
  // numbering is left alone.
  if (largest) lease->ContinueIdsAfter(kTable, kIdColumn, *largest);
  // Comes after the numbering step, so the rows and the numbering change are complete before
  // anything is committed.
  transaction.Commit();
  return written;
}

}  // namespace quenlor::accounts
