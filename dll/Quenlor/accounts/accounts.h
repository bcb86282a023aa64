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

#include "dll/Quenlor/data/command.h"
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

// What the operations and the maintenance API share: whether a text has an
// exact stored (UTF-8) form; what AddUser and UpdateUser store for a
// password (the hash of the object's own password form; nothing when it has
// no exact stored form); a number's decimal text; a statement's set-up on
// the account table.
inline constexpr char kNotStorable[] = "the name or the password has no exact stored form (a lone surrogate)";
bool Representable(std::u16string_view text);
std::optional<std::u16string> StoredPassword(Users& self, std::u16string_view vPassword);
std::u16string DecimalText(int32_t n);
void SetUpTextCommand(data::Command& command, std::u16string_view conn, std::u16string sql);

std::unique_ptr<Recordset> GetUsers(std::u16string_view conn);
int32_t CheckUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                  const std::u16string& vPassword);
int32_t DelUser(std::u16string_view conn, int32_t vID);
int32_t UpdateUser(Users& self, std::u16string_view conn, int32_t vID, const std::u16string& vName,
                   const std::u16string& vPassword, int32_t vRight);
int32_t AddUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                const std::u16string& vPassword, int32_t vRight);

// The administrator's access to what a Users object located, for the
// maintenance commands (maintenance.h) that work on the same database as
// the component.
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

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_
