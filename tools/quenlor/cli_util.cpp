/*
 * Gives the subcommands their common behaviour at the terminal: obtaining passwords, reporting
 * failures, making text printable and explaining a command line that did not parse. Failure
 * reports funnel into Fail, which only prints and records the exit status, so control returns to
 * the caller, who must stop by itself. Helpers that cannot go on throw instead, and
 * ReportParseError hands its code back as a result. Messages about an unusable database draw on
 * freshly loaded settings and end with a doctor command that can be pasted into a shell.
 */
#include "tools/quenlor/cli_util.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "platform/codepage/codepage.h"
#include "platform/settings/settings.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/secret_input.h"

namespace quenlor::cli {

platform::Secret ReadSecretLine() {
  platform::Secret line;
  if (!ReadSecretInput(line)) throw std::runtime_error("no password on standard input");
  return line;
}

platform::Secret PromptSecret(std::string_view prompt, bool confirm) {
  if (!StandardInputIsTerminal()) {
    throw std::runtime_error("standard input is not a terminal; use --password-stdin");
  }
  // A mistyped retype asks again, as passwd does, up to kConfirmTries times.
  for (int attempt = 1;; ++attempt) {
    platform::Secret first = PromptOnce(prompt);
    if (!confirm) return first;
    const platform::Secret second = PromptOnce("again: ");
    // sodium_memcmp takes a single length for both buffers, so the sizes must be found equal
    // first; it then compares in a time that does not depend on where the bytes differ.
    const bool same = first.size() == second.size() &&
                      sodium_memcmp(first.data(), second.data(), first.size()) == 0;
    if (same) return first;
    // Attempts count from 1, so with kConfirmTries at 3 the third mismatch throws and the retry
    // message appears at most twice. Each new attempt asks for both entries again.
    if (attempt == kConfirmTries) {
      throw std::runtime_error("the two passwords differ (" + std::to_string(kConfirmTries) + " tries)");
    }
    std::cerr << "the two passwords differ; try again\n";
  }
}

platform::Secret ReadPassword(bool from_stdin, std::string_view prompt, bool confirm) {
  // With from_stdin the prompt and the confirmation are both ignored: one line is read and taken
  // as it is.
  return from_stdin ? ReadSecretLine() : PromptSecret(prompt, confirm);
}

std::string TopLevelHelp() {
  return std::string("\n") + kMachineRootHelp +
         "Passwords are asked for without echo, or read from standard input with --password-stdin;\n"
         "never from the command line. `quenlor COMMAND --help` tells more about each command.\n"
         "\n"
         "Examples:\n" +
         kExamplesHelp +
         "\n"
         "Exit codes:\n"
         "  0  done\n"
         "  1  the command ran and failed (the message says why)\n"
         "  2  usage error: unknown command or option, missing or wrong argument\n"
         "  3  user check: unknown name or wrong password (never told apart)\n"
         "  4  user check: no usable account database\n";
}

std::string NameImportCannotCarry(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return "holds ':', which separates the fields of an account line";
  if (name.find_first_of("\n\r") != std::string_view::npos) return "holds a line break";
  return std::string();
}

std::string NotLocatedReason() {
  const platform::Settings settings = platform::LoadSettings();
  // The first reason found wins. An unreadable settings file comes first, then a refused lookup,
  // and settings.problem is used only when the password state is kRefused.
  std::string why = PermissionDenied(settings.settings_path);
  if (why.empty()) why = settings.lookup_refused;
  if (why.empty() && settings.password_state == platform::Settings::PasswordState::kRefused) why = settings.problem;
  return why.empty() ? "no account database is located" : why;
}

void Fail(std::string_view message, int code) {
  std::cerr << "quenlor: " << message << "\n";
  ExitCode() = code;
}

std::string Printable(std::u16string_view text) {
  std::string out;
  size_t run = 0;  // start of the current run of printable units
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool control = i < text.size() && (text[i] < 0x20 || text[i] == 0x7F);
    if (i == text.size() || control) {
      // Runs are converted whole, so that surrogate pairs stay together.
      out += platform::Utf16ToUtf8(text.substr(run, i - run));
      run = i + 1;
    }
    if (control) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(text[i]));
      out += escape;
    }
  }
  return out;
}

