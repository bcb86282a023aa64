#include "dll/Quenlor/accounts/accounts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/command.h"
#include "dll/Quenlor/data/recordset.h"
#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/engines/engine.h"
#include "platform/secret/secret.h"
#include "quenlor/error.hpp"
#include "quenlor/value.hpp"
#include "vocabulary/row_store.h"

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

// What a login reads, kept per thread: the next login on the thread refills
// the same row store and text buffers instead of allocating new ones. Each
// login leaves it empty and wiped (a legacy row holds a password).
// The columns a login reads.
struct LoginColumns {
  size_t name;
  size_t stored;
  size_t right;
};

struct LoginScratch {
  // The login's statement, set up once; its connection text is wiped after
  // each login.
  data::Command command;
  bool command_ready = false;
  RowStore rows;
  std::u16string name;
  std::u16string stored;
  // The column names the ordinals below were found in, held so that the
  // same names (an engine shares them with its prepared statement) are
  // known again by their address.
  std::shared_ptr<const RowStore::Columns> names_seen;
  LoginColumns columns{};
  bool in_use = false;
};
thread_local LoginScratch t_login;

// The thread's scratch for one login (a fresh one should a login start
// while another is under way on the thread), emptied and wiped when done.
class LoginScratchUse {
 public:
  LoginScratchUse() {
    if (t_login.in_use) {
      own_ = std::make_unique<LoginScratch>();
      scratch_ = own_.get();
    }
    scratch_->in_use = true;
  }
  LoginScratchUse(const LoginScratchUse&) = delete;
  LoginScratchUse& operator=(const LoginScratchUse&) = delete;
  ~LoginScratchUse() {
    scratch_->command.put_ActiveConnection({});
    scratch_->command.ClearParameters();
    scratch_->rows.Clear();
    platform::WipeString(scratch_->name);
    platform::WipeString(scratch_->stored);
    scratch_->in_use = false;
  }
  LoginScratch* operator->() const { return scratch_; }
  LoginScratch& operator*() const { return *scratch_; }

 private:
  LoginScratch* scratch_ = &t_login;
  std::unique_ptr<LoginScratch> own_;
};

// The active rows with this name, in xID order, into the scratch's rows.
void QueryActiveRowsNamed(LoginScratch& scratch, std::u16string_view conn, const std::u16string& vName) {
  data::Command& command = scratch.command;
  if (!scratch.command_ready) {
    SetUpTextCommand(command, conn, kActiveAccountsNamed);
    scratch.command_ready = true;
  } else {
    command.put_ActiveConnection(conn);
  }
  command.AppendParameter(Value::Text(vName));
  command.QueryInto(scratch.rows);
}

// The ordinal of the first column called `name` (in any ASCII case), as a
// result set's field of that name; raises the set's error when there is none.
size_t ColumnNamed(const RowStore& rows, std::u16string_view name) {
  const RowStore::Columns& columns = rows.columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (platform::EqualIgnoringAsciiCase(columns[i], name)) return i;
  }
  throw Error(kErrItemNotFound, "no such column");
}

// Value `column` of `row`; raises as a result set's field does for a row
// shorter than that.
Value ValueAt(const RowStore& rows, size_t row, size_t column) {
  if (column >= rows.ValueCount(row)) throw Error(kErrItemNotFound, "no such value");
  return rows.Get(row, column);
}

// Value `column` of `row` as text, read into `buffer` (its storage reused):
// a text as it is, any other value converted to text. Null for a
// Null value.
std::optional<std::u16string_view> TextAt(const RowStore& rows, size_t row, size_t column, std::u16string& buffer) {
  if (column >= rows.ValueCount(row)) throw Error(kErrItemNotFound, "no such value");
  if (!rows.TextAt(row, column, buffer)) {
    const Value value = rows.Get(row, column);
    if (value.IsNull()) return std::nullopt;
    buffer = value.ToText();
  }
  return std::u16string_view(buffer);
}

// The ordinals of the columns a login reads in the rows just read.
const LoginColumns& LoginColumnsOf(LoginScratch& scratch) {
  const std::shared_ptr<const RowStore::Columns>& names = scratch.rows.shared_columns();
  if (names == nullptr || names != scratch.names_seen) {
    scratch.columns = LoginColumns{ColumnNamed(scratch.rows, u"xName"), ColumnNamed(scratch.rows, u"xStr1"),
                                   ColumnNamed(scratch.rows, u"xRight")};
    scratch.names_seen = names;
  }
  return scratch.columns;
}

// Whether `row` is the account `vName` names with the password
// `vPassword`: its xName equals the name, and its xStr1 verifies the
// object's password form (a hash) or, once decoded by UnUserCode, equals
// the password (a legacy row). `verified_hash` becomes true when a real
// hash verification ran.
bool RowMatches(Users& self, LoginScratch& scratch, size_t row, const LoginColumns& columns,
                const std::u16string& vName, const std::u16string& vPassword, bool& verified_hash) {
  const std::optional<std::u16string_view> name = TextAt(scratch.rows, row, columns.name, scratch.name);
  if (!name || *name != vName) return false;
  if (!TextAt(scratch.rows, row, columns.stored, scratch.stored)) scratch.stored.clear();
  if (IsPasswordHash(scratch.stored)) {
    verified_hash = true;
    return VerifyPasswordHash(scratch.stored, platform::TakeSecret(self.CharToDBCS(vPassword)).view());
  }
  // A legacy row holds the password itself; its decoded form is wiped once
  // compared (it takes the buffer's place, and the scratch is wiped).
  scratch.stored = self.UnUserCode(std::move(scratch.stored));
  return ConstantTimeEquals(scratch.stored, vPassword);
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
      LoginScratchUse scratch;
      RowStore& rows = scratch->rows;
      QueryActiveRowsNamed(*scratch, conn, vName);
      if (rows.RowCount() > 0) {
        const LoginColumns& columns = LoginColumnsOf(*scratch);
        // The first row in delivery order that matches gives its right; a
        // failure here (a Null or unconvertible xRight) ends the check.
        for (size_t row = 0; row < rows.RowCount(); ++row) {
          if (RowMatches(self, *scratch, row, columns, vName, vPassword, verified_hash)) {
            result = ValueAt(rows, row, columns.right).ToInt32();
            break;
          }
        }
      }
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
