// `quenlor init`: sets up a machine root (see init_root.h).
#include <iostream>
#include <memory>
#include <string>

#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

// Gathers the options of a new machine root, settles where its password comes from, and reports
// what was set up. AddInitCommand binds the command line to one shared InitArgs; its callback
// passes that to RunInit, which fills in the password if one must be read, leaves the setup itself
// to InitMachineRoot and prints the returned InitResult. Any exception on the way becomes a single
// failure message.
struct InitArgs {
  InitOptions options;
  bool password_stdin = false;
};

// Takes the arguments by non-const reference because it writes the password into the shared
// options and clears it there again.
void RunInit(InitArgs& args) {
  InitOptions& options = args.options;
  try {
    // Standard input wins over the prompt. With neither branch taken, for an embedded database or
    // a URI that already holds a password, options.password stays as it was and InitMachineRoot
    // decides what to do.
    if (args.password_stdin) {
      options.password = ReadPassword(true, "", false);
    } else if (engines::IsServerDataSource(options.database) &&
               !engines::ServerUriHoldsPassword(options.database)) {
      // An existing server role: ask for its password rather than make one up.
      options.password = ReadPassword(false, "password of the database role: ", false);
    }
    InitResult result = InitMachineRoot(options);
    // The options belong to the shared InitArgs that the command's callback holds, so without this
    // the password would stay in memory well after the setup. The catch block does the same for a
    // failed run.
    options.password.reset();
    // The settings line is built from pieces that share one pair of parentheses: with --group mail
    // and a generated password it ends in "(mode 0640, readable by the group mail; holds a newly
    // generated database password)". A new piece must go before the closing one.
    std::cout << "machine root " << result.root << " is set up\n"
              << "  database:       " << result.database
              << (engines::IsServerDataSource(result.database)
                      ? " (the account table is there)"
                      : result.database_created ? " (created)" : " (kept)")
              << "\n"
              << "  settings:       " << result.settings_path
              << (options.group.empty() ? std::string(" (") + kSettingsProtection
                                        : " (mode 0640, readable by the group " + options.group)
              << (result.password_generated ? "; holds a newly generated database password" : "")
              << ")\n"
              << "  locator file:   " << result.locator_path << "\n"
              << "  registry value: HKEY_LOCAL_MACHINE\\" << options.sub_key << ", \""
              << options.value_name << "\" in " << result.hive_path << "\n";
  } catch (const std::exception& e) {
    options.password.reset();
    Fail(std::string("init: ") + e.what());
  }
}

}  // namespace

void AddInitCommand(CLI::App& app) {
  // Shared with the callback, because the options write into it during parsing, when this function
  // has already returned.
  auto args = std::make_shared<InitArgs>();
  CLI::App* cmd = app.add_subcommand("init", kInitHelp);
  cmd->add_option("--database", args->options.database, kInitDatabaseHelp);
  // capture_default_str takes the field's value at this moment for the help text, so a default has
  // to be in InitOptions before the option is added.
  cmd->add_option("--sub-key", args->options.sub_key,
                  "registry key under HKEY_LOCAL_MACHINE that holds the path")
      ->capture_default_str();
  cmd->add_option("--value-name", args->options.value_name, "registry value that holds the path")
      ->capture_default_str();
  cmd->add_flag("--password-stdin", args->password_stdin,
                "read the database password from one line of standard input (default: generate "
                "a random 256-bit raw key; for a postgresql:// URI, ask for the role's password)");
  cmd->add_flag("--weak-password", args->options.weak_password,
                "accept a given database password shorter than 16 characters");
  cmd->add_flag("--allow-unverified-server", args->options.allow_unverified_server,
                "accept a postgresql:// URI whose server need not prove who it is (no sslmode=verify-full "
                "or verify-ca with sslrootcert=FILE and channel_binding=require, no requirepeer) and write "
                "AllowUnverifiedServer = yes into quenlor.conf; unsafe: whoever answers gets the password");
  cmd->add_option("--group", args->options.group,
                  "a service group (name or number) whose members may check logins and list accounts but "
                  "not change them: quenlor.conf and the database become readable by it, and the database "
                  "uses the rollback journal");
  cmd->add_flag("--force", args->options.force,
                "set up a root that already exists (an existing database is kept, never replaced)");
  cmd->callback([args] { RunInit(*args); });
  AddHelp(cmd, {kInitExample, kInitRootExample});
}

}  // namespace quenlor::cli
