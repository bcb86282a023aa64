// Machine settings: where the machine root is and what `quenlor.conf` says.
//
// The machine root is $QUENLOR_ROOT, or /etc/quenlor. Its settings file,
// `quenlor.conf`, holds one `Name = value` per line; `#` or `;` starts a
// comment; names match ignoring case; the last of a repeated name wins.
// Known names: DatabasePassword, CodePage (default UTF-8), SystemDirectory
// and Registry (default `system32` and `registry` under the root).
//
// The database password is a secret. It is taken from the file named by
// $QUENLOR_DATABASE_PASSWORD_FILE when that is set (its first line), else from
// DatabasePassword. A file that others can read (mode o+r or o+w; group read
// is allowed, for a service group) is refused: the password is then
// unavailable and `problem` says why. Loading never writes anything and never
// fails: a missing root or file gives the defaults.
#ifndef QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_
#define QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::platform {

struct Settings {
  std::string root;                // the machine root (absolute, as given)
  std::string settings_path;       // root + "/quenlor.conf"
  bool settings_file_found = false;
  std::string system_directory;    // root + "/system32" unless overridden
  std::string registry_directory;  // root + "/registry" unless overridden
  std::string code_page = "UTF-8";

  enum class PasswordState { kAbsent, kSet, kRefused };
  PasswordState password_state = PasswordState::kAbsent;
  // The database password when password_state is kSet; empty otherwise.
  std::string database_password;
  // Where the password came from (a file path), and why it was refused; for
  // `quenlor doctor`. Never holds the password itself.
  std::string password_source;
  std::string problem;
};

// The machine root in force ($QUENLOR_ROOT or /etc/quenlor).
std::string MachineRoot();
// Reads the settings of the machine root in force.
Settings LoadSettings();
// Parses settings text into `settings` (used by LoadSettings and the fuzzer).
// Unknown names are ignored. Returns false, with `error` set, for a line that
// is not `Name = value`, a comment or blank.
bool ParseSettingsText(std::string_view text, Settings& settings, std::string* error);

// True when a file with this mode may hold a secret: not readable or
// writable by others.
bool SecretFileModeOk(unsigned mode);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_
