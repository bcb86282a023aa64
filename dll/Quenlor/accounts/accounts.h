// The account operations on the UcAccount table.
//
// Users forwards its five account operations here with its connection text.
// Each operation builds its statement with a data::Command on that text, runs
// it, releases what it created and returns the component's result value; it
// catches every failure and never throws, logs or prints. The password form
// comes from the calling object's own CharToDBCS and UnUserCode. Every
// connection they use is confined to the account table (AccountTable()).
//
// Ownership: nothing here keeps state between calls but the calling
// thread's LastFailure text; every operation opens its own statements on
// the connection text it is given and releases them before it returns, and
// a returned Recordset belongs to the caller. Thread safety: every function
// may be called from several threads at once, each with its own Users
// object (the `self` arguments are used as that object's thread uses it);
// REQUIRES: sodium_init() has succeeded (a Users object does it).
#ifndef QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_
#define QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/parallel_hash.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/engines/engine.h"
#include "platform/secret/secret.h"
#include "quenlor/recordset.hpp"
#include "quenlor/users.hpp"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

// The label every new account gets in xRight1.
inline constexpr char16_t kDefaultRightLabel[] = u"\u666E\u901A\u7528\u6237";

// The account table: its name and the columns the operations name. A
// database whose UcAccount is not a table with these columns is refused.
const engines::TableShape& AccountTable();
// The statements that make that table and its index on xName, in each
// engine's dialect, for `quenlor init`. Stored databases and other
// deployments rely on their exact text: never change it.
const engines::TableDdl& AccountDdl();

std::unique_ptr<Recordset> GetUsers(std::u16string_view conn);
int32_t CheckUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                  const std::u16string& vPassword);
int32_t DelUser(std::u16string_view conn, int32_t vID);
int32_t UpdateUser(Users& self, std::u16string_view conn, int32_t vID, const std::u16string& vName,
                   const std::u16string& vPassword, int32_t vRight);
int32_t AddUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                const std::u16string& vPassword, int32_t vRight);

// The administrator's access to what a Users object located, for the
// maintenance commands that work on the same database as the component.
class Maintenance {
 public:
  // The connection text the object found at creation (empty: none). It
  // holds the database password; never show it.
  static std::u16string_view ConnectionText(const Users& users) { return Users::Impl::Of(users).ConnString.view(); }
  // Why the last GetUsers, AddUser, UpdateUser or DelUser on this thread
  // returned its failure value (the error it caught), or empty when it
  // succeeded: for the admin command's messages only. CheckUser leaves it
  // alone (its failures must all look alike). Never holds a password.
  static const std::string& LastFailure();
};

// The administrator's view of the account table, for the commands that the
// component's five operations do not cover (inactive rows, lookups by id or
// name, locking). Each raises quenlor::Error on failure, as the data layer
// does, instead of returning a failure value.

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

#endif  // QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_
