// `quenlor user add|update|list|check|del`: the account operations of the
// component, run through quenlor::Users on the machine root in force.
// Passwords come from a no-echo prompt or one line of standard input, never
// from the command line, and are never printed.
#include <sodium.h>

#include <iostream>
#include <memory>
#include <string>

#include "platform/codepage/codepage.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

struct UserArgs {
  std::string name;
  int32_t right = 0;
  int32_t id = 0;
  bool password_stdin = false;
  bool json = false;
};

// Holds a password read for one command and wipes it afterwards.
struct Secret {
  std::u16string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!text.empty()) sodium_memzero(text.data(), text.size() * sizeof(char16_t));
  }
};

bool ReadAccountPassword(bool from_stdin, bool confirm, Secret& out) {
  try {
    std::string utf8 = ReadPassword(from_stdin, "Account password: ", confirm);
    out.text = platform::Utf8ToUtf16(utf8);
    sodium_memzero(utf8.data(), utf8.size());
    return true;
  } catch (const std::exception& e) {
    Fail(std::string("cannot read the password: ") + e.what());
    return false;
  }
}

void ReportFailure(const std::string& what) {
  Fail(what + " failed; run `quenlor doctor` to see whether the account database is reachable");
}

std::string TextOf(const Value& v) {
  if (v.IsNull()) return "";
  try {
    return platform::Utf16ToUtf8(v.ToText());
  } catch (const std::exception&) {
    return "";
  }
}

void RunList(const UserArgs& args) {
  Users users;
  std::unique_ptr<Recordset> set = users.GetUsers();
  if (!set) {
    ReportFailure("listing the accounts");
    return;
  }
  try {
    if (args.json) std::cout << "[";
    bool first = true;
    while (!set->IsEOF()) {
      const Fields fields = set->Fields();
      const std::string id = TextOf(fields.Item(u"xID").Value());
      const std::string name = TextOf(fields.Item(u"xName").Value());
      const std::string right = TextOf(fields.Item(u"xRight").Value());
      const std::string label = TextOf(fields.Item(u"xRight1").Value());
      if (args.json) {
        std::cout << (first ? "" : ",") << "\n  {\"id\": " << (id.empty() ? "null" : id)
                  << ", \"name\": " << JsonQuote(name) << ", \"right\": " << (right.empty() ? "null" : right)
                  << ", \"label\": " << JsonQuote(label) << "}";
      } else {
        std::cout << id << "\t" << name << "\t" << right << "\t" << label << "\n";
      }
      first = false;
      set->MoveNext();
    }
    if (args.json) std::cout << (first ? "]\n" : "\n]\n");
  } catch (const std::exception& e) {
    Fail(std::string("listing the accounts failed: ") + e.what());
  }
}

}  // namespace

void AddUserCommand(CLI::App& app) {
  auto args = std::make_shared<UserArgs>();
  CLI::App* user = app.add_subcommand("user", "Add, change, list, check and delete accounts");
  user->require_subcommand(1);

  CLI::App* add = user->add_subcommand("add", "Add an account (its password is asked for)");
  add->add_option("NAME", args->name, "account name")->required();
  add->add_option("--right", args->right, "rights number")->required();
  add->add_flag("--password-stdin", args->password_stdin, "read the password from one line of standard input");
  add->callback([args] {
    Secret password;
    if (!ReadAccountPassword(args->password_stdin, true, password)) return;
    Users users;
    if (users.AddUser(platform::Utf8ToUtf16(args->name), password.text, args->right) != 0) {
      ReportFailure("adding the account");
      return;
    }
    std::cout << "account " << args->name << " added\n";
  });

  CLI::App* update = user->add_subcommand("update", "Change an account's name, password and rights number");
  update->add_option("ID", args->id, "account identifier (xID)")->required();
  update->add_option("--name", args->name, "new account name")->required();
  update->add_option("--right", args->right, "new rights number")->required();
  update->add_flag("--password-stdin", args->password_stdin, "read the password from one line of standard input");
  update->callback([args] {
    Secret password;
    if (!ReadAccountPassword(args->password_stdin, true, password)) return;
    Users users;
    if (users.UpdateUser(args->id, platform::Utf8ToUtf16(args->name), password.text, args->right) != 0) {
      ReportFailure("changing the account");
      return;
    }
    std::cout << "account " << args->id << " changed\n";
  });

  CLI::App* list = user->add_subcommand("list", "List the active accounts (id, name, rights number, label)");
  list->add_flag("--json", args->json, "print JSON");
  list->callback([args] { RunList(*args); });

  CLI::App* check = user->add_subcommand("check", "Check a name and password; prints the rights number");
  check->add_option("NAME", args->name, "account name")->required();
  check->add_flag("--password-stdin", args->password_stdin, "read the password from one line of standard input");
  check->callback([args] {
    Secret password;
    if (!ReadAccountPassword(args->password_stdin, false, password)) return;
    Users users;
    const int32_t right = users.CheckUser(platform::Utf8ToUtf16(args->name), password.text);
    if (right == kFailure) {
      Fail("the check failed: unknown name, wrong password, or no usable database (see `quenlor doctor`)");
      return;
    }
    std::cout << right << "\n";
  });

  CLI::App* del = user->add_subcommand("del", "Delete an account");
  del->add_option("ID", args->id, "account identifier (xID)")->required();
  del->callback([args] {
    Users users;
    if (users.DelUser(args->id) != 0) {
      ReportFailure("deleting the account");
      return;
    }
    std::cout << "account " << args->id << " deleted\n";
  });
}

}  // namespace quenlor::cli
