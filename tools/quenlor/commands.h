// The subcommands of the admin command `quenlor`. Each Add...Command
// registers one subcommand (with its options and --help) on the top-level
// app; the callback it installs runs the command and sets the exit status
// through ExitCode().
#ifndef QUENLOR_TOOLS_QUENLOR_COMMANDS_H_
#define QUENLOR_TOOLS_QUENLOR_COMMANDS_H_

#include <CLI/CLI.hpp>

namespace quenlor::cli {

// The exit status the command that ran has chosen (0 unless it set one).
int& ExitCode();

// The whole program, its arguments in UTF-8 whatever the system gave; the
// exit status. Called once, by the entry point.
int RunQuenlor(int argc, char** argv);

void AddInitCommand(CLI::App& app);
// Removes what init set up (Windows only).
void AddUninitCommand(CLI::App& app);
void AddLocatorCommand(CLI::App& app);
void AddDoctorCommand(CLI::App& app);
void AddRegCommand(CLI::App& app);
void AddRegsvrCommands(CLI::App& app);  // regsvr and unregsvr
void AddTypelibCommand(CLI::App& app);
// The component library for this program: libQuenlor.so in its directory
// (a build tree), else in the installation's component directory relative
// to it (Quenlor.dll beside it on Windows); empty when there is none.
std::string DefaultComponentLibrary();
void AddUserCommand(CLI::App& app);
void AddMigrateCommand(CLI::App& app);
void AddRekeyCommand(CLI::App& app);
void AddBackupCommand(CLI::App& app);
void AddRestoreCommand(CLI::App& app);
void AddCopyCommand(CLI::App& app);
void AddGroupCommand(CLI::App& app);
void AddDemoCommand(CLI::App& app);
void AddImportMdbCommand(CLI::App& app);
// `user import` (after AddUserCommand).
void AddUserImportCommand(CLI::App& app);
// Why `quenlor` refuses a new account password without --allow-weak-password
// (shorter than MinPasswordLength of the machine root's settings), or empty.
std::string WeakPasswordProblem(std::u16string_view password);
// further commands end

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_COMMANDS_H_
