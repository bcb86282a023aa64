// Bringing accounts in bulk into the located account table.
//
// Two sources: the UcAccount table of a legacy Jet database (ReadJetAccounts,
// for `quenlor import-mdb`), whose rows keep their identifiers and values
// exactly; and account lines written by an administrator (`quenlor user
// import`), which become new rows as AddUser would write them. Either way
// every password form is hashed on all cores before anything is written,
// and all rows are written in one transaction, so an import is whole or
// absent. No clear password form reaches the database.
//
// Functions raise quenlor::Error(kErrFail, message) with a message for an
// administrator; nothing is written then.
#ifndef QUENLOR_DLL_ACCOUNTS_BULK_IMPORT_H_
#define QUENLOR_DLL_ACCOUNTS_BULK_IMPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dll/Quenlor/accounts/parallel_hash.h"
#include "platform/secret/secret.h"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

// One account to write. `id` is kept when set; `password` is what the
// account's xStr1 becomes: a password form to hash, or (hashed) a stored
// hash to keep.
struct BulkAccount {
  std::optional<int64_t> id;
  Value name;
  // The password form (wiped when the account goes).
  platform::Secret16 password;
  bool hashed = false;
  // When set, xStr1 is exactly this (a hash, a legacy clear text, Null or
  // the empty text) and `password` is unused: an exported row coming back.
  std::optional<Value> stored;
  Value right;
  Value right_label;
  Value is_used;

  // A second, independent account (the password copied deliberately).
  BulkAccount Copy() const {
    return BulkAccount{id, name, password.Copy(), hashed, stored, right, right_label, is_used};
  }
};

// What a legacy file holds, with what an administrator should know first.
struct JetAccounts {
  std::string format;      // "Jet 3" or "Jet 4"
  std::string code_page;   // the code page of Jet 3 text ("" for Jet 4)
  bool has_password = false;  // the file's header holds a database password
  std::vector<BulkAccount> accounts;
  size_t inactive = 0;     // rows whose xIsUsed is not 1 (Null included)
  std::vector<std::u16string> duplicate_names;  // names on more than one row
  std::vector<int64_t> unusable_rights;         // xIDs with a Null or non-integer xRight
};

// Reads and checks UcAccount from the bytes of a Jet file. `code_page`
// (a number or a name) overrides the header's for Jet 3 text. With
// `legacy_password`, the file is refused unless its header holds exactly
// that database password (the reader itself ignores it).
JetAccounts ReadJetAccounts(std::string_view file, const std::optional<std::string>& code_page,
                            const std::optional<std::u16string>& legacy_password = std::nullopt);

enum class IdPolicy {
  kKeep,    // identifiers kept; the table must be empty; ids continue after the largest
  kAssign,  // the table assigns identifiers
};

// Hashes and writes the accounts in one transaction on the database that
// `conn` names; returns the number of rows written. With kKeep a table that
// already holds rows is refused.
int64_t WriteAccounts(std::u16string_view conn, const std::vector<BulkAccount>& accounts, IdPolicy ids,
                      ParallelHasher& hasher, const HashProgress& progress);

// Number of rows in the account table (for refusing a non-empty target
// before the slow hashing starts).
int64_t CountAccounts(std::u16string_view conn);
// The names of the active accounts, for refusing duplicates.
std::vector<std::u16string> ActiveNames(std::u16string_view conn);
// Every row, inactive ones too, in xID order, each value as stored (xStr1
// in `stored`), for `quenlor user export`.
std::vector<BulkAccount> ReadAllAccounts(std::u16string_view conn);

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_BULK_IMPORT_H_
