// `quenlor migrate-passwords`: replaces every legacy clear-text password form
// in the located database by its hash, hashing on all cores and committing in
// batches (an interrupted run keeps what it committed; run it again for the
// rest), with a progress line on a terminal.
#include <iostream>
#include <optional>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/progress.h"

namespace quenlor::cli {

void AddMigrateCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("migrate-passwords",
                                     "Hash every password still stored in clear by an earlier version");
  AddHelp(cmd, {"quenlor migrate-passwords", "quenlor --root /srv/q migrate-passwords"},
          "Exit codes: 0 done (it says how many were hashed); 1 failed (batches committed before stay; "
          "run it again to go on); 2 usage error.");
  cmd->callback([] {
    Users users;  // locates the database the component would use
    const std::optional<std::u16string_view> conn = LocatedDatabase(users, "migrate-passwords");
    if (!conn) return;
    try {
      ProgressLine progress("hashing passwords");
      const int64_t changed = accounts::MigratePasswords(
          *conn, [&](size_t done, size_t total) { progress.Update(done, total); });
      progress.Finish();
      std::cout << changed << (changed == 1 ? " password" : " passwords") << " hashed\n";
    } catch (const std::exception& e) {
      FailOnRoot("migrate-passwords",
                 std::string(e.what()) + " (the batches committed before stay; run it again to go on)");
    }
  });
}

}  // namespace quenlor::cli
