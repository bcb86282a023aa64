// `quenlor demo`: the road of a login on a new machine root in a temporary
// folder, one line per step. Exits 0 only when every step gave the expected
// result. The folder is removed afterwards unless --keep is given.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "platform/codepage/codepage.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

// Collects the outcome of the run: once a step has failed, failed_ stays true whatever follows. A
// failed step does not stop the ones after it; RunDemo reads the result at the end.
class Demo {
 public:
  // Prints one step and remembers a failure.
  void Step(const std::string& what, bool ok, const std::string& detail = "") {
    std::cout << (ok ? "ok      " : "FAILED  ") << what << (detail.empty() ? "" : ": " + detail) << "\n";
    failed_ = failed_ || !ok;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Lists the accounts as pairs of id and name. `ok` tells an empty list from a failed one: it turns
// true only when the loop has reached the end of the set. With no set, or an exception halfway, it
// stays false and the rows read so far are returned.
std::vector<std::pair<int32_t, std::u16string>> Accounts(Users& users, bool& ok) {
  std::vector<std::pair<int32_t, std::u16string>> out;
  ok = false;
  auto set = users.GetUsers();
  if (!set) return out;
  try {
    while (!set->IsEOF()) {
      out.emplace_back(set->Fields().Item(u"xID").Value().ToInt32(), set->Fields().Item(u"xName").Value().ToText());
      set->MoveNext();
    }
    ok = true;
  } catch (const std::exception&) {
  }
  return out;
}

// For the ids 1 and 2 this gives "alice (1), bob (2)".
std::string Names(const std::vector<std::pair<int32_t, std::u16string>>& accounts) {
  std::string text;
  for (const auto& [id, name] : accounts) text += (text.empty() ? "" : ", ") + platform::Utf16ToUtf8(name) + " (" + std::to_string(id) + ")";
  return text.empty() ? "none" : text;
}

void RunDemo(bool keep) {
  // mkdtemp replaces the six X in place, so the string must be modifiable, and `root` is copied
  // from it only afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "quenlor-demo-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    Fail("demo: cannot create a temporary folder");
    return;
  }
  const std::string root = templ;
  ::setenv("QUENLOR_ROOT", root.c_str(), 1);
  Demo demo;
  // An exception skips the remaining steps, but the removal of the folder and the final verdict
  // below still run.
  try {
    InitOptions options;
    options.root = root;
    InitResult init = InitMachineRoot(options);
    demo.Step("init", true, "machine root " + init.root + ", database " + init.database);

    Users users;
    demo.Step("locate the database", !accounts::Maintenance::ConnectionText(users).empty());
    demo.Step("add alice (right 5)", users.AddUser(u"alice", u"wonder-land", 5) == 0);
    demo.Step("add bob (right 1)", users.AddUser(u"bob", u"builder's pw", 1) == 0);

    bool listed = false;
    auto accounts = Accounts(users, listed);
    demo.Step("list the active accounts", listed && accounts.size() == 2, Names(accounts));
    int32_t alice_id = 0, bob_id = 0;
    // With the two accounts added above, whichever is not alice is bob, so the order of the list
    // does not matter.
    for (const auto& [id, name] : accounts) (name == u"alice" ? alice_id : bob_id) = id;

    // A successful check returns the account's right, here the 5 given to AddUser; a refused one
    // returns kFailure.
    int32_t right = users.CheckUser(u"alice", u"wonder-land");
    demo.Step("check alice with her password", right == 5, "right " + std::to_string(right));
    right = users.CheckUser(u"alice", u"wrong");
    demo.Step("check alice with a wrong password", right == kFailure, std::to_string(right));
    // The password is alice's valid one, so only the name is wrong. The expected result is the
    // same as for a wrong password.
    right = users.CheckUser(u"nobody", u"wonder-land");
    demo.Step("check a name nobody has", right == kFailure, std::to_string(right));

    // Password and right change in one call, so the checks below need both: the old password has
    // to fail, and the new one has to give 7 instead of 5.
    demo.Step("update alice (new password, right 7)", users.UpdateUser(alice_id, u"alice", u"looking-glass", 7) == 0);
    right = users.CheckUser(u"alice", u"wonder-land");
    demo.Step("check alice with her old password", right == kFailure, std::to_string(right));
    right = users.CheckUser(u"alice", u"looking-glass");
    demo.Step("check alice with her new password", right == 7, "right " + std::to_string(right));

    demo.Step("delete bob", users.DelUser(bob_id) == 0);
    // Uses the password bob was added with, so that a refusal points to the deletion. The list
    // below must also have shrunk from two accounts to one.
    right = users.CheckUser(u"bob", u"builder's pw");
    demo.Step("check bob again", right == kFailure, std::to_string(right));
    accounts = Accounts(users, listed);
    demo.Step("list the active accounts", listed && accounts.size() == 1, Names(accounts));
  } catch (const std::exception& e) {
    demo.Step("init", false, e.what());
  }
  if (keep) {
    std::cout << "the machine root is kept at " << root << "\n";
  } else {
    // With an error code remove_all reports a failed removal there instead of throwing, and the
    // demo's verdict does not depend on it.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  if (demo.failed()) {
    Fail("demo: a step did not give the expected result");
  } else {
    std::cout << "every step gave the expected result\n";
  }
}

}  // namespace

void AddDemoCommand(CLI::App& app) {
  // The flag is bound by reference and the callback runs during parsing, after this function has
  // returned, so a local bool would be gone by then. The callback's copy of the pointer keeps the
  // value alive.
  auto keep = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand("demo", "Walk the road of a login on a new machine root in a temporary folder");
  cmd->add_flag("--keep", *keep, "keep the temporary machine root afterwards");
  cmd->callback([keep] { RunDemo(*keep); });
  AddHelp(cmd, {"quenlor demo", "quenlor demo --keep"},
          "Exit codes: 0 every step gave the expected result; 1 a step did not; 2 usage error.");
}

}  // namespace quenlor::cli
