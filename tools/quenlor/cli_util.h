// Helpers shared by the subcommands of `quenlor`: reading secrets, reporting
// errors, exit codes and help texts.
#ifndef QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_
#define QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "platform/fs/fs.h"
#include "platform/secret/secret.h"
#include "quenlor/users.hpp"

namespace quenlor::cli {

// Exit codes, the same for every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed
inline constexpr int kExitUsage = 2;    // the command line is wrong
// `user check` only, as account tools report a failed verification:
inline constexpr int kExitNoMatch = 3;     // wrong password or unknown name
inline constexpr int kExitNoDatabase = 4;  // no usable account database

// The exit codes as --help lists them.
inline constexpr char kExitCodesHelp[] =
    "Exit codes: 0 done; 1 failed (the message says why); 2 usage error.";
// The end of `quenlor --help`.
std::string TopLevelHelp();
// The parts of it, and the help of --root, that name the system's default
// machine root and its examples (posix/help_texts.cpp, win32/help_texts.cpp).
extern const char kMachineRootHelp[];
extern const char kExamplesHelp[];
extern const char kRootOptionHelp[];
// What `quenlor init` says of itself, of its default database, of how it
// protects the settings file, and its examples, as the system does them.
extern const char kInitHelp[];
extern const char kInitDatabaseHelp[];
extern const char kSettingsProtection[];
extern const char kInitExample[];
extern const char kInitRootExample[];

// Reads one line from standard input (without its line end). Fails (throws
// std::runtime_error) on end of input before any character.
platform::Secret ReadSecretLine();
// How often a password and its retype may differ before PromptSecret gives up.
inline constexpr int kConfirmTries = 3;
// Asks for a password on the terminal without echo; with `confirm`, asks twice
// and asks again when the two differ, failing after kConfirmTries such tries.
// Throws std::runtime_error when standard input is not a terminal.
platform::Secret PromptSecret(std::string_view prompt, bool confirm);
// Reads a password: from standard input with from_stdin, else by prompt.
platform::Secret ReadPassword(bool from_stdin, std::string_view prompt, bool confirm);

// Why a line of `user import` could not carry this account name (UTF-8),
// or empty when it can: the name is the text before the first ':' of a line,
// so a ':' or a line break cannot be in it.
std::string NameImportCannotCarry(std::string_view name);

// "permission denied on PATH (owner U:G, mode 0640: readable by U and the
// members of the group G)" when this user may not read the file at path,
// else empty (posix/file_access.cpp; always empty on Windows).
std::string PermissionDenied(const std::string& path);
// Why no account database is located, as far as the command can tell: a
// settings file this user may not read, a lookup the settings refuse, a
// refused password, else "no account database is located".
std::string NotLocatedReason();

// Prints "quenlor: <message>" on standard error and sets the exit status.
void Fail(std::string_view message, int code = kExitFailure);
// The doctor command for the machine root in force, quoted for a shell:
// "quenlor --root '/srv/q' doctor".
std::string DoctorCommand();
// Fails with "<what> failed on machine root ROOT[: <why>]; run `quenlor
// --root ROOT doctor` to see why".
void FailOnRoot(std::string_view what, std::string_view why, int code = kExitFailure);
// The connection text of the database `users` located, or nullopt after
// FailOnRoot(what, NotLocatedReason()).
std::optional<std::u16string_view> LocatedDatabase(Users& users, std::string_view what);

// Takes the machine root's maintenance lock, "<settings file>.lock" (mode
// 0600, created when absent and left in place), which `rekey` and `restore`
// hold for their whole run so that no two of them change the database or
// its key at once; `what` names the command in the refusal. Raises
// std::runtime_error when another process holds it.
platform::fs::FileLock TakeMaintenanceLock(std::string_view what);
// The maintenance lock's file for the settings file at `settings_path`.
std::string MaintenanceLockPath(const std::string& settings_path);

// Reports a command line that does not parse: "unknown command 'usr'" (or
// option) with the closest known name when one is close, or the parser's
// own message; returns the exit code (0 for --help and --version, which
// the parser raises too, after printing them).
int ReportParseError(CLI::App& app, const CLI::ParseError& error);

// Completes a subcommand's --help: its examples (one command line each) and
// its exit codes (kExitCodesHelp unless given).
void AddHelp(CLI::App* command, std::initializer_list<const char*> examples,
             const char* exit_codes = kExitCodesHelp);

// UTF-8 for the terminal, with control characters (the code unit 0
// included) shown as \uXXXX escapes.
std::string Printable(std::u16string_view text);

// One field of tab-separated output: backslash, tab, newline and carriage
// return escaped as \\, \t, \n and \r, other control characters as \xHH, so
// that each record stays one line of the same number of columns.
std::string TabField(std::string_view utf8);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_CLI_UTIL_H_
