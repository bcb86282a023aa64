// The help texts that name the system's machine root (see cli_util.h).
#include "tools/quenlor/cli_util.h"

namespace quenlor::cli {

const char kMachineRootHelp[] = "Every command works on one machine root: --root, else $QUENLOR_ROOT, else /etc/quenlor.\n";
const char kExamplesHelp[] =
    "  sudo quenlor init\n"
    "  quenlor --root /srv/q doctor\n";
const char kRootOptionHelp[] = "machine root (default: $QUENLOR_ROOT, else /etc/quenlor)";

}  // namespace quenlor::cli
