// The help texts that name the system's settings folder (see cli_util.h).
#include "tools/quenlor/cli_util.h"

namespace quenlor::cli {

const char kMachineRootHelp[] =
    "Every command works on one settings folder: --root, else %QUENLOR_ROOT%, else\n"
    "%ProgramData%\\Quenlor; the system directory and the registry are the machine's.\n";
const char kExamplesHelp[] =
    "  quenlor init      (as an administrator)\n"
    "  quenlor doctor\n";
const char kRootOptionHelp[] = "settings folder (default: %QUENLOR_ROOT%, else %ProgramData%\\Quenlor)";

}  // namespace quenlor::cli
