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
constexpr char kNotStorable[] = "the name or the password has no exact stored form (a lone surrogate)";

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
// The rows a login for each name reads, counted the same way.
constexpr char16_t kCrowdedNames[] =
    u"SELECT xName, count(*) FROM UcAccount WHERE xIsUsed = 1 AND xName IS NOT NULL GROUP BY xName "
    u"HAVING count(*) > ? ORDER BY count(*) DESC, xName";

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
std::optional<std::u16string> StoredPassword(Users& self, const std::u16string& vName,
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
    std::optional<std::u16string> stored = StoredPassword(self, vName, vPassword);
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
      set.put_CursorLocation(adUseClient);
      set.put_CursorType(adOpenDynamic);
      set.put_LockType(adLockBatchOptimistic);
      data::Command command;
      SetUpTextCommand(command, conn, kActiveAccountsNamed);
      command.AppendParameter(Value::Text(vName));
      data::Open(set, command);

      if (!(set.IsBOF() && set.IsEOF())) {
        set.MoveFirst();
        while (!set.IsEOF()) {
          const Fields fields = set.Fields();
          const Value& name = fields.Item(u"xName").Value();
          platform::Secret16 converted;  // a value that is not a text, as text
          if (!name.IsNull() && TextOf(name, converted) == vName) {
            const Value& stored_value = fields.Item(u"xStr1").Value();
            const std::u16string_view stored = stored_value.IsNull() ? std::u16string_view() : TextOf(stored_value, converted);
            bool matches;
            if (IsPasswordHash(stored)) {
              verified_hash = true;
              matches = VerifyPasswordHash(stored, platform::TakeSecret(self.CharToDBCS(vPassword)).view());
            } else {
              // A legacy row holds the password itself; its decoded form is
              // wiped once compared.
              const platform::Secret16 decoded = platform::TakeSecret(self.UnUserCode(std::u16string(stored)));
              matches = ConstantTimeEquals(decoded.view(), vPassword);
            }
            if (matches) {
              // A failure here (Null or unconvertible xRight) ends the check.
              result = fields.Item(u"xRight").Value().ToInt32();
              break;
            }
          }
          set.MoveNext();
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

bool AccountRow::Active() const {
  switch (is_used.type()) {
    case Value::Type::kInteger: return is_used.integer() == 1;
    case Value::Type::kReal: return is_used.real() == 1.0;
    case Value::Type::kText: return is_used.text() == u"1";
    default: return false;
  }
}

namespace {

constexpr char kAccountColumns[] = "SELECT xID, xName, xRight, xRight1, xIsUsed FROM UcAccount";

std::vector<AccountRow> QueryAccounts(std::u16string_view conn, const std::string& sql,
                                      const std::vector<Value>& params) {
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  ResultData result = lease->Query(sql, params);
  std::vector<AccountRow> rows;
  rows.reserve(result.rows.size());
  for (auto& row : result.rows) {
    rows.push_back({std::move(row.at(0)), std::move(row.at(1)), std::move(row.at(2)), std::move(row.at(3)),
                    std::move(row.at(4))});
  }
  return rows;
}

int64_t ExecuteOnLease(std::u16string_view conn, const std::string& sql, const std::vector<Value>& params) {
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  return lease->Execute(sql, params);
}

}  // namespace

std::vector<AccountRow> AllAccounts(std::u16string_view conn) {
  return QueryAccounts(conn, std::string(kAccountColumns) + " ORDER BY xID", {});
}

std::optional<AccountRow> AccountById(std::u16string_view conn, int64_t id) {
  std::vector<AccountRow> rows =
      QueryAccounts(conn, std::string(kAccountColumns) + " WHERE xID = ?", {Value::Integer(id)});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<AccountRow> AccountsNamed(std::u16string_view conn, const std::u16string& name) {
  return QueryAccounts(conn, std::string(kAccountColumns) + " WHERE xName = ? ORDER BY xID",
                       {Value::Text(name)});
}

int64_t SetAccountActive(std::u16string_view conn, int64_t id, bool active) {
  // A row already in the wanted state is left alone, so the count says
  // whether anything changed.
  return ExecuteOnLease(conn,
                        active ? "UPDATE UcAccount SET xIsUsed = 1 WHERE xID = ? AND (xIsUsed IS NULL OR xIsUsed <> 1)"
                               : "UPDATE UcAccount SET xIsUsed = 0 WHERE xID = ? AND (xIsUsed IS NULL OR xIsUsed <> 0)",
                        {Value::Integer(id)});
}

int64_t ChangeAccount(Users& self, std::u16string_view conn, int64_t id, const AccountChange& change) {
  // The statement is put together from fixed column clauses only; every
  // value is bound.
  std::string assignments;
  std::vector<Value> params;
  auto assign = [&](const char* column, Value value) {
    assignments += (assignments.empty() ? "" : ", ") + std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (change.name) {
    if (!Representable(*change.name)) throw Error(kErrFail, kNotStorable);
    assign("xName", Value::Text(*change.name));
  }
  if (change.password) {
    std::optional<std::u16string> stored = StoredPassword(self, change.password->view());
    if (!stored) throw Error(kErrFail, kNotStorable);
    assign("xStr1", Value::Text(std::move(*stored)));
  }
  if (change.right) assign("xRight", Value::Text(DecimalText(*change.right)));
  if (assignments.empty()) return 0;
  params.push_back(Value::Integer(id));
  return ExecuteOnLease(conn, "UPDATE UcAccount SET " + assignments + " WHERE xID = ?", params);
}

std::vector<CrowdedName> CrowdedNames(std::u16string_view conn) {
  data::Command command;
  SetUpTextCommand(command, conn, kCrowdedNames);
  command.AppendParameter(Value::Integer(kCrowdedNameRows));
  std::vector<CrowdedName> names;
  for (const auto& row : command.Query().rows) {
    if (row.at(0).type() == Value::Type::kBlob) continue;  // no login names bytes
    names.push_back({row.at(0).ToText(), row.at(1).ToInt32()});
  }
  return names;
}

int64_t MigratePasswords(std::u16string_view conn, const HashProgress& progress, unsigned workers,
                         size_t batch_size) {
  // The hashing (slow by design) happens outside the write transactions, so
  // other writers are held up only for the updates. Each update applies only
  // if the row still holds the value that was hashed.
  struct Pending {
    int64_t id;
    bool was_null;
    std::u16string old_value;
  };
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  ResultData rows = lease->Query("SELECT xID, xStr1 FROM UcAccount ORDER BY xID", {});
  std::vector<Pending> pending;
  std::vector<std::u16string> forms;
  for (const auto& row : rows.rows) {
    const Value& id = row[0];
    const Value& stored = row[1];
    if (id.type() != Value::Type::kInteger) continue;
    if (stored.type() == Value::Type::kBlob) continue;  // never a password form
    if (stored.IsNull()) {
      // Null counts as the empty password; its hash keeps it so.
      pending.push_back({id.integer(), true, {}});
      forms.emplace_back();
      continue;
    }
    std::u16string text = stored.ToText();
    if (IsPasswordHash(text)) continue;
    // The legacy value is the stored password form itself.
    forms.push_back(text);
    pending.push_back({id.integer(), false, std::move(text)});
  }

  int64_t changed = 0;
  ParallelHasher hasher(workers);
  hasher.HashAll(
      forms, progress,
      [&](const std::vector<size_t>& finished, const std::vector<std::u16string>& hashes) {
        engines::Transaction transaction(*lease);
        int64_t in_batch = 0;
        for (size_t i : finished) {
          const Pending& p = pending[i];
          if (p.was_null) {
            in_batch += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 IS NULL",
                                       {Value::Text(hashes[i]), Value::Integer(p.id)});
          } else {
            in_batch += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 = ?",
                                       {Value::Text(hashes[i]), Value::Integer(p.id), Value::Text(p.old_value)});
          }
        }
        transaction.Commit();
        changed += in_batch;
      },
      batch_size);
  return changed;
}

}  // namespace quenlor::accounts
