#include "dll/Quenlor/accounts/accounts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/command.h"
#include "dll/Quenlor/data/recordset.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/secret/secret.h"
#include "quenlor/error.hpp"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

// True when every surrogate in the text has its partner, so that the text has
// a UTF-8 form.
bool Representable(std::u16string_view text) { return !platform::HasLoneSurrogate(text); }

// What AddUser and UpdateUser store for a password: the hash of the object's
// own password form. Nothing, when the name or the password has no UTF-8
// form and so cannot be stored exactly.
std::optional<std::u16string> StoredPassword(Users& self, std::u16string_view vPassword) {
  const platform::Secret16 form = platform::TakeSecret(self.CharToDBCS(std::u16string(vPassword)));
  if (!Representable(vPassword) || !Representable(form.view())) return std::nullopt;
  return HashPassword(form.view());
}

std::u16string DecimalText(int32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

void SetUpTextCommand(data::Command& command, std::u16string_view conn, std::u16string sql) {
  command.put_ActiveConnection(conn);
  command.ConfineTo(AccountTable());
  command.put_CommandType(data::adCmdText);
  command.put_CommandText(std::move(sql));
}

namespace {

// What the last failed operation of this thread met (see
// Maintenance::LastFailure).
thread_local std::string t_last_failure;

void ForgetFailure() noexcept { t_last_failure.clear(); }

void RememberFailure(const char* why) noexcept {
  try {
    t_last_failure = why;
  } catch (...) {
  }
}

// Called in a catch block: keeps the description of the error in flight.
void RememberCaughtFailure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    RememberFailure(e.what());
  } catch (...) {
    RememberFailure("an unexpected error");
  }
}

constexpr char kNotLocated[] = "no account database is located";

// Delivered in xID order on every engine, so that the listing and the login's
// first-match rule see the rows in the same order whatever indexes the
// database carries.
constexpr char16_t kActiveAccounts[] = u"SELECT * FROM UcAccount WHERE xIsUsed = 1 ORDER BY xID";
// The login check reads only the active rows with the given name (an indexed
// lookup) and applies the comparisons itself, in delivery order; its result is
// the same as walking every active row.
constexpr char16_t kActiveAccountsNamed[] =
    u"SELECT * FROM UcAccount WHERE xIsUsed = 1 AND xName = ? ORDER BY xID";
constexpr char16_t kInsert[] =
    u"INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)";
constexpr char16_t kUpdate[] = u"UPDATE UcAccount SET xName = ?, xStr1 = ?, xRight = ? WHERE xID = ?";
constexpr char16_t kDelete[] = u"DELETE FROM UcAccount WHERE xID = ";

// The same for an account's name and password: nothing when either has no
// exact stored form.
std::optional<std::u16string> StoredPasswordFor(Users& self, const std::u16string& vName,
                                                const std::u16string& vPassword) {
  if (!Representable(vName)) return std::nullopt;
  return StoredPassword(self, vPassword);
}

// A value as text: a text as it is, anything else converted into `storage`
// (wiped storage: the value may be a stored password).
std::u16string_view TextOf(const Value& value, platform::Secret16& storage) {
  if (value.type() == Value::Type::kText) return value.text();
  storage = platform::TakeSecret(value.ToText());
  return storage.view();
}

// UpdateUser's and AddUser's statement: `sql` with the name, the password
// as stored and the right, then what `bind_rest(command)` appends. Returns
// 0, or kFailure with the reason remembered; throws nothing.
template <class BindRest>
int32_t WriteAccount(Users& self, std::u16string_view conn, const char16_t* sql, const std::u16string& vName,
                     const std::u16string& vPassword, int32_t vRight, BindRest bind_rest) noexcept {
  ForgetFailure();
  try {
    if (conn.empty()) {
      RememberFailure(kNotLocated);
      return kFailure;
    }
    std::optional<std::u16string> stored = StoredPasswordFor(self, vName, vPassword);
    if (!stored) {
      RememberFailure(kNotStorable);
      return kFailure;
    }
    data::Command command;
    SetUpTextCommand(command, conn, sql);
    command.AppendParameter(Value::Text(vName));
    command.AppendParameter(Value::Text(std::move(*stored)));
    command.AppendParameter(Value::Text(DecimalText(vRight)));
    bind_rest(command);
    command.Execute(data::adOptionUnspecified);
    return 0;
  } catch (...) {
    RememberCaughtFailure();
    return kFailure;
  }
}

}  // namespace

const engines::TableShape& AccountTable() {
  static const engines::TableShape table{"UcAccount", {"xID", "xName", "xStr1", "xRight", "xRight1", "xIsUsed"}};
  return table;
}

const engines::TableDdl& AccountDdl() {
  // On the server xName sorts by its bytes (COLLATE "C"), as the embedded
  // engine's text does, whatever the database's locale.
  static const engines::TableDdl ddl{
      .sqlcipher = {"CREATE TABLE UcAccount (xID INTEGER PRIMARY KEY AUTOINCREMENT, xName TEXT, xStr1 TEXT, "
                    "xRight INTEGER, xRight1 TEXT, xIsUsed INTEGER)",
                    "CREATE INDEX UcAccount_xName ON UcAccount (xName)"},
      .postgres = {"CREATE TABLE IF NOT EXISTS UcAccount ("
                   "xID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                   "xName text COLLATE \"C\", "
                   "xStr1 text, "
                   "xRight integer, "
                   "xRight1 text, "
                   "xIsUsed integer)",
                   "CREATE INDEX IF NOT EXISTS UcAccount_xName ON UcAccount (xName)"},
  };
  return ddl;
}

