#include "dll/Quenlor/accounts/accounts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/command.h"
#include "platform/codepage/codepage.h"
#include "quenlor/error.hpp"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

namespace {

constexpr char16_t kActiveAccounts[] = u"SELECT * FROM UcAccount WHERE xIsUsed = 1";
// The login check reads only the active rows with the given name (an indexed
// lookup) and applies the comparisons itself, in delivery order; its result is
// the same as walking every active row.
constexpr char16_t kActiveAccountsNamed[] =
    u"SELECT * FROM UcAccount WHERE xIsUsed = 1 AND xName = ? ORDER BY xID";
constexpr char16_t kInsert[] =
    u"INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)";
constexpr char16_t kUpdate[] = u"UPDATE UcAccount SET xName = ?, xStr1 = ?, xRight = ? WHERE xID = ?";
constexpr char16_t kDelete[] = u"DELETE FROM UcAccount WHERE xID = ";

// True when every surrogate in the text has its partner, so that the text has
// a UTF-8 form.
bool Representable(std::u16string_view text) {
  std::string ignored;
  return platform::Utf16ToUtf8Strict(text, ignored);
}

// What AddUser and UpdateUser store for a password: the hash of the object's
// own password form. Nothing, when the name or the password has no UTF-8
// form and so cannot be stored exactly.
std::optional<std::u16string> StoredPassword(Users& self, const std::u16string& vName,
                                             const std::u16string& vPassword) {
  const std::u16string form = self.CharToDBCS(vPassword);
  if (!Representable(vName) || !Representable(vPassword) || !Representable(form)) return std::nullopt;
  return HashPassword(form);
}

std::u16string DecimalText(int32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

void SetUpTextCommand(data::Command& command, const std::u16string& conn, std::u16string sql) {
  command.put_ActiveConnection(conn);
  command.put_CommandType(data::adCmdText);
  command.put_CommandText(std::move(sql));
}

}  // namespace

std::unique_ptr<Recordset> GetUsers(const std::u16string& conn) {
  try {
    auto set = std::make_unique<Recordset>();
    set->put_CursorLocation(adUseClient);
    set->put_CursorType(adOpenDynamic);
    set->put_LockType(adLockBatchOptimistic);
    data::Command command;
    SetUpTextCommand(command, conn, kActiveAccounts);
    set->Open(command);
    return set;
  } catch (...) {
    return nullptr;
  }
}

int32_t CheckUser(Users& self, const std::u16string& conn, const std::u16string& vName,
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
      set.Open(command);

      if (!(set.IsBOF() && set.IsEOF())) {
        set.MoveFirst();
        while (!set.IsEOF()) {
          const Fields fields = set.Fields();
          const Value& name = fields.Item(u"xName").Value();
          if (!name.IsNull() && name.ToText() == vName) {
            const Value& stored_value = fields.Item(u"xStr1").Value();
            const std::u16string stored = stored_value.IsNull() ? std::u16string() : stored_value.ToText();
            bool matches;
            if (IsPasswordHash(stored)) {
              verified_hash = true;
              matches = VerifyPasswordHash(stored, self.CharToDBCS(vPassword));
            } else {
              matches = ConstantTimeEquals(self.UnUserCode(stored), vPassword);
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

int32_t DelUser(const std::u16string& conn, int32_t vID) {
  try {
    data::Command command;
    // An integer in decimal: nothing from outside reaches the SQL text.
    SetUpTextCommand(command, conn, kDelete + DecimalText(vID));
    command.Execute(data::adOptionUnspecified);
    return 0;
  } catch (...) {
    return kFailure;
  }
}

int32_t UpdateUser(Users& self, const std::u16string& conn, int32_t vID, const std::u16string& vName,
                   const std::u16string& vPassword, int32_t vRight) {
  try {
    if (conn.empty()) return kFailure;
    std::optional<std::u16string> stored = StoredPassword(self, vName, vPassword);
    if (!stored) return kFailure;
    data::Command command;
    SetUpTextCommand(command, conn, kUpdate);
    command.AppendParameter(Value::Text(vName));
    command.AppendParameter(Value::Text(std::move(*stored)));
    command.AppendParameter(Value::Text(DecimalText(vRight)));
    command.AppendParameter(Value::Integer(vID));
    command.Execute(data::adOptionUnspecified);
    return 0;
  } catch (...) {
    return kFailure;
  }
}

int32_t AddUser(Users& self, const std::u16string& conn, const std::u16string& vName,
                const std::u16string& vPassword, int32_t vRight) {
  try {
    if (conn.empty()) return kFailure;
    std::optional<std::u16string> stored = StoredPassword(self, vName, vPassword);
    if (!stored) return kFailure;
    data::Command command;
    SetUpTextCommand(command, conn, kInsert);
    command.AppendParameter(Value::Text(vName));
    command.AppendParameter(Value::Text(std::move(*stored)));
    command.AppendParameter(Value::Text(DecimalText(vRight)));
    command.AppendParameter(Value::Text(kDefaultRightLabel));
    command.AppendParameter(Value::Text(u"1"));
    command.Execute(data::adOptionUnspecified);
    return 0;
  } catch (...) {
    return kFailure;
  }
}

int64_t MigratePasswords(const std::u16string& conn) {
  // The hashing (slow by design) happens before the write transaction, so
  // other writers are held up only for the updates. Each update applies only
  // if the row still holds the value that was hashed.
  struct Pending {
    int64_t id;
    bool was_null;
    std::u16string old_value;
    std::u16string hash;
  };
  data::Lease lease = data::AcquireConnection(conn);
  try {
    ResultData rows = lease->Query("SELECT xID, xStr1 FROM UcAccount ORDER BY xID", {});
    std::vector<Pending> pending;
    for (const auto& row : rows.rows) {
      const Value& id = row[0];
      const Value& stored = row[1];
      if (id.type() != Value::Type::kInteger) continue;
      if (stored.type() == Value::Type::kBlob) continue;  // never a password form
      if (stored.IsNull()) {
        // Null counts as the empty password; its hash keeps it so.
        pending.push_back({id.integer(), true, {}, HashPassword(u"")});
        continue;
      }
      std::u16string text = stored.ToText();
      if (IsPasswordHash(text)) continue;
      // The legacy value is the stored password form itself.
      std::u16string hash = HashPassword(text);
      pending.push_back({id.integer(), false, std::move(text), std::move(hash)});
    }

    int64_t changed = 0;
    lease->Begin();
    try {
      for (const Pending& p : pending) {
        if (p.was_null) {
          changed += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 IS NULL",
                                    {Value::Text(p.hash), Value::Integer(p.id)});
        } else {
          changed += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 = ?",
                                    {Value::Text(p.hash), Value::Integer(p.id), Value::Text(p.old_value)});
        }
      }
      lease->Commit();
    } catch (...) {
      try {
        lease->Rollback();
      } catch (...) {
      }
      throw;
    }
    return changed;
  } catch (...) {
    lease.Discard();
    throw;
  }
}

}  // namespace quenlor::accounts
