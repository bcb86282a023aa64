// `quenlor user ...`: the accounts of the machine root in force.
//
// add, list, check and a full update go through the component's own
// operations (quenlor::Users); what those do not offer (inactive rows,
// lookups by id or name, partial changes, locking) goes through the
// account store's maintenance functions. A command that names an account
// looks it up first, so that a change that would do nothing is reported as
// a failure instead of success. Passwords come from a no-echo prompt or one
// line of standard input, never from the command line, and are never
// printed.

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/secret/secret.h"
#include "platform/settings/settings.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

using accounts::AccountRow;

// Reads an account password into wiped storage.
bool ReadAccountPassword(bool from_stdin, bool confirm, platform::Secret16& out) {
  // Both reading and converting can throw. The failure is reported here, so a caller that gets
  // false simply returns.
  try {
    out = platform::Utf8ToUtf16Secret(ReadPassword(from_stdin, "Account password: ", confirm).view());
    return true;
  } catch (const std::exception& e) {
    Fail(std::string("cannot read the password: ") + e.what());
    return false;
  }
}

// Null and a value that cannot be converted both give an empty string, so that building a message
// or a field does not fail over one odd value.
std::string Utf8(const Value& v) {
  try {
    return v.IsNull() ? std::string() : platform::Utf16ToUtf8(v.ToText());
  } catch (const std::exception&) {
    return std::string();
  }
}

// An empty blob gives "0x" alone, which keeps it apart from Null and from empty text.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out = "0x";
  for (uint8_t b : bytes) platform::AppendHexByte(out, b);
  return out;
}

// A column value as JSON: Null as null, numbers as numbers, everything else
// as a string, so that a legacy text in a numeric column stays valid JSON.
nlohmann::ordered_json JsonOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return nullptr;
    case Value::Type::kInteger: return v.integer();
    case Value::Type::kReal: return v.real();
    case Value::Type::kText: return platform::Utf16ToUtf8(v.text());
    case Value::Type::kBlob: return Hex(v.blob());
  }
  // Reached only when the type is none of the five above; it gives the function a result on that
  // path too.
  return nullptr;
}

// A column value as a tab-separated field: Null as \N (which no escaped
// text can be).
std::string FieldOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "\\N";
    case Value::Type::kBlob: return Hex(v.blob());
    // Integers, reals and text all go through the escaping, so a tab or newline inside a name
    // cannot shift the columns. A text made of a backslash and N comes out with its backslash
    // doubled and is not taken for Null.
    default: return TabField(Utf8(v));
  }
}

// How an account is named in messages: "account 3 (alice)".
std::string Describe(const AccountRow& row) {
  // A row whose name is Null is described by its identifier alone, as "account 3".
  std::string text = "account " + Utf8(row.id);
  if (!row.name.IsNull()) text += " (" + Printable(row.name.text()) + ")";
  return text;
}

void PrintAccounts(const std::vector<AccountRow>& rows, bool json) {
  // In both formats the active column is the answer of Active(), a yes or no, not the stored
  // column value.
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const AccountRow& row : rows) {
      list.push_back({{"id", JsonOf(row.id)},
                      {"name", JsonOf(row.name)},
                      {"right", JsonOf(row.right)},
                      {"label", JsonOf(row.label)},
                      {"active", row.Active()}});
    }
    std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return;
  }
  std::cout << "id\tname\tright\tlabel\tactive\n";
  for (const AccountRow& row : rows) {
    std::cout << FieldOf(row.id) << '\t' << FieldOf(row.name) << '\t' << FieldOf(row.right) << '\t'
              << FieldOf(row.label) << '\t' << (row.Active() ? "yes" : "no") << '\n';
  }
}

