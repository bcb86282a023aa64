// The subcommands of `quenlor` that the Windows build does not have:
// registering them adds nothing, so `quenlor.exe` reports them as unknown
// commands. `reg` works on the file-backed registry that stands in for the
// machine's own, `demo` on a throwaway machine root.
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

void AddRegCommand(CLI::App&) {}
void AddGroupCommand(CLI::App&) {}
void AddDemoCommand(CLI::App&) {}

}  // namespace quenlor::cli
