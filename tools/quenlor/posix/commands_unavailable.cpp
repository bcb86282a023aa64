// The subcommands of `quenlor` that only the Windows build has: registering
// them adds nothing here, so `quenlor` reports them as unknown commands.
// `uninit` is what the Windows installer runs to remove the data when asked
// to; on POSIX systems the machine root and the database are folders of
// their own, which the administrator removes (a package purge keeps them).
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

void AddUninitCommand(CLI::App&) {}

}  // namespace quenlor::cli