// The rows a Users object lists, read field by field.
std::vector<AccountRow> RowsOf(Recordset& set) {
  std::vector<AccountRow> rows;
  while (!set.IsEOF()) {
    // The row is filled by position, so this list has to follow the order of AccountRow's members.
    // The xRight1 column lands in the member that the listings print as the label.
    const Fields fields = set.Fields();
    rows.push_back({fields.Item(u"xID").Value(), fields.Item(u"xName").Value(), fields.Item(u"xRight").Value(),
                    fields.Item(u"xRight1").Value(), fields.Item(u"xIsUsed").Value()});
    set.MoveNext();
  }
  return rows;
}

// The connection text of a Users object created now, or empty after
// reporting that no database is located.
std::u16string_view Located(const Users& users, std::string_view what) {
  std::u16string_view conn = accounts::Maintenance::ConnectionText(users);
  if (conn.empty()) FailOnRoot(what, NotLocatedReason());
  return conn;
}

// Identifiers are read as 64-bit integers, while UpdateUser and DelUser take 32 bits. This is
// asked before each narrowing cast: RunUpdate then takes another route, and RunDelete refuses.
bool FitsInt32(int64_t id) { return id >= INT32_MIN && id <= INT32_MAX; }

// Which rows a name may pick.
enum class Among { kAll, kActive, kInactive };

// The account a command names: by --id, or by a name that exactly one row
// (of those it may pick) carries.
struct AccountRef {
  std::string name;
  int32_t id = 0;
  CLI::Option* id_option = nullptr;

  // CLI11 keeps references to `name` and `id` and writes to them while parsing, so this object
  // must stay at one address until the callback has run. The commands below therefore hold it in a
  // shared_ptr that the callback captures.
  void AddTo(CLI::App* command) {
    CLI::Option* name_option = command->add_option("NAME", name, "account name (xName)");
    id_option = command->add_option("--id", id, "account identifier (xID) instead of a name");
    // Giving both a name and --id is thus a parse error. Giving neither is not caught here;
    // CheckRef does that.
    name_option->excludes(id_option);
  }
  // Asks whether the option was given, not what its value is, so --id 0 counts. AddTo must have
  // run before, since `id_option` is null until then.
  bool ById() const { return id_option->count() > 0; }

  // Looks the account up; reports and returns nothing when it cannot.
  std::optional<AccountRow> Find(std::u16string_view conn, Among among, std::string_view what) const {
    try {
      if (ById()) {
        std::optional<AccountRow> row = accounts::AccountById(conn, id);
        if (!row) Fail("no account with id " + std::to_string(id));
        return row;
      }
      std::vector<AccountRow> candidates;
      for (AccountRow& row : accounts::AccountsNamed(conn, platform::Utf8ToUtf16(name))) {
        if (among == Among::kAll || row.Active() == (among == Among::kActive)) candidates.push_back(std::move(row));
      }
      if (candidates.size() == 1) return std::move(candidates.front());
      const std::string kind = among == Among::kActive ? "active " : among == Among::kInactive ? "locked " : "";
      if (candidates.empty()) {
        std::string message = "no " + kind + "account named '" + name + "'";
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
          message += " (to pick an account by its identifier, use --id " + name + ")";
        }
        Fail(message);
        return std::nullopt;
      }
      std::string ids;
      for (const AccountRow& row : candidates) ids += (ids.empty() ? "" : ", ") + Utf8(row.id);
      Fail("the name '" + name + "' is ambiguous: " + kind + "accounts " + ids + " carry it; pick one with --id");
    } catch (const std::exception& e) {
      FailOnRoot(what, e.what());
    }
    return std::nullopt;
  }
};

// Options of the commands that name an account.
struct RefArgs {
  AccountRef account;
  bool password = false;  // update: ask for a new password
  bool password_stdin = false;
  bool allow_duplicate = false, allow_empty_password = false, allow_weak_password = false;
  // Optional, so that "not given" differs from an empty name or a rights number of 0: --right 0 is
  // a real change to 0.
  std::optional<std::string> new_name;
  std::optional<int32_t> new_right;
};

