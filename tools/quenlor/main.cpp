// quenlor: the administrator's command for a Quenlor machine.
//
// Every subcommand works on the machine root named by --root or
// $QUENLOR_ROOT (default /etc/quenlor). Passwords are read from a prompt
// without echo or from standard input, never from the command line, and are
// never printed.
//
// The program's entry point is its system's own (posix/entry.cpp,
// win32/entry.cpp): it hands RunQuenlor the arguments in UTF-8.
#include <sodium.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/process/process.h"
#include "platform/settings/environment.h"
#include "quenlor/version.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {
int& ExitCode() {
  static int code = 0;
  return code;
}
}  // namespace quenlor::cli

int quenlor::cli::RunQuenlor(int argc, char** argv) {
  // Before any secret is read: no core file of this process, and no other
  // process of this user may attach to it or read its memory.
  if (!quenlor::platform::process::KeepSecretsOutOfDumps()) {
    std::cerr << "quenlor: cannot keep secrets out of core dumps\n";
    return quenlor::cli::kExitFailure;
  }
  if (sodium_init() < 0) {
    std::cerr << "quenlor: the cryptographic library could not start\n";
    return quenlor::cli::kExitFailure;
  }
  CLI::App app{"quenlor: keeps the user accounts of the Quenlor component on this machine", "quenlor"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("quenlor ") + quenlor::kVersion);
  app.footer(quenlor::cli::TopLevelHelp());
  app.fallthrough();  // --root is accepted after the subcommand too
  std::string root;
  app.add_option_function<std::string>(
         "--root", [](const std::string& r) { quenlor::platform::SetEnvironment("QUENLOR_ROOT", r); },
         quenlor::cli::kRootOptionHelp)
      ->trigger_on_parse();
  quenlor::cli::AddInitCommand(app);
  quenlor::cli::AddUninitCommand(app);
  quenlor::cli::AddLocatorCommand(app);
  quenlor::cli::AddDoctorCommand(app);
  quenlor::cli::AddRegCommand(app);
  quenlor::cli::AddRegsvrCommands(app);
  quenlor::cli::AddTypelibCommand(app);
  quenlor::cli::AddUserCommand(app);
  quenlor::cli::AddMigrateCommand(app);
  quenlor::cli::AddRekeyCommand(app);
  quenlor::cli::AddBackupCommand(app);
  quenlor::cli::AddRestoreCommand(app);
  quenlor::cli::AddCopyCommand(app);
  quenlor::cli::AddGroupCommand(app);
  quenlor::cli::AddDemoCommand(app);
  quenlor::cli::AddImportMdbCommand(app);
  quenlor::cli::AddUserImportCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return quenlor::cli::ReportParseError(app, e);
  }
  return quenlor::cli::ExitCode();
}
