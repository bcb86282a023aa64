// The subcommands of `quenlor` that the Windows build does not have yet
// (they work on the file-backed registry and machine root, or on legacy
// files through libmdb): registering them adds nothing, so `quenlor.exe`
// reports them as unknown commands.
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

void AddLocatorCommand(CLI::App&) {}
void AddRegCommand(CLI::App&) {}
void AddTypelibCommand(CLI::App&) {}
void AddMigrateCommand(CLI::App&) {}
void AddRekeyCommand(CLI::App&) {}
void AddGroupCommand(CLI::App&) {}
void AddDemoCommand(CLI::App&) {}
void AddImportCommands(CLI::App&) {}

}  // namespace quenlor::cli