// Requires exactly one way of naming the account.
bool CheckRef(const AccountRef& ref, CLI::App* command) {
  // The two options exclude each other at parsing, so having at least one here means having
  // exactly one.
  if (ref.ById() || command->get_option("NAME")->count() > 0) return true;
  Fail("name the account, or give --id (see `quenlor user " + command->get_name() + " --help`)", kExitUsage);
  return false;
}

// True, after reporting, when an active account other than `except` has this
// name (or the lookup failed): two active accounts of one name both log in,
// each with its own password, which is rarely what was meant.
bool NameTaken(std::u16string_view conn, const std::string& name, std::optional<int64_t> except,
               std::string_view what) {
  try {
    for (const AccountRow& row : accounts::AccountsNamed(conn, platform::Utf8ToUtf16(name))) {
      if (!row.Active() || (except && row.id == Value::Integer(*except))) continue;
      Fail("an active account named '" + name + "' exists already (id " + Utf8(row.id) +
           "); two accounts of one name log in with either password; add --allow-duplicate to allow it");
      return true;
    }
  } catch (const std::exception& e) {
    FailOnRoot(what, e.what());
    return true;
  }
  return false;
}

// False, after reporting, for an empty password or (unless allow_weak) a
// short one that is not allowed.
bool PasswordAccepted(std::u16string_view password, bool allow_empty, bool allow_weak) {
  if (password.empty()) {
    if (allow_empty) return true;
    Fail("the password is empty; add --allow-empty-password to allow an account without one");
    return false;
  }
  const std::string weak = allow_weak ? std::string() : WeakPasswordProblem(password);
  if (weak.empty()) return true;
  Fail(weak);
  return false;
}

// False, after reporting, for a name that `user import` could not read
// back: an account the command makes can always be carried to another
// machine in its line form.
bool NameAccepted(const std::string& name, std::string_view which) {
  const std::string problem = NameImportCannotCarry(name);
  if (problem.empty()) return true;
  Fail(std::string(which) + " " + problem + "; choose a name without it", kExitUsage);
  return false;
}

}  // namespace

std::string WeakPasswordProblem(std::u16string_view password) {
  const int minimum = platform::LoadSettings().min_password_length;
  // Characters, not code units: a pair of surrogates is one.
  int characters = 0;
  for (char16_t unit : password) characters += unit < 0xDC00 || unit > 0xDFFF;
  if (characters >= minimum) return std::string();
  return "the password is shorter than " + std::to_string(minimum) +
         " characters (MinPasswordLength in quenlor.conf); choose a longer one, or add "
         "--allow-weak-password to keep it";
}