std::unique_ptr<Recordset> GetUsers(std::u16string_view conn) {
  ForgetFailure();
  try {
    auto set = std::make_unique<Recordset>();
    set->put_CursorLocation(adUseClient);
    set->put_CursorType(adOpenDynamic);
    set->put_LockType(adLockBatchOptimistic);
    data::Command command;
    SetUpTextCommand(command, conn, kActiveAccounts);
    data::Open(*set, command);
    return set;
  } catch (...) {
    RememberCaughtFailure();
    return nullptr;
  }
}

namespace {

// The active rows with this name, in xID order, as a client-side set.
void OpenActiveRowsNamed(Recordset& set, std::u16string_view conn, const std::u16string& vName) {
  set.put_CursorLocation(adUseClient);
  set.put_CursorType(adOpenDynamic);
  set.put_LockType(adLockBatchOptimistic);
  data::Command command;
  SetUpTextCommand(command, conn, kActiveAccountsNamed);
  command.AppendParameter(Value::Text(vName));
  data::Open(set, command);
}

// Whether the current row is the account `vName` names with the password
// `vPassword`: its xName equals the name, and its xStr1 verifies the
// object's password form (a hash) or, once decoded by UnUserCode, equals
// the password (a legacy row). `verified_hash` becomes true when a real
// hash verification ran.
bool RowMatches(Users& self, const Fields& fields, const std::u16string& vName, const std::u16string& vPassword,
                bool& verified_hash) {
  const Value& name = fields.Item(u"xName").Value();
  platform::Secret16 converted;  // a value that is not a text, as text
  if (name.IsNull() || TextOf(name, converted) != vName) return false;
  const Value& stored_value = fields.Item(u"xStr1").Value();
  const std::u16string_view stored = stored_value.IsNull() ? std::u16string_view() : TextOf(stored_value, converted);
  if (IsPasswordHash(stored)) {
    verified_hash = true;
    return VerifyPasswordHash(stored, platform::TakeSecret(self.CharToDBCS(vPassword)).view());
  }
  // A legacy row holds the password itself; its decoded form is wiped once
  // compared.
  const platform::Secret16 decoded = platform::TakeSecret(self.UnUserCode(std::u16string(stored)));
  return ConstantTimeEquals(decoded.view(), vPassword);
}

}  // namespace

int32_t CheckUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                  const std::u16string& vPassword) {
  int32_t result = kFailure;
  // Whether a real hash verification ran: a check that fails without one
  // runs a dummy verification, so that an unknown name costs as much as a
  // wrong password.
  bool verified_hash = false;
  try {
    // A text without a UTF-8 form cannot be in the database: it matches
    // nothing.
    if (Representable(vName) && Representable(vPassword)) {
      Recordset set;
      OpenActiveRowsNamed(set, conn, vName);
      // The first row in delivery order that matches gives its right; a
      // failure here (a Null or unconvertible xRight) ends the check.
      if (!(set.IsBOF() && set.IsEOF())) {
        for (set.MoveFirst(); !set.IsEOF(); set.MoveNext()) {
          const Fields fields = set.Fields();
          if (RowMatches(self, fields, vName, vPassword, verified_hash)) {
            result = fields.Item(u"xRight").Value().ToInt32();
            break;
          }
        }
      }
      set.Close();
    }
  } catch (...) {
    result = kFailure;
  }
  if (result == kFailure && !verified_hash) {
    try {
      DummyVerify();
    } catch (...) {
    }
  }
  return result;
}

int32_t DelUser(std::u16string_view conn, int32_t vID) {
  ForgetFailure();
  try {
    data::Command command;
    // An integer in decimal: nothing from outside reaches the SQL text.
    SetUpTextCommand(command, conn, kDelete + DecimalText(vID));
    command.Execute(data::adOptionUnspecified);
    return 0;
  } catch (...) {
    RememberCaughtFailure();
    return kFailure;
  }
}

int32_t UpdateUser(Users& self, std::u16string_view conn, int32_t vID, const std::u16string& vName,
                   const std::u16string& vPassword, int32_t vRight) {
  return WriteAccount(self, conn, kUpdate, vName, vPassword, vRight,
                      [vID](data::Command& command) { command.AppendParameter(Value::Integer(vID)); });
}

int32_t AddUser(Users& self, std::u16string_view conn, const std::u16string& vName,
                const std::u16string& vPassword, int32_t vRight) {
  return WriteAccount(self, conn, kInsert, vName, vPassword, vRight, [](data::Command& command) {
    command.AppendParameter(Value::Text(kDefaultRightLabel));
    command.AppendParameter(Value::Text(u"1"));
  });
}

const std::string& Maintenance::LastFailure() { return t_last_failure; }

}  // namespace quenlor::accounts
