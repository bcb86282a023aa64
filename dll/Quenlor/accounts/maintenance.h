// The maintenance API: the administrator's view of the account table, for
// the commands that the component's five operations (accounts.h) do not
// cover (inactive rows, lookups by id or name, locking, changing some
// fields, migrating legacy passwords, the doctor's crowded names).
//
// Unlike the five operations, each of these raises quenlor::Error on
// failure, as the data layer does, instead of returning a failure value.
// Each works on the connection text it is given (accounts::Maintenance::
// ConnectionText of a Users object) and keeps nothing between calls; every
// function may be called from several threads at once. REQUIRES:
// sodium_init() has succeeded (a Users object does it).
#ifndef QUENLOR_DLL_ACCOUNTS_MAINTENANCE_H_
#define QUENLOR_DLL_ACCOUNTS_MAINTENANCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/parallel_hash.h"
#include "platform/secret/secret.h"
#include "quenlor/users.hpp"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

// One UcAccount row: the columns the admin command shows, each as stored
// (a Null stays Null).
struct AccountRow {
  Value id, name, right, label, is_used;
  // Active as the component counts it: xIsUsed equals 1.
  bool Active() const;
};

// Every row, inactive ones too, in xID order.
std::vector<AccountRow> AllAccounts(std::u16string_view conn);
// The row with this xID, if there is one.
std::optional<AccountRow> AccountById(std::u16string_view conn, int64_t id);
// Every row (inactive ones too) with exactly this name, in xID order.
std::vector<AccountRow> AccountsNamed(std::u16string_view conn, const std::u16string& name);
// Sets xIsUsed of the row with this xID to 1 (active) or 0; returns the
// number of rows changed (0: no such row, or already so).
int64_t SetAccountActive(std::u16string_view conn, int64_t id, bool active);

// Part of an account to change: what is set is written, the rest is kept.
struct AccountChange {
  std::optional<std::u16string> name;
  std::optional<platform::Secret16> password;  // stored as UpdateUser stores it
  std::optional<int32_t> right;
};
// Changes the given fields of the row with this xID in one statement;
// returns the number of rows changed (0: no such row). Raises
// quenlor::Error for a name or password that cannot be stored exactly.
int64_t ChangeAccount(Users& self, std::u16string_view conn, int64_t id, const AccountChange& change);

// A name that many active rows hold. The login keeps the first-match rule,
// so a wrong password for it costs one verification per such row.
struct CrowdedName {
  std::u16string name;
  int64_t rows;
};
inline constexpr int64_t kCrowdedNameRows = 8;

// For `quenlor doctor`: the names held by more than kCrowdedNameRows active
// rows, the most crowded first. Raises quenlor::Error.
std::vector<CrowdedName> CrowdedNames(std::u16string_view conn);

// For `quenlor migrate-passwords`: replaces every legacy clear-text xStr1 by
// its hash and returns how many rows changed. The hashing runs on all cores
// (`workers` threads; 0: one per core) and the changes are committed in
// batches of about `batch_size` rows as the hashes come, so an interrupted
// run keeps what it committed and the next run goes on with the rest.
// Raises quenlor::Error on failure; batches committed before it stay.
inline constexpr size_t kMigrateBatchSize = 500;
int64_t MigratePasswords(std::u16string_view conn, const HashProgress& progress = nullptr, unsigned workers = 0,
                         size_t batch_size = kMigrateBatchSize);

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_MAINTENANCE_H_