namespace {

struct AddArgs {
  std::string name;
  int32_t right = 0;
  bool password_stdin = false, allow_duplicate = false, allow_empty_password = false, allow_weak_password = false;
};

void RunAdd(const AddArgs& args) {
  const std::string& name = args.name;
  if (name.empty()) {
    Fail("the account name is empty", kExitUsage);
    return;
  }
  if (!NameAccepted(name, "the account name")) return;
  Users users;
  const std::u16string_view conn = Located(users, "adding the account");
  if (conn.empty()) return;
  if (!args.allow_duplicate && NameTaken(conn, name, std::nullopt, "adding the account")) return;
  platform::Secret16 password;
  if (!ReadAccountPassword(args.password_stdin, true, password)) return;
  if (!PasswordAccepted(password.view(), args.allow_empty_password, args.allow_weak_password)) return;
  if (users.AddUser(platform::Utf8ToUtf16(name), std::u16string(password.view()), args.right) != 0) {
    FailOnRoot("adding the account", accounts::Maintenance::LastFailure());
    return;
  }
  std::cout << "account " << Printable(platform::Utf8ToUtf16(name)) << " added\n";
}

void RunUpdate(const RefArgs& args, bool password_only) {
  Users users;
  const std::u16string_view conn = Located(users, "changing the account");
  if (conn.empty()) return;
  std::optional<AccountRow> row = args.account.Find(conn, Among::kAll, "changing the account");
  if (!row) return;
  const int64_t id = row->id.integer();
  if (args.new_name && !args.allow_duplicate && NameTaken(conn, *args.new_name, id, "changing the account")) return;
  accounts::AccountChange change;
  if (args.new_name) change.name = platform::Utf8ToUtf16(*args.new_name);
  change.right = args.new_right;
  if (password_only || args.password || args.password_stdin) {
    platform::Secret16 password;
    if (!ReadAccountPassword(args.password_stdin, true, password)) return;
    if (!PasswordAccepted(password.view(), args.allow_empty_password, args.allow_weak_password)) return;
    change.password = std::move(password);
  }
  const std::string what = "changing " + Describe(*row);
  if (change.name && change.password && change.right && FitsInt32(id)) {
    // Everything is given: the component's own operation does it.
    if (users.UpdateUser(static_cast<int32_t>(id), *change.name, std::u16string(change.password->view()), *change.right) != 0) {
      FailOnRoot(what, accounts::Maintenance::LastFailure());
      return;
    }
  } else {
    try {
      if (accounts::ChangeAccount(users, conn, id, change) == 0) {
        Fail("no account with id " + std::to_string(id));
        return;
      }
    } catch (const std::exception& e) {
      FailOnRoot(what, e.what());
      return;
    }
  }
  std::cout << Describe(*row) << (password_only ? ": password changed\n" : " changed\n");
}

void RunDelete(const RefArgs& args) {
  Users users;
  const std::u16string_view conn = Located(users, "deleting the account");
  if (conn.empty()) return;
  std::optional<AccountRow> row = args.account.Find(conn, Among::kAll, "deleting the account");
  if (!row) return;
  // The component takes 32-bit identifiers; a larger one must not be cut.
  if (!FitsInt32(row->id.integer())) {
    Fail(Describe(*row) + ": the identifier is beyond the 32-bit range that DelUser takes");
    return;
  }
  if (users.DelUser(static_cast<int32_t>(row->id.integer())) != 0) {
    FailOnRoot("deleting " + Describe(*row), accounts::Maintenance::LastFailure());
    return;
  }
  std::cout << Describe(*row) << " deleted\n";
}

void RunSetActive(const RefArgs& args, bool active) {
  const char* what = active ? "unlocking the account" : "locking the account";
  Users users;
  const std::u16string_view conn = Located(users, what);
  if (conn.empty()) return;
  std::optional<AccountRow> row = args.account.Find(conn, active ? Among::kInactive : Among::kActive, what);
  if (!row) return;
  try {
    if (accounts::SetAccountActive(conn, row->id.integer(), active) == 0) {
      std::cout << Describe(*row) << " is " << (active ? "active" : "locked") << " already; nothing changed\n";
      return;
    }
  } catch (const std::exception& e) {
    FailOnRoot(what, e.what());
    return;
  }
  std::cout << Describe(*row) << (active ? " unlocked\n" : " locked\n");
}

void RunList(bool all, bool json) {
  Users users;
  std::vector<AccountRow> rows;
  try {
    if (all) {
      const std::u16string_view conn = Located(users, "listing the accounts");
      if (conn.empty()) return;
      rows = accounts::AllAccounts(conn);
    } else {
      if (Located(users, "listing the accounts").empty()) return;
      std::unique_ptr<Recordset> set = users.GetUsers();
      if (!set) {
        FailOnRoot("listing the accounts", accounts::Maintenance::LastFailure());
        return;
      }
      rows = RowsOf(*set);
    }
  } catch (const std::exception& e) {
    FailOnRoot("listing the accounts", e.what());
    return;
  }
  PrintAccounts(rows, json);
}

void RunCheck(const std::string& name, bool password_stdin, bool quiet) {
  platform::Secret16 password;
  try {
    password = platform::Utf8ToUtf16Secret(ReadPassword(password_stdin, "Account password: ", false).view());
  } catch (const std::exception& e) {
    if (quiet) {
      ExitCode() = kExitFailure;
    } else {
      Fail(std::string("cannot read the password: ") + e.what());
    }
    return;
  }
  Users users;
  const int32_t right = users.CheckUser(platform::Utf8ToUtf16(name), std::u16string(password.view()));
  if (right != kFailure) {
    if (!quiet) std::cout << right << "\n";
    return;
  }
  // The check cannot say, and must not, whether the name or the password
  // was wrong; it can say whether there was a database to ask.
  std::u16string_view conn = accounts::Maintenance::ConnectionText(users);
  std::string problem;
  if (conn.empty()) {
    problem = NotLocatedReason();
  } else {
    try {
      (void)accounts::AccountById(conn, 0);  // reads the account table
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (problem.empty()) {
    ExitCode() = kExitNoMatch;
    if (!quiet) std::cerr << "quenlor: no match: unknown name or wrong password\n";
    return;
  }
  if (quiet) {
    ExitCode() = kExitNoDatabase;
  } else {
    FailOnRoot("the check", problem, kExitNoDatabase);
  }
}

}  // namespace

void AddUserCommand(CLI::App& app) {
  CLI::App* user = app.add_subcommand("user", "Add, change, list, check, lock and delete accounts");
  user->require_subcommand(1);
  AddHelp(user, {"quenlor user add alice --right 5", "quenlor user list --all"});

  auto add_args = std::make_shared<AddArgs>();
  CLI::App* add = user->add_subcommand("add", "Add an active account; its password is asked for twice");
  add->add_option("NAME", add_args->name, "account name")->required();
  add->add_option("--right", add_args->right, "rights number (xRight)")->required();
  add->add_flag("--password-stdin", add_args->password_stdin,
                "read the password from one line of standard input instead of asking");
  add->add_flag("--allow-duplicate", add_args->allow_duplicate,
                "add it even when an active account has the same name");
  add->add_flag("--allow-empty-password", add_args->allow_empty_password, "accept an empty password");
  add->add_flag("--allow-weak-password", add_args->allow_weak_password,
                "accept a password shorter than MinPasswordLength of quenlor.conf (default 8 characters)");
  add->callback([add_args] { RunAdd(*add_args); });
  AddHelp(add, {"quenlor user add alice --right 5",
                "printf '%s\\n' \"$PW\" | quenlor user add bob --right 3 --password-stdin"});

  auto passwd_args = std::make_shared<RefArgs>();
  CLI::App* passwd = user->add_subcommand("passwd", "Set an account's password; nothing else changes");
  passwd_args->account.AddTo(passwd);
  passwd->add_flag("--password-stdin", passwd_args->password_stdin,
                   "read the password from one line of standard input instead of asking");
  passwd->add_flag("--allow-empty-password", passwd_args->allow_empty_password, "accept an empty password");
  passwd->add_flag("--allow-weak-password", passwd_args->allow_weak_password,
                   "accept a password shorter than MinPasswordLength of quenlor.conf (default 8 characters)");
  passwd->callback([passwd_args, passwd] {
    if (CheckRef(passwd_args->account, passwd)) RunUpdate(*passwd_args, true);
  });
  AddHelp(passwd, {"quenlor user passwd alice", "quenlor user passwd --id 7 --password-stdin < pw.txt"});

  auto update_args = std::make_shared<RefArgs>();
  CLI::App* update =
      user->add_subcommand("update", "Change an account's name, rights number or password; the rest is kept");
  update_args->account.AddTo(update);
  update->add_option("--name", update_args->new_name, "new account name");
  update->add_option("--right", update_args->new_right, "new rights number");
  update->add_flag("--password", update_args->password, "ask for a new password");
  update->add_flag("--password-stdin", update_args->password_stdin,
                   "read a new password from one line of standard input");
  update->add_flag("--allow-duplicate", update_args->allow_duplicate,
                   "rename it even when another active account has the new name");
  update->add_flag("--allow-empty-password", update_args->allow_empty_password, "accept an empty password");
  update->add_flag("--allow-weak-password", update_args->allow_weak_password,
                   "accept a password shorter than MinPasswordLength of quenlor.conf (default 8 characters)");
  update->callback([update_args, update] {
    if (!CheckRef(update_args->account, update)) return;
    const RefArgs& a = *update_args;
    if (!a.new_name && !a.new_right && !a.password && !a.password_stdin) {
      Fail("nothing to change: give --name, --right, --password or --password-stdin", kExitUsage);
      return;
    }
    if (a.new_name && a.new_name->empty()) {
      Fail("the new account name is empty", kExitUsage);
      return;
    }
    if (a.new_name && !NameAccepted(*a.new_name, "the new account name")) return;
    RunUpdate(a, false);
  });
  AddHelp(update, {"quenlor user update alice --right 7", "quenlor user update --id 3 --name alice2 --password"});

  auto list_args = std::make_shared<std::pair<bool, bool>>(false, false);  // --all, --json
  CLI::App* list = user->add_subcommand(
      "list", "List the active accounts: id, name, rights number, label and whether active");
  list->add_flag("--all", list_args->first, "list locked (inactive) accounts too; their active column says no");
  list->add_flag("--json", list_args->second, "print a JSON array of objects; a Null field is null");
  list->callback([list_args] { RunList(list_args->first, list_args->second); });
  AddHelp(list, {"quenlor user list", "quenlor user list --all --json"},
          "Plain output: a header line, then one tab-separated line per account, in which \\, tab,\n"
          "newline and carriage return are written \\\\, \\t, \\n and \\r, other control characters\n"
          "\\xHH, and a Null field \\N.\n\n"
          "Exit codes: 0 done; 1 failed (the message says why); 2 usage error.");

  struct CheckArgs {
    std::string name;
    bool password_stdin = false, quiet = false;
  };
  auto check_args = std::make_shared<CheckArgs>();
  CLI::App* check =
      user->add_subcommand("check", "Check a name and password as a login does; prints the rights number");
  check->add_option("NAME", check_args->name, "account name")->required();
  check->add_flag("--password-stdin", check_args->password_stdin,
                  "read the password from one line of standard input instead of asking");
  check->add_flag("-q,--quiet", check_args->quiet, "print nothing; the exit code tells");
  check->callback([check_args] { RunCheck(check_args->name, check_args->password_stdin, check_args->quiet); });
  AddHelp(check, {"quenlor user check alice", "quenlor user check alice --quiet --password-stdin < pw.txt"},
          "Exit codes: 0 the name and password match an active account; 1 failed (the message\n"
          "says why); 2 usage error; 3 unknown name or wrong password (never told apart); 4 no\n"
          "usable account database.");

  auto del_args = std::make_shared<RefArgs>();
  CLI::App* del = user->add_subcommand("del", "Delete an account (the row is removed)");
  del_args->account.AddTo(del);
  del->callback([del_args, del] {
    if (CheckRef(del_args->account, del)) RunDelete(*del_args);
  });
  AddHelp(del, {"quenlor user del alice", "quenlor user del --id 3"});

  auto lock_args = std::make_shared<RefArgs>();
  CLI::App* lock =
      user->add_subcommand("lock", "Lock an account (xIsUsed 0): it can no longer log in and is not listed");
  lock_args->account.AddTo(lock);
  lock->callback([lock_args, lock] {
    if (CheckRef(lock_args->account, lock)) RunSetActive(*lock_args, false);
  });
  AddHelp(lock, {"quenlor user lock alice", "quenlor user lock --id 3"});

  auto unlock_args = std::make_shared<RefArgs>();
  CLI::App* unlock = user->add_subcommand("unlock", "Unlock a locked account (xIsUsed 1)");
  unlock_args->account.AddTo(unlock);
  unlock->callback([unlock_args, unlock] {
    if (CheckRef(unlock_args->account, unlock)) RunSetActive(*unlock_args, true);
  });
  AddHelp(unlock, {"quenlor user unlock alice", "quenlor user unlock --id 3"});
}

}  // namespace quenlor::cli