std::string TabField(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would be negative,
        // compare below 0x20 and break up UTF-8 sequences. With it they are copied unchanged,
        // while 0x07 becomes \x07.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string DoctorCommand() {
  std::string quoted = "'";
  // A shell has no escape inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: /srv/it's becomes '/srv/it'\''s'.
  for (char c : platform::MachineRoot()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "quenlor --root " + quoted + "' doctor";
}

void FailOnRoot(std::string_view what, std::string_view why, int code) {
  std::string message = std::string(what) + " failed on machine root " + platform::MachineRoot();
  if (!why.empty()) message += std::string(": ") + std::string(why);
  Fail(message + "; run `" + DoctorCommand() + "` to see why", code);
}

std::optional<std::u16string_view> LocatedDatabase(Users& users, std::string_view what) {
  const std::u16string_view conn = accounts::Maintenance::ConnectionText(users);
  if (conn.empty()) {
    // This has already printed the message and set the exit status, so a caller that gets nullopt
    // only has to return.
    FailOnRoot(what, NotLocatedReason());
    return std::nullopt;
  }
  return conn;
}

std::string MaintenanceLockPath(const std::string& settings_path) { return settings_path + ".lock"; }

platform::fs::FileLock TakeMaintenanceLock(std::string_view what) {
  const std::string path = MaintenanceLockPath(platform::LoadSettings().settings_path);
  platform::fs::FileLock lock;
  const platform::fs::Status taken = platform::fs::LockFile(path, 0600, lock);
  // A lock held by another process is told apart from other failures, because waiting helps only
  // in that case. The caller must keep the returned lock object for as long as it needs the
  // exclusion.
  if (taken.error_number() == platform::fs::kLockHeldElsewhere) {
    throw std::runtime_error("another `quenlor rekey` or `quenlor restore` is running on this machine root (it holds " +
                             path + "); " + std::string(what) + " is refused: try again once it has ended");
  }
  if (!taken.ok()) throw std::runtime_error("cannot take the maintenance lock " + taken.message());
  return lock;
}

void AddHelp(CLI::App* command, std::initializer_list<const char*> examples, const char* exit_codes) {
  std::string footer = "\nExamples:\n";
  for (const char* example : examples) footer += std::string("  ") + example + "\n";
  footer += std::string("\n") + exit_codes + "\n";
  command->footer(footer);
}

namespace {

// Edits (insert, delete, replace one character, swap two neighbours) that
// turn a into b: a swap ("lsit" for "list") is the commonest slip of all.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: two rows back, the one before, this one.
  std::vector<size_t> before_last(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // The row for an empty prefix of a: reaching the first j characters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap costs one edit on top of the state two rows and two columns back, hence the guards
      // on i and j. For "lsit" and "list" at i = 3, j = 3 this gives 0 + 1 = 1, where replacing
      // both letters would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before_last[j - 2] + 1);
      }
    }
    // The two swaps rotate the rows without copying: the finished row becomes last, and the oldest
    // one becomes scratch space to be overwritten. The result is therefore read from last after
    // the loop.
    std::swap(before_last, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

// "; did you mean 'user'?" for the closest candidate within a third of the
// word's length (at least one edit), else nothing.
std::string Suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  // The bound is exclusive, hence the + 1. A word of 4 characters allows 4 / 3 = 1 edit and one of
  // 9 allows 3. Between equally close candidates the earlier one stays, as only a smaller distance
  // replaces it.
  size_t best_distance = std::max<size_t>(1, word.size() / 3) + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < best_distance) best = &candidate, best_distance = distance;
  }
  return best == nullptr ? std::string() : "; did you mean '" + *best + "'?";
}

// The innermost subcommand the command line reached.
CLI::App* Innermost(CLI::App& app) {
  CLI::App* at = &app;
  for (;;) {
    // Called without a filter, get_subcommands lists those that the command line used, not all
    // that are defined.
    std::vector<CLI::App*> chosen = at->get_subcommands();
    if (chosen.empty()) return at;
    at = chosen.front();
  }
}

std::string CommandPath(const CLI::App* app) {
  std::string path;
  // The root application has no parent and ends the walk, so its own name is left out and the
  // fixed "quenlor" takes its place.
  for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
    path = app->get_name() + (path.empty() ? "" : " " + path);
  }
  return path.empty() ? "quenlor" : "quenlor " + path;
}

}  // namespace

int ReportParseError(CLI::App& app, const CLI::ParseError& error) {
  if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
  CLI::App* at = Innermost(app);
  std::string message = error.what();
  // Words the parser could not place: the first one is what to name, even
  // when the parser itself complains of something else it then missed.
  std::vector<std::string> extras = app.remaining(true);
  if (!extras.empty()) {
    const std::string& word = extras.front();
    if (!word.empty() && word[0] == '-') {
      std::vector<std::string> names;
      // Options of the outer levels are candidates too, so a misspelt global option after a
      // subcommand still gets a suggestion.
      for (const CLI::App* level = at; level != nullptr; level = level->get_parent()) {
        for (const CLI::Option* option : level->get_options()) {
          for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        }
      }
      // Cutting at '=' keeps the value out of both the comparison and the message: --rot=/srv/q is
      // looked up and reported as --rot.
      const std::string bare = word.substr(0, word.find('='));
      message = "unknown option '" + bare + "'" + Suggestion(bare, names);
    } else if (!word.empty() && !at->get_subcommands({}).empty()) {
      std::vector<std::string> names;
      for (const CLI::App* command : at->get_subcommands({})) names.push_back(command->get_name());
      message = "unknown command '" + word + "'" + Suggestion(word, names);
    } else if (!word.empty()) {
      message = "unexpected argument '" + word + "'";
    }
  }
  std::cerr << "quenlor: " << message << " (see `" << CommandPath(at) << " --help`)\n";
  return kExitUsage;
}

}  // namespace quenlor::cli
