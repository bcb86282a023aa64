// The help texts that name the system's machine root (see cli_util.h).
#include "tools/quenlor/cli_util.h"

namespace quenlor::cli {

const char kMachineRootHelp[] = "Every command works on one machine root: --root, else $QUENLOR_ROOT, else /etc/quenlor.\n";
const char kExamplesHelp[] =
    "  sudo quenlor init\n"
    "  quenlor --root /srv/q doctor\n";
const char kRootOptionHelp[] = "machine root (default: $QUENLOR_ROOT, else /etc/quenlor)";
const char kInitHelp[] =
    "Set up a machine root: the account database, quenlor.conf (mode 0600), the locator file "
    "and the registry value that names the database";
// Must agree with DatabaseOf in init_root.cpp, which picks /var/lib/quenlor only for the default
// root, and only while nothing sits at its data/accounts.db.
const char kInitDatabaseHelp[] =
    "database file or postgresql:// URI (default: /var/lib/quenlor/accounts.db for the root /etc/quenlor, "
    "unless its data/accounts.db exists; <root>/data/accounts.db for any other root)";
// WriteSettingsFile creates the file with this mode; sharing it with a group afterwards changes it
// to 0640.
const char kSettingsProtection[] = "mode 0600";
const char kInitExample[] = "sudo quenlor init";
// The doubled backslash prints as one, and the single quotes stop the user's shell from consuming
// it.
const char kInitRootExample[] =
    "quenlor --root /srv/q init --database /srv/q/accounts.db --sub-key 'Software\\MyApp' "
    "--value-name DbPath";

}  // namespace quenlor::cli
