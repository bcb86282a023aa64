// Setting up a machine root: what `quenlor init` (and `quenlor demo`) do.
// (posix/init_root.cpp; on Windows win32/init_root.cpp, described there.)
//
// InitMachineRoot creates, under the root:
//   - the account database (default /var/lib/quenlor/accounts.db for the
//     default root /etc/quenlor unless an earlier init left
//     /etc/quenlor/data/accounts.db, else <root>/data/accounts.db), keyed with the
//     database password, through engines::CreateDatabase (accounts::AccountDdl());
//   - quenlor.conf, mode 0600 from the moment it exists, holding
//     `DatabasePassword` and `CodePage = UTF-8`;
//   - system32/zvUserdbInfo.uqf, the locator naming the sub key and value;
//   - registry/HKEY_LOCAL_MACHINE.reg with the REG_SZ value naming the
//     database, written last so that a crash never leaves a registry value
//     pointing at nothing.
// It refuses to overwrite an existing root (a quenlor.conf or a locator file)
// unless `force` is set, and never replaces an existing database file: with
// force, an existing database is kept when the given password opens it.
//
// Failures raise std::runtime_error with a message fit for an administrator
// (never holding the password). Not thread-safe: one init per root at a time.
#ifndef QUENLOR_TOOLS_QUENLOR_INIT_ROOT_H_
#define QUENLOR_TOOLS_QUENLOR_INIT_ROOT_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/secret/secret.h"

namespace quenlor::cli {

struct InitOptions {
  // The machine root; empty means the one in force ($QUENLOR_ROOT, else
  // /etc/quenlor).
  std::string root;
  // The database file, or a postgresql:// URI; empty means
  // the default place (see above). A relative path is made absolute.
  std::string database;
  // Registry sub key under HKEY_LOCAL_MACHINE and value name (UTF-8).
  std::string sub_key = "Software\\Quenlor";
  std::string value_name = "DatabasePath";
  // The database password (UTF-8); generated when absent. A given one of
  // fewer than 16 characters is refused unless weak_password is set.
  std::optional<platform::Secret> password;
  bool weak_password = false;
  // Writes AllowUnverifiedServer = yes, so that a server URI that lets the
  // password reach an unproven server is accepted (unsafe).
  bool allow_unverified_server = false;
  bool force = false;
  // A service group (a name or a number) whose members may check logins and
  // list accounts but not change them: quenlor.conf and the database become
  // readable by it (mode 0640, that group), the directories on the way
  // searchable, and the database uses the rollback journal, which readers
  // need no write access for. Empty: only the owner. Embedded databases only.
  std::string group;
};

struct InitResult {
  std::string root;
  std::string database;  // as written into the registry value
  std::string settings_path;
  std::string locator_path;
  std::string hive_path;
  bool password_generated = false;
  bool database_created = false;  // false: an existing database was kept
};

// Runs init. Raises std::runtime_error on failure; what it created before
// the failure is removed again where that is safe (a new database, a new
// settings file).
InitResult InitMachineRoot(const InitOptions& options);

// A random 256-bit raw key in SQLCipher's form (x' and 64 hex digits and '),
// drawn with libsodium. SQLCipher uses it as the key itself, so opening the
// database costs no key derivation; a key this random needs no stretching.
platform::Secret GenerateDatabasePassword();

// The database password init keys the database with: a copy of the given
// one (options.password), else a generated one (GenerateDatabasePassword),
// in which case result.password_generated is set.
platform::Secret InitPassword(const InitOptions& options, InitResult& result);

// Refuses a given password (options.password) shorter than 16 characters
// unless options.weak_password is set; raises std::runtime_error.
void CheckGivenPasswordLength(const InitOptions& options);

// Refuses, for a server URI (options.database), what init must not set up:
// a URI holding a password, no password of the role given, a URI that lets
// an unproven server get the password (unless allow_unverified_server).
// Raises std::runtime_error; the message never repeats the URI.
void CheckServerOptions(const InitOptions& options);

// Settings text whose DatabasePassword line in force (the one the settings
// reader takes: platform::Settings::password_line) is written afresh with
// `password`; the blanks around that line and every other byte are kept.
// Raises std::runtime_error when there is none.
platform::Secret SettingsWithPassword(std::string_view settings, std::string_view password);

// The DatabasePassword value a settings file keeps for `password`: its
// protected form where the system offers one (Windows: DPAPI in machine
// scope), else the password itself. Raises std::runtime_error when the
// system offers protection and it fails.
platform::Secret SettingsValueOf(std::string_view password);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_INIT_ROOT_H_
