// The help texts that name the system's settings folder (see cli_util.h).
#include "tools/quenlor/cli_util.h"

namespace quenlor::cli {

const char kMachineRootHelp[] =
    "Every command works on one settings folder: --root, else %QUENLOR_ROOT%, else\n"
    "%ProgramData%\\Quenlor; the system directory and the registry are the machine's.\n";
const char kExamplesHelp[] =
    "  quenlor init      (as an administrator)\n"
    "  quenlor doctor    (as 64-bit and as 32-bit clients find the database)\n";
const char kRootOptionHelp[] = "settings folder (default: %QUENLOR_ROOT%, else %ProgramData%\\Quenlor)";
const char kInitHelp[] =
    "Set up the settings folder (%ProgramData%\\Quenlor, usually C:\\ProgramData\\Quenlor; changeable "
    "by SYSTEM, the Administrators group and you, readable by Users) with the account database and "
    "quenlor.conf (private to SYSTEM, Administrators and you), the locator file in the system "
    "folder of each client bitness (System32 for 64-bit clients, SysWOW64 for 32-bit ones) and the "
    "registry value under HKEY_LOCAL_MACHINE that names the database, in the 64-bit and the 32-bit "
    "registry view. Run it from an administrator's prompt";
const char kInitDatabaseHelp[] =
    "database file or postgresql:// URI (default: accounts.db in the settings folder)";
const char kSettingsProtection[] = "private to SYSTEM, Administrators and you";
const char kInitExample[] = "quenlor init      (from an administrator's prompt)";
const char kInitRootExample[] =
    "quenlor --root C:\\Quenlor\\Test init --database C:\\Quenlor\\Test\\accounts.db "
    "--sub-key Software\\MyApp --value-name DbPath";

}  // namespace quenlor::cli
