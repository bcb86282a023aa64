// Machine settings: where the machine root is and what `quenlor.conf` says.
//
// (This describes the POSIX backend. On Windows the root is the settings
// folder, %ProgramData%\Quenlor by default; the system directory and the
// registry are the machine's; trust follows access lists; DatabasePassword
// may be DPAPI-protected: see platform/settings/win32/settings.cpp.)
//
// The machine root is $QUENLOR_ROOT, or /etc/quenlor. Its settings file,
// `quenlor.conf`, holds one `Name = value` per line; `#` or `;` starts a
// comment; names match ignoring case; the last of a repeated name wins.
// Known names: DatabasePassword, CodePage (default UTF-8), SystemDirectory
// and Registry (default `system32` and `registry` under the root), ReadFrom
// (primary, standby or any; default primary), BusyTimeout (how many
// milliseconds a statement waits for a database that another process has
// locked before it fails; default 30000), MinPasswordLength (the fewest
// characters the admin command accepts in a new account password; default
// 8; the component itself sets no rule) and AllowUnverifiedServer (yes or
// no, default no; see below). Other names
// are ignored, so that newer settings files stay readable, but are listed in
// `problems`.
//
// Trust: the settings steer the whole lookup, so the machine root and the
// settings file must be owned by root or the effective user and writable by
// nobody else (see platform/fs/fs.h); directories above the root are not
// checked. An untrusted root or settings file, or a settings file that is
// there but cannot be read or is not a regular file of at most 64 KiB, sets
// `lookup_refused`: nothing from the file is used and every lookup through
// these settings fails (the component locates no database).
//
// The database password is a secret. It is taken from the file named by
// $QUENLOR_DATABASE_PASSWORD_FILE when that is set (its first line), else from
// DatabasePassword. A password file must be trusted like the settings file;
// a file holding the password that others can read (group read is allowed,
// for a service group) is refused: the password is then unavailable and
// `problem` says why. Loading never writes anything and never fails: a
// missing root or file gives the defaults.
// The password is kept in wiped storage (platform/secret) that every copy of
// the settings shares, the cache's included; it is wiped when the last of
// them lets go, so a refresh of the cache leaves no copy behind.
//
// AllowUnverifiedServer = yes lets the PostgreSQL engine send the password to
// a server that has not proved who it is (no verified TLS with channel
// binding, a socket nobody vouches for). That is unsafe: whoever binds the
// port or the socket first receives the password. It exists for test
// servers and migrations only.
//
// Ownership and threads: LoadSettings returns a Settings value that the
// caller owns; its password is an immutable Secret shared with the cache and
// other copies, never written through, so copies may go to other threads.
// LoadSettings and MachineRoot may be called from any thread (the cache is
// guarded by a lock, and served only while every file it read carries the
// same stamp). A ScopedMachineRoot speaks for the thread that made it alone
// and must end on that thread, inner scopes first. ParseSettingsText touches
// nothing but its arguments. A Settings object itself is a plain value: one
// thread at a time may change it.
#ifndef QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_
#define QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret/secret.h"

namespace quenlor::platform {

inline constexpr int kDefaultBusyTimeoutMs = 30000;
inline constexpr int kDefaultMinPasswordLength = 8;
// The largest settings or password file that is read; a larger one refuses
// the lookup.
inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

struct Settings {
  std::string root;                // the machine root (absolute, as given)
  std::string settings_path;       // root + "/quenlor.conf"
  bool settings_file_found = false;
  std::string system_directory;    // root + "/system32" unless overridden
  std::string registry_directory;  // root + "/registry" unless overridden
  std::string code_page = "UTF-8";
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  // The fewest characters (code points) `quenlor` accepts in a new account
  // password without --allow-weak-password.
  int min_password_length = kDefaultMinPasswordLength;
  // ReadFrom = primary|standby|any: where logins and listings of a server
  // deployment read (writes always go to the primary). A standby can lag
  // behind the primary, so the default is the primary.
  enum class ReadFrom { kPrimary, kStandby, kAny };
  ReadFrom read_from = ReadFrom::kPrimary;
  bool allow_unverified_server = false;

  enum class PasswordState { kAbsent, kSet, kRefused };
  PasswordState password_state = PasswordState::kAbsent;
  // The database password when password_state is kSet; null otherwise.
  std::shared_ptr<const Secret> database_password;
  // The password, or the empty text.
  std::string_view DatabasePassword() const {
    return database_password ? database_password->view() : std::string_view();
  }
  // Where the DatabasePassword line in force lies in the text that
  // ParseSettingsText read (byte offset and length, from the start of its
  // name to the end of its value, the blanks around them left out), so that
  // a tool rewriting the password replaces the very line the reader takes.
  // Unset when the text has no such line.
  struct LineSpan {
    size_t offset = 0;
    size_t size = 0;
  };
  std::optional<LineSpan> password_line;
  // Where the password came from (a file path), and why it was refused; for
  // `quenlor doctor`. Never holds the password itself.
  std::string password_source;
  std::string problem;
  // Empty when the lookup may go on from these settings; else why not,
  // naming the path with its owner and mode (see above).
  std::string lookup_refused;
  // Every line of the settings file that was not taken as written ("line 3:
  // unknown setting DatabasePasword"), for `quenlor doctor`.
  std::vector<std::string> problems;
};

// The machine root when nothing names one: /etc/quenlor (POSIX backend only).
extern const char kDefaultMachineRoot[];

// The machine root in force: the calling thread's ScopedMachineRoot, else
// $QUENLOR_ROOT, else /etc/quenlor.
std::string MachineRoot();
// True when MachineRoot() would return `root`; makes no copy of a root the
// calling thread names, for caches kept per root.
bool MachineRootIs(std::string_view root);

// Names the machine root for the calling thread while it lives, in place of
// the environment: MachineRoot() returns it and the password file variable
// is not read, so that only the root's own files decide the lookup. For a
// host that names the root itself (a privileged process must not be steered
// by its environment). An empty root changes nothing; scopes nest.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::string& root);
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;
  ~ScopedMachineRoot();

 private:
  std::string root_;
  const std::string* previous_;
};
// True while the calling thread has a ScopedMachineRoot naming a root: its
// host named the root itself, so the caller's environment must steer
// nothing the thread does (the PostgreSQL engine then refuses libpq's
// variables, as in a set-user-ID process).
bool MachineRootNamedByHost();
// Reads the settings of the machine root in force.
Settings LoadSettings();
// Parses settings text into `settings` (used by LoadSettings and the fuzzer),
// adding each line it does not take to `settings.problems`. Unknown names are
// ignored. Returns false, with `error` set to the first such line, for a line
// that is not `Name = value`, a comment or blank, or a value a known name
// does not accept.
bool ParseSettingsText(std::string_view text, Settings& settings, std::string* error);

// True when a file with this mode may hold a secret: not readable or
// writable by others.
bool SecretFileModeOk(unsigned mode);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_SETTINGS_H_
